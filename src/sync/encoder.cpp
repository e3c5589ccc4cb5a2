#include "sync/encoder.h"

#include <memory>
#include <utility>

#include "sync/codec.h"

namespace ovelis::sync {

base::Result<ImageData> EncodePixmap(std::string artboardID, std::string_view format, int width, int height,
                                     std::vector<std::uint8_t> bytes, std::shared_ptr<const Predecoded>* decoded,
                                     const asio::any_io_executor& pool) {
  if (format == "png") return normalizePNG(std::move(artboardID), width, height, std::move(bytes), decoded, pool);
  if (format == "jpeg" || format == "webp") {
    ImageData img;
    img.ArtboardID = std::move(artboardID);
    img.Width = width;
    img.Height = height;
    if (format == "jpeg") {
      if (auto hdr = ReadJPEGHeader(bytes); hdr.Ok()) {
        img.Width = hdr.value.Width;
        img.Height = hdr.value.Height;
      }
    }
    img.Format = std::string(format);
    img.Bytes = std::move(bytes);
    return img;
  }
  if (format == "bgra8") {
    // The buffer is ours, so the swap happens in place; an incomplete last group is cleared, as
    // a fresh buffer would have it.
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 3 < n; i += 4) std::swap(bytes[i], bytes[i + 2]);
    for (; i < n; ++i) bytes[i] = 0;
    return encodeRawRGBA(std::move(artboardID), bytes, width, height);
  }
  if (format == "rgba8") return encodeRawRGBA(std::move(artboardID), bytes, width, height);
  return base::Error::New("unsupported pixmap format: " + std::string(format));
}

ImageData normalizePNG(std::string artboardID, int width, int height, std::vector<std::uint8_t> bytes,
                       std::shared_ptr<const Predecoded>* decoded, const asio::any_io_executor& pool) {
  ImageData img;
  img.ArtboardID = std::move(artboardID);
  img.Width = width;
  img.Height = height;
  img.Format = "png";
  img.Bytes = std::move(bytes);
  auto hdr = ReadPNGHeader(img.Bytes);
  if (!hdr.Ok()) return img;
  img.Width = hdr.value.Width;
  img.Height = hdr.value.Height;
  switch (hdr.value.ColorType) {
    case PNGColorType::Grey:
      // Grey images are taken as opaque even with a transparency chunk.
      return img;
    case PNGColorType::RGB:
    case PNGColorType::Palette:
      // Without a transparency chunk every pixel is opaque, so decoding could only say false.
      if (!hdr.value.HasTRNS) return img;
      break;
    default:
      break;
  }
  // Up to 8 bits per channel the pixels are decoded in full (and hashed) anyway: the caller may keep
  // them for the delta encoder, when they are few enough to be kept.
  const std::uint64_t pixels = std::uint64_t(img.Width) * std::uint64_t(img.Height);
  if (decoded && hdr.value.BitDepth <= 8 && pixels * 4 <= kMaxPredecodedBytes) {
    auto px = std::make_shared<Predecoded>();
    if (DecodeAndHash(*px, "png", img.Bytes, kMaxDecodePixels, true, nullptr, pool)) return img;
    img.HasAlpha = px->Transparent;
    *decoded = std::move(px);
    return img;
  }
  auto t = PNGHasTransparency(img.Bytes);
  img.HasAlpha = t.Ok() && t.value;
  return img;
}

namespace {

std::string wideToString(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  for (; u != 0; u /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return neg ? "-" + s : s;
}

}  // namespace

base::Result<ImageData> encodeRawRGBA(std::string artboardID, std::span<const std::uint8_t> pixels, int width,
                                      int height) {
  // Computed wide so that no pair of sizes can overflow or wrap around to the buffer's length.
  const __int128 want = static_cast<__int128>(width) * height * 4;
  if (want != static_cast<__int128>(pixels.size())) {
    return base::Error::New("rgba size mismatch: have " + std::to_string(pixels.size()) + ", want " +
                            wideToString(want) + " (w=" + std::to_string(width) + " h=" + std::to_string(height) +
                            ")");
  }
  ImageData img;
  img.ArtboardID = std::move(artboardID);
  img.Width = width;
  img.Height = height;
  // Sizes that are not positive reach the encoders, which refuse them.
  const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) * 4 : 0;
  if (hasTransparency(pixels)) {
    auto png = EncodePNG(pixels, width, height, stride);
    if (!png.Ok()) return base::Error::Wrap("png encode", png.err);
    img.Format = "png";
    img.Bytes = std::move(png.value);
    img.HasAlpha = true;
  } else {
    auto jpg = EncodeJPEG(pixels, width, height, stride, kRawJPEGQuality);
    if (!jpg.Ok()) return base::Error::Wrap("jpeg encode", jpg.err);
    img.Format = "jpeg";
    img.Bytes = std::move(jpg.value);
  }
  return img;
}

ImagePtr FlattenOntoWhite(const ImagePtr& image) {
  if (!image || !image->HasAlpha) return image;
  auto dec = DecodePNG(image->Bytes);
  if (!dec.Ok()) return image;
  DecodedImage& img = dec.value;
  // Source-over onto white in 16-bit premultiplied arithmetic, rounded down to 8 bits the way
  // the usual 2-D drawing code does it, so flattened files match what a viewer would draw.
  constexpr std::uint32_t m = 0xffff;
  std::uint32_t white[256];
  for (std::uint32_t a = 0; a < 256; ++a) white[a] = 255u * ((m - a * 0x101) * 0x101) / m;
  std::uint8_t* p = img.Pix.data();
  const std::size_t n = img.Pix.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t a = p[i + 3];
    if (a == 255) continue;
    const std::uint32_t sa = a * 0x101;
    for (int c = 0; c < 3; ++c) p[i + c] = static_cast<std::uint8_t>((white[a] + p[i + c] * sa / 0xff) >> 8);
    p[i + 3] = 255;
  }
  auto jpg = EncodeJPEG(img, kFlattenJPEGQuality);
  if (!jpg.Ok()) return image;
  auto out = std::make_shared<ImageData>();
  out->ArtboardID = image->ArtboardID;
  out->Width = img.Width;
  out->Height = img.Height;
  out->Format = "jpeg";
  out->Bytes = std::move(jpg.value);
  out->CapturedAt = image->CapturedAt;
  return out;
}

ImagePtr CompactOpaquePNG(const ImagePtr& image) {
  if (!image || image->Format != "png" || image->HasAlpha) return image;
  auto dec = DecodePNG(image->Bytes);
  if (!dec.Ok() || hasTransparency(dec.value)) return image;
  auto jpg = EncodeJPEG(dec.value, kCompactJPEGQuality);
  if (!jpg.Ok()) return image;
  if (static_cast<double>(jpg.value.size()) > 0.8 * static_cast<double>(image->Bytes.size())) return image;
  auto out = std::make_shared<ImageData>();
  out->ArtboardID = image->ArtboardID;
  out->Width = dec.value.Width;
  out->Height = dec.value.Height;
  out->Format = "jpeg";
  out->Bytes = std::move(jpg.value);
  out->CapturedAt = image->CapturedAt;
  return out;
}

}  // namespace ovelis::sync
