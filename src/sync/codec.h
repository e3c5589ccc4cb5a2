// The PNG and JPEG codec of the helper, shared by normalisation, scaling, the tile delta encoder
// and the frame decoder, with one set of limits. Decoders accept hostile bytes: a damaged, cut or
// lying file gives an error, never a crash, a partly invented picture, or an allocation beyond
// what the limits below allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/image_data.h"

namespace ovelis::sync {

// A header that claims more pixels than this is refused before anything is allocated. 256 M
// RGBA pixels is the 1 GiB a plug-in may send as one raw pixmap, so every image the service
// accepts can still be flattened, scaled and delta-encoded.
inline constexpr std::uint64_t kMaxDecodePixels = 256ULL * 1000 * 1000;
// No side may exceed this even when the area fits: a decoder keeps whole rows in memory.
inline constexpr std::uint32_t kMaxDecodeSide = 1u << 20;

// 8-bit RGBA, not premultiplied, row stride 4 × Width, origin (0, 0).
struct DecodedImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pix;
};

// Hands a raster's buffer back for the next raster of the same byte size (see Raster::Make).
struct RasterRelease {
  std::size_t bytes = 0;
  void operator()(std::uint8_t* p) const;
};

// The same layout in one uninitialised buffer, for the delta path, which decodes every image a
// viewer is sent and does not pay for clearing memory it overwrites at once.
struct Raster {
  int Width = 0;
  int Height = 0;
  std::unique_ptr<std::uint8_t[], RasterRelease> Pix;
  // True when the file's colour model cannot carry transparency, so every alpha byte is 255.
  bool Opaque = false;

  std::size_t Stride() const { return std::size_t(Width) * 4; }
  std::size_t ByteSize() const { return Stride() * std::size_t(Height); }
  std::uint8_t* Row(int y) { return Pix.get() + Stride() * std::size_t(y); }
  const std::uint8_t* Row(int y) const { return Pix.get() + Stride() * std::size_t(y); }

  // Contents uninitialised. Large buffers of recent rasters are reused: a fresh one costs a page
  // fault per 4 KiB on first touch, more than decoding a PNG into it.
  static Raster Make(int w, int h);
};

// A view of w × h RGBA pixels with the given row stride in bytes.
struct RgbaView {
  const std::uint8_t* Pix = nullptr;
  int Width = 0;
  int Height = 0;
  std::size_t Stride = 0;
  const std::uint8_t* Row(int y) const { return Pix + Stride * std::size_t(y); }
};

// PNG colour types as the IHDR chunk carries them.
enum class PNGColorType : std::uint8_t { Grey = 0, RGB = 2, Palette = 3, GreyAlpha = 4, RGBA = 6 };

struct PNGHeader {
  int Width = 0;
  int Height = 0;
  int BitDepth = 0;
  PNGColorType ColorType = PNGColorType::Grey;
  // A transparency chunk precedes the pixels (also true when the chunks before the pixels could
  // not be read, so a caller that skips decoding on false never skips a damaged file's check).
  bool HasTRNS = false;
};

struct JPEGHeader {
  int Width = 0;
  int Height = 0;
};

// Header readers; they do not decode pixels (the PNG one reads the chunks before them).
base::Result<PNGHeader> ReadPNGHeader(std::span<const std::uint8_t> bytes);
base::Result<JPEGHeader> ReadJPEGHeader(std::span<const std::uint8_t> bytes);

// Every decoder reads the whole file: a PNG must be complete to its end chunk with every CRC
// right, a JPEG must decode without a warning (a cut or damaged stream would otherwise come back
// padded with grey). CMYK JPEGs are converted to RGB.
base::Result<DecodedImage> DecodePNG(std::span<const std::uint8_t> bytes);
base::Result<DecodedImage> DecodeJPEG(std::span<const std::uint8_t> bytes);
// "png" or "jpeg"; any other format is the error "undecodable format %q for delta".
base::Result<DecodedImage> DecodeBytes(std::span<const std::uint8_t> bytes, std::string_view format);
base::Result<DecodedImage> decodeImage(const ImageData& img);

// Told each time rows [y0, y1) of the raster are final, in order, y1 a multiple of 128 or the
// height; size and Opaque are set before the first call. Lets a consumer work on the top of an
// image while the rest is still being decoded.
using RowsReady = std::function<void(const Raster& r, int y0, int y1)>;

// Decodes by the given format into a raster the caller owns, which stays valid (partly filled)
// after an error so that work started by onRows can finish before the caller frees it. maxPixels
// may narrow kMaxDecodePixels, never widen it.
base::Error DecodeRasterInto(Raster& out, std::string_view format, std::span<const std::uint8_t> bytes,
                             std::uint64_t maxPixels, const RowsReady& onRows);
base::Result<Raster> DecodeRaster(std::string_view format, std::span<const std::uint8_t> bytes,
                                  std::uint64_t maxPixels = kMaxDecodePixels);
// Decodes a PNG or JPEG recognised by its leading bytes.
base::Result<Raster> DecodeRasterSniff(std::span<const std::uint8_t> bytes,
                                       std::uint64_t maxPixels = kMaxDecodePixels);

// Whether any pixel of the PNG, with its transparency chunk applied, is not fully opaque, judged
// at the file's own bit depth (a 16-bit alpha of 65280 counts as transparent). Decodes row by row
// without keeping the image; an error when the file does not decode to its end.
base::Result<bool> PNGHasTransparency(std::span<const std::uint8_t> bytes);

// True when at least one pixel is not fully opaque.
bool hasTransparency(const DecodedImage& img);
bool hasTransparency(const RgbaView& img);
// The same test on a raw RGBA buffer (every fourth byte from offset 3).
bool hasTransparency(std::span<const std::uint8_t> rgba);

// Default compression level; an opaque image is written without its alpha channel.
base::Result<std::vector<std::uint8_t>> EncodePNG(const DecodedImage& img);
// Alpha is ignored; 4:2:0 chroma subsampling.
base::Result<std::vector<std::uint8_t>> EncodeJPEG(const DecodedImage& img, int quality);

// The same over caller-owned RGBA pixels with any row stride (bytes, at least 4 × width), so a
// region of a larger image (a tile) is encoded without copying it out first.
base::Result<std::vector<std::uint8_t>> EncodePNG(std::span<const std::uint8_t> rgba, int width, int height,
                                                  std::size_t stride);
base::Result<std::vector<std::uint8_t>> EncodeJPEG(std::span<const std::uint8_t> rgba, int width, int height,
                                                   std::size_t stride, int quality);
base::Result<std::vector<std::uint8_t>> EncodeJPEG(const RgbaView& img, int quality);

// A lower bound of the length of any EncodeJPEG output at this quality: its fixed headers.
std::size_t MinJPEGLength(int quality);

// A text in double quotes with escapes, the way error texts quote values.
std::string QuoteText(std::string_view s);

}  // namespace ovelis::sync
