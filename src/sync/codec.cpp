#include "sync/codec.h"

#include "sync/raster.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace ovelis::sync {
namespace {

// No side may exceed this even when the area fits: a decoder keeps whole rows in memory.
constexpr std::uint32_t kMaxSide = 1u << 20;
// Ancillary chunks (text, ICC profiles) are kept in memory by the decoder; we never use them.
constexpr std::size_t kMaxChunkCache = 32u << 20;
constexpr int kMaxChunkCount = 4096;

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngFree>;

base::Error pngError(int rc) { return base::Error::New(std::string("png: ") + spng_strerror(rc)); }

// A decoder context over `bytes` with its header read and the size limits checked.
base::Result<SpngPtr> openPNG(std::span<const std::uint8_t> bytes, spng_ihdr* ihdr) {
  if (bytes.empty()) return base::Error::New("png: empty input");
  SpngPtr ctx(spng_ctx_new(0));
  if (!ctx) return base::Error::New("png: out of memory");
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  spng_set_chunk_limits(ctx.get(), 0x7fffffff, kMaxChunkCache);
  spng_set_option(ctx.get(), SPNG_CHUNK_COUNT_LIMIT, kMaxChunkCount);
  // The buffer is only read; libspng's signature merely lacks the const.
  int rc = spng_set_png_buffer(ctx.get(), const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), ihdr);
  if (rc != 0) return pngError(rc);
  if (ihdr->width == 0 || ihdr->height == 0) return base::Error::New("png: zero-sized image");
  return ctx;
}

base::Error checkDecodable(std::span<const std::uint8_t> bytes, const spng_ihdr& ihdr) {
  const std::uint64_t w = ihdr.width, h = ihdr.height;
  if (w * h > static_cast<std::uint64_t>(kMaxDecodePixels)) {
    return base::Error::New("png: image too large (" + std::to_string(w) + "x" + std::to_string(h) + ")");
  }
  if (!PNGDataCanHold(bytes.size(), ihdr)) return base::Error::New("png: image data too short for its size");
  return {};
}

struct TjFree {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};
using TjPtr = std::unique_ptr<void, TjFree>;

// One handle per thread and direction: creating one costs more than encoding a small tile. A
// handle that saw an error can keep stale state into the next call, so it is replaced then.
TjPtr& tjDecoderSlot() {
  thread_local TjPtr h;
  if (!h) h.reset(tjInitDecompress());
  return h;
}
TjPtr& tjEncoderSlot() {
  thread_local TjPtr h;
  if (!h) h.reset(tjInitCompress());
  return h;
}

// The error text of a failed call, retiring the handle that made it.
base::Error tjFailure(TjPtr& slot, std::string_view prefix) {
  base::Error err = base::Error::New(std::string(prefix) + tjGetErrorStr2(slot.get()));
  slot.reset();
  return err;
}

int pngWrite(spng_ctx*, void* user, void* src, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* p = static_cast<const std::uint8_t*>(src);
  out->insert(out->end(), p, p + length);
  return 0;
}

bool opaqueRows(const std::uint8_t* p, int width, int height, std::size_t stride) {
  for (int y = 0; y < height; ++y, p += stride) {
    if (hasTransparency(std::span<const std::uint8_t>(p, static_cast<std::size_t>(width) * 4))) return false;
  }
  return true;
}

base::Error checkView(std::span<const std::uint8_t> rgba, int width, int height, std::size_t stride) {
  if (width <= 0 || height <= 0) return base::Error::New("invalid image size");
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (stride < row) return base::Error::New("row stride shorter than a row");
  if (rgba.size() < stride * static_cast<std::size_t>(height - 1) + row) {
    return base::Error::New("pixel buffer shorter than the image");
  }
  return {};
}

}  // namespace

std::string QuoteText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Valid UTF-8 sequences stay as they are; stray bytes are escaped.
    std::size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    } else if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

base::Result<PNGHeader> ReadPNGHeader(std::span<const std::uint8_t> bytes) {
  spng_ihdr ihdr{};
  auto ctx = openPNG(bytes, &ihdr);
  if (!ctx.Ok()) return ctx.err;
  PNGHeader h;
  h.Width = static_cast<int>(ihdr.width);
  h.Height = static_cast<int>(ihdr.height);
  h.BitDepth = ihdr.bit_depth;
  h.ColorType = static_cast<PNGColorType>(ihdr.color_type);
  spng_trns trns{};
  h.HasTRNS = spng_get_trns(ctx.value.get(), &trns) != SPNG_ECHUNKAVAIL;
  return h;
}

