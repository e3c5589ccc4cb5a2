// Pixels and tile hashes of an image, decoded once: normalisation decodes a PNG to learn whether
// it is transparent, and the delta encoder would otherwise decode the very same file again on the
// image's way to the viewers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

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

// Decodes the file and hashes its tiles, each band on helper threads as soon as it is decoded.
base::Error DecodeAndHash(Predecoded& out, std::string_view format, std::span<const std::uint8_t> bytes,
                          std::uint64_t maxPixels, bool findTransparency, const BandHashed& onBand = nullptr);

// Most pixel bytes kept at once; a larger image is never kept, so there is no point decoding it
// in full for that.
inline constexpr std::size_t kMaxPredecodedBytes = std::size_t(160) << 20;

// Keeps the decoded form of a published image for a short while (a couple of seconds, a few images,
// kMaxPredecodedBytes in all), for FindPredecoded.
void KeepPredecoded(const ImagePtr& img, std::shared_ptr<const Predecoded> px);
// The decoded form of exactly this image object, if still kept.
std::shared_ptr<const Predecoded> FindPredecoded(const ImagePtr& img);

namespace detail {
// For tests: how long entries live (the default is 2 s) and dropping every entry.
void SetPredecodedLifetime(std::chrono::milliseconds ttl);
void ClearPredecoded();
}  // namespace detail

}  // namespace ovelis::sync
