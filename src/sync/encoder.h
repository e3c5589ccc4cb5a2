// Normalisation of the pixels plug-ins deliver into compact encoded images, and the conversions
// consumers need later. All are pure: they never touch their input and, except for the two that
// report errors, answer any failure by handing the input back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "sync/image_data.h"
#include "sync/predecoded.h"

namespace ovelis::sync {

inline constexpr int kRawJPEGQuality = 85;
inline constexpr int kFlattenJPEGQuality = 85;
inline constexpr int kCompactJPEGQuality = 90;

// Turns one received pixmap into an image: "png", "jpeg" and "webp" files pass through as they
// are (so pass the buffer in by move), "rgba8" and "bgra8" pixels are encoded. CapturedAt is left
// for the caller to stamp. Errors: "unsupported pixmap format: %s", and those of encodeRawRGBA.
// When `decoded` is given and the pixels had to be decoded, it receives them, for the image's way
// to the delta encoder (State::UpdateImage). Decoding shares its hashing with tasks on `pool`.
base::Result<ImageData> EncodePixmap(std::string artboardID, std::string_view format, int width, int height,
                                     std::vector<std::uint8_t> bytes,
                                     std::shared_ptr<const Predecoded>* decoded = nullptr,
                                     const asio::any_io_executor& pool = {});

// Size from the PNG header when it can be read (else the reported one) and the alpha flag from the
// pixels when the colour model can carry transparency; the bytes are kept as they are.
ImageData normalizePNG(std::string artboardID, int width, int height, std::vector<std::uint8_t> bytes,
                       std::shared_ptr<const Predecoded>* decoded = nullptr, const asio::any_io_executor& pool = {});

// Pixels R, G, B, A (not premultiplied), rows packed. JPEG when fully opaque, PNG otherwise.
// Errors: "rgba size mismatch: have %d, want %d (w=%d h=%d)", "png encode: %w", "jpeg encode: %w".
base::Result<ImageData> encodeRawRGBA(std::string artboardID, std::span<const std::uint8_t> pixels, int width,
                                      int height);

// A JPEG of a transparent image drawn over white; the input itself when it has no alpha or when
// anything fails.
ImagePtr FlattenOntoWhite(const ImagePtr& image);

// An opaque PNG re-encoded as JPEG when that saves at least a fifth of the bytes; else the input.
ImagePtr CompactOpaquePNG(const ImagePtr& image);

}  // namespace ovelis::sync