namespace {
// The header through this thread's decoder; `colorspace` receives its TurboJPEG colour space.
base::Result<JPEGHeader> readJPEGHeader(std::span<const std::uint8_t> bytes, int* colorspace) {
  if (bytes.empty()) return base::Error::New("jpeg: empty input");
  TjPtr& h = tjDecoderSlot();
  if (!h) return base::Error::New("jpeg: out of memory");
  int w = 0, ht = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(h.get(), bytes.data(), bytes.size(), &w, &ht, &subsamp, &cs) != 0) {
    return tjFailure(h, "jpeg: ");
  }
  if (w <= 0 || ht <= 0) return base::Error::New("jpeg: zero-sized image");
  if (colorspace) *colorspace = cs;
  return JPEGHeader{w, ht};
}
}  // namespace

base::Result<JPEGHeader> ReadJPEGHeader(std::span<const std::uint8_t> bytes) { return readJPEGHeader(bytes, nullptr); }

base::Result<DecodedImage> DecodePNG(std::span<const std::uint8_t> bytes) {
  spng_ihdr ihdr{};
  auto ctx = openPNG(bytes, &ihdr);
  if (!ctx.Ok()) return ctx.err;
  if (auto err = checkDecodable(bytes, ihdr)) return err;
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.value.get(), SPNG_FMT_RGBA8, &size); rc != 0) return pngError(rc);
  DecodedImage img;
  img.Width = static_cast<int>(ihdr.width);
  img.Height = static_cast<int>(ihdr.height);
  img.Pix.resize(size);
  if (int rc = spng_decode_image(ctx.value.get(), img.Pix.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) {
    return pngError(rc);
  }
  // Reading on to the end checks the last pixel chunk's CRC and that the file is complete.
  if (int rc = spng_decode_chunks(ctx.value.get()); rc != 0) return pngError(rc);
  return img;
}

base::Result<bool> PNGHasTransparency(std::span<const std::uint8_t> bytes) {
  spng_ihdr ihdr{};
  auto ctx = openPNG(bytes, &ihdr);
  if (!ctx.Ok()) return ctx.err;
  if (auto err = checkDecodable(bytes, ihdr)) return err;
  spng_ctx* c = ctx.value.get();
  const bool deep = ihdr.bit_depth == 16;
  const int fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  if (int rc = spng_decode_image(c, nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE); rc != 0) {
    return pngError(rc);
  }
  const std::size_t pixel = deep ? 8 : 4;
  // Interlaced passes only write their own columns; the rest keeps earlier, already checked
  // values, so starting opaque makes a whole-row scan correct for every pass.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(ihdr.width) * pixel, 0xff);
  bool found = false;
  for (;;) {
    const int rc = spng_decode_row(c, row.data(), row.size());
    if (rc != 0 && rc != SPNG_EOI) return pngError(rc);
    if (!found) {
      if (deep) {
        for (std::size_t i = 6; i < row.size(); i += 8) {
          if ((row[i] & row[i + 1]) != 0xff) {
            found = true;
            break;
          }
        }
      } else {
        found = hasTransparency(row);
      }
    }
    if (rc == SPNG_EOI) break;
  }
  if (int rc = spng_decode_chunks(c); rc != 0) return pngError(rc);
  return found;
}

base::Result<DecodedImage> DecodeJPEG(std::span<const std::uint8_t> bytes) {
  int cs = 0;
  auto header = readJPEGHeader(bytes, &cs);
  if (!header.Ok()) return header.err;
  TjPtr& h = tjDecoderSlot();
  const int w = header.value.Width, ht = header.value.Height;
  if (static_cast<std::int64_t>(w) * ht > kMaxDecodePixels) {
    return base::Error::New("jpeg: image too large (" + std::to_string(w) + "x" + std::to_string(ht) + ")");
  }
  const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  DecodedImage img;
  img.Width = w;
  img.Height = ht;
  img.Pix.resize(static_cast<std::size_t>(w) * ht * 4);
  // Warnings (a truncated or damaged stream) count as failures: the decoder would otherwise
  // hand back an image padded with grey.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(h.get(), bytes.data(), bytes.size(), img.Pix.data(), w, w * 4, ht, cmyk ? TJPF_CMYK : TJPF_RGBA,
                    flags) != 0) {
    return tjFailure(h, "jpeg: ");
  }
  if (cmyk) {
    // CMYK JPEGs in the wild are written inverted (Adobe), so the ink values read as coverage
    // complements: the colour is their product.
    for (std::size_t i = 0; i < img.Pix.size(); i += 4) {
      const unsigned k = img.Pix[i + 3];
      for (int ch = 0; ch < 3; ++ch) img.Pix[i + ch] = static_cast<std::uint8_t>((img.Pix[i + ch] * k + 127) / 255);
      img.Pix[i + 3] = 255;
    }
  }
  return img;
}

