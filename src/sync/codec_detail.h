// Shared by the codec's own files only: the one PNG and the one JPEG decoder, writing into
// whatever buffer the caller's image type provides.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ovelis::sync::detail {

// Where a decoder puts its pixels.
class PixelSink {
 public:
  // Called once, after the size has passed the limits: w × h packed RGBA pixels, or null when
  // the memory cannot be had. `opaque` says the file cannot carry transparency.
  virtual std::uint8_t* Allocate(int w, int h, bool opaque) noexcept = 0;
  // Rows [y0, y1) are final; called in order, y1 a multiple of 128 or the height.
  virtual void Rows(int y0, int y1) = 0;
  // Whether Rows is worth calling before the whole image is decoded.
  virtual bool WantsRows() const = 0;

 protected:
  ~PixelSink() = default;
};

// PNG: the fast decoder (png_decode.cpp) where it takes the file, else libspng; same pixels and
// the same verdict either way.
base::Error DecodePNGTo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink);
// For tests and benchmarks: every PNG goes to libspng.
void ForceReferencePNG(bool on);
// The fast decoder alone: false, with nothing called on the sink, for a file it leaves to libspng;
// true when it decoded the file (err set only when the sink had no memory).
bool DecodePNGFast(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink, base::Error& err);
base::Error DecodeJPEGTo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink);

// "png: image too large (WxH)" and the like: the first limit a size breaks, or no error.
base::Error CheckDecodeSize(std::string_view codec, std::uint64_t w, std::uint64_t h, std::uint64_t maxPixels);

}  // namespace ovelis::sync::detail
