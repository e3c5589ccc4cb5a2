// Decoding and encoding of the two image files the helper handles itself (PNG and JPEG), shared
// by normalisation, scaling and the tile delta encoder. All decoders accept hostile bytes: a bad
// file gives an error, never a crash or an allocation beyond what the image size limit allows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/image_data.h"

namespace ovelis::sync {

// 8-bit RGBA, not premultiplied, row stride 4 × Width, origin (0, 0).
struct DecodedImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pix;
};

// Images whose header claims more pixels than this are treated as undecodable: the decoded
// buffer is allocated up front, so the header alone must not be able to ask for more.
inline constexpr std::int64_t kMaxDecodePixels = 256LL * 1000 * 1000;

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

base::Result<DecodedImage> DecodePNG(std::span<const std::uint8_t> bytes);
base::Result<DecodedImage> DecodeJPEG(std::span<const std::uint8_t> bytes);
// "png" or "jpeg"; any other format is the error "undecodable format %q for delta".
base::Result<DecodedImage> DecodeBytes(std::span<const std::uint8_t> bytes, std::string_view format);
base::Result<DecodedImage> decodeImage(const ImageData& img);

// Whether any pixel of the PNG, with its transparency chunk applied, is not fully opaque, judged
// at the file's own bit depth (a 16-bit alpha of 65280 counts as transparent). Decodes row by row
// without keeping the image; an error when the file does not decode to the end of its pixels.
base::Result<bool> PNGHasTransparency(std::span<const std::uint8_t> bytes);

// True when at least one pixel is not fully opaque.
bool hasTransparency(const DecodedImage& img);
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

// A text in double quotes with escapes, the way error texts quote values.
std::string QuoteText(std::string_view s);

}  // namespace ovelis::sync