base::Result<DecodedImage> DecodeBytes(std::span<const std::uint8_t> bytes, std::string_view format) {
  if (format == "png") return DecodePNG(bytes);
  if (format == "jpeg") return DecodeJPEG(bytes);
  return base::Error::New("undecodable format " + QuoteText(format) + " for delta");
}

base::Result<DecodedImage> decodeImage(const ImageData& img) { return DecodeBytes(img.Bytes, img.Format); }

bool hasTransparency(std::span<const std::uint8_t> rgba) {
  const std::uint8_t* p = rgba.data();
  const std::size_t n = rgba.size() / 4;
  // AND-reduce blocks of alpha bytes so the common opaque case runs without a branch per pixel.
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned acc = 0xff;
    for (std::size_t k = 0; k < 16; ++k) acc &= p[(i + k) * 4 + 3];
    if (acc != 0xff) return true;
  }
  for (; i < n; ++i) {
    if (p[i * 4 + 3] != 0xff) return true;
  }
  return false;
}

bool hasTransparency(const DecodedImage& img) { return hasTransparency(std::span<const std::uint8_t>(img.Pix)); }

base::Result<std::vector<std::uint8_t>> EncodePNG(std::span<const std::uint8_t> rgba, int width, int height,
                                                  std::size_t stride) {
  if (auto err = checkView(rgba, width, height, stride)) return err;
  if (static_cast<std::uint32_t>(width) > 0x7fffffffu || static_cast<std::uint32_t>(height) > 0x7fffffffu) {
    return base::Error::New("image too large");
  }
  const bool opaque = opaqueRows(rgba.data(), width, height, stride);
  SpngPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::Error::New("out of memory");
  std::vector<std::uint8_t> out;
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(width);
  ihdr.height = static_cast<std::uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_png_stream(ctx.get(), pngWrite, &out);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  if (rc != 0) return base::Error::New(spng_strerror(rc));
  std::vector<std::uint8_t> rgb(opaque ? static_cast<std::size_t>(width) * 3 : 0);
  const std::uint8_t* p = rgba.data();
  for (int y = 0; y < height; ++y, p += stride) {
    const std::uint8_t* row = p;
    std::size_t len = static_cast<std::size_t>(width) * 4;
    if (opaque) {
      for (int x = 0; x < width; ++x) std::memcpy(&rgb[x * 3], p + x * 4, 3);
      row = rgb.data();
      len = rgb.size();
    }
    rc = spng_encode_row(ctx.get(), row, len);
    if (rc != 0 && rc != SPNG_EOI) return base::Error::New(spng_strerror(rc));
  }
  if (rc != SPNG_EOI) return base::Error::New("png encoder did not finish the image");
  return out;
}

base::Result<std::vector<std::uint8_t>> EncodePNG(const DecodedImage& img) {
  return EncodePNG(img.Pix, img.Width, img.Height, static_cast<std::size_t>(img.Width) * 4);
}

base::Result<std::vector<std::uint8_t>> EncodeJPEG(std::span<const std::uint8_t> rgba, int width, int height,
                                                   std::size_t stride, int quality) {
  if (auto err = checkView(rgba, width, height, stride)) return err;
  if (width > 65535 || height > 65535) return base::Error::New("image too large to encode");
  if (stride > 0x7fffffff) return base::Error::New("row stride too large");
  TjPtr& h = tjEncoderSlot();
  if (!h) return base::Error::New("out of memory");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), rgba.data(), width, static_cast<int>(stride), height, TJPF_RGBA, &buf, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), 0) != 0) {
    base::Error err = tjFailure(h, "");
    tjFree(buf);
    return err;
  }
  std::vector<std::uint8_t> out(buf, buf + size);
  tjFree(buf);
  return out;
}

base::Result<std::vector<std::uint8_t>> EncodeJPEG(const DecodedImage& img, int quality) {
  return EncodeJPEG(img.Pix, img.Width, img.Height, static_cast<std::size_t>(img.Width) * 4, quality);
}

}  // namespace ovelis::sync
