// Pixels and tile hashes of an image, decoded once: normalisation decodes a PNG to learn whether
// it is transparent, and the delta encoder would otherwise decode the very same file again on the
// image's way to the viewers. The decoded form travels beside its image (State::UpdateImage, the
// listeners' OnImageChanged) and is never stored with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "sync/codec.h"
#include "sync/image_data.h"

namespace ovelis::sync {

struct Predecoded {
  Raster Pixels;
  int Cols = 0;
  int Rows = 0;
  std::vector<std::uint64_t> Hashes;  // by tile index, row * Cols + col
  bool Transparent = false;           // only computed when asked for
};

// Told, on a helper thread, that one band of tiles has its hashes in px.Hashes; bands may finish in
// any order and concurrently, while later ones are still being decoded.
using BandHashed = std::function<void(const Predecoded& px, int band)>;

// Decodes the file and hashes its tiles, each band on tasks of `pool` (the runtime's image pool)
// as soon as it is decoded; without a pool, on the caller between rows.
base::Error DecodeAndHash(Predecoded& out, std::string_view format, std::span<const std::uint8_t> bytes,
                          std::uint64_t maxPixels, bool findTransparency, const BandHashed& onBand = nullptr,
                          const asio::any_io_executor& pool = {});

// Most pixel bytes a decoded form may hold to travel with its image or to be kept by the delta
// encoder; a larger image is never decoded in full for that.
inline constexpr std::size_t kMaxPredecodedBytes = std::size_t(160) << 20;

}  // namespace ovelis::sync
