// Pixel buffers and the PNG/JPEG codecs behind the tile delta path: decoding straight into one
// uninitialised buffer, and writing tile files as small as a bounded effort allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

struct spng_ihdr;

namespace ovelis::sync {

// 8-bit RGBA, not premultiplied, rows packed (stride 4 * Width).
struct Raster {
  int Width = 0;
  int Height = 0;
  std::unique_ptr<std::uint8_t[]> Pix;
  // True when the source format cannot carry transparency, so every alpha byte is 255.
  bool Opaque = false;

  std::size_t Stride() const { return std::size_t(Width) * 4; }
  std::size_t ByteSize() const { return Stride() * std::size_t(Height); }
  std::uint8_t* Row(int y) { return Pix.get() + Stride() * std::size_t(y); }
  const std::uint8_t* Row(int y) const { return Pix.get() + Stride() * std::size_t(y); }

  static Raster Make(int w, int h);  // contents uninitialised
};

// Largest image the delta path decodes; a header that claims more is refused before allocating.
inline constexpr std::uint64_t kMaxRasterPixels = std::uint64_t(1) << 26;
inline constexpr int kMaxRasterEdge = 1 << 17;

// Decodes by the given format ("png" or "jpeg"); anything else is the error
// "undecodable format %q for delta".
base::Result<Raster> DecodeRaster(std::string_view format, std::span<const std::uint8_t> bytes,
                                  std::uint64_t maxPixels = kMaxRasterPixels);

// Told each time rows [y0, y1) of the raster are final, in order, y1 a multiple of 128 or the
// height; size and Opaque are set before the first call. Lets a consumer work on the top of an
// image while the rest is still being decoded.
using RowsReady = std::function<void(const Raster& r, int y0, int y1)>;

// DecodeRaster into a raster the caller owns, which stays valid (partly filled) after an error so
// that work started by onRows can finish before the caller frees it. wholeFile also validates the
// chunks after a PNG's pixels.
base::Error DecodeRasterInto(Raster& out, std::string_view format, std::span<const std::uint8_t> bytes,
                             std::uint64_t maxPixels, const RowsReady& onRows, bool wholeFile = false);
// Decodes a PNG or JPEG recognised by its leading bytes.
base::Result<Raster> DecodeRasterSniff(std::span<const std::uint8_t> bytes,
                                       std::uint64_t maxPixels = kMaxRasterPixels);

// A view of w x h RGBA pixels with the given row stride in bytes.
struct RgbaView {
  const std::uint8_t* Pix = nullptr;
  int Width = 0;
  int Height = 0;
  std::size_t Stride = 0;
  const std::uint8_t* Row(int y) const { return Pix + Stride * std::size_t(y); }
};

// A lossless PNG of the pixels in the most compact colour model that holds them exactly (palette
// with 1-8 bit indexes, grey, RGB or RGBA) with filters and deflate settings chosen per model.
base::Result<std::vector<std::uint8_t>> EncodeRasterPNG(const RgbaView& img);
// A plain RGBA PNG with adaptive filters and default compression.
base::Result<std::vector<std::uint8_t>> EncodePlainRasterPNG(const RgbaView& img);
// A baseline JPEG (4:2:0) of the colour channels.
base::Result<std::vector<std::uint8_t>> EncodeRasterJPEG(const RgbaView& img, int quality);
// A lower bound of the length of any EncodeRasterJPEG output at this quality: its fixed headers.
std::size_t MinJPEGLength(int quality);

bool AnyTransparent(const RgbaView& img);

// Whether a PNG file of this many bytes can hold the pixel data its header claims.
bool PNGDataCanHold(std::uint64_t fileBytes, const spng_ihdr& ihdr);

}  // namespace ovelis::sync
