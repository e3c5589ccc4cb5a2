// Every libspng call of the service: the reference PNG decoder, the header and chunk reader, the
// plain PNG encoder and the zlib writer behind delta tiles' baseline.
#include "sync/png_spng.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sync/codec.h"

namespace ovelis::sync {
namespace {

// Ancillary chunks (text, ICC profiles) are kept in memory by the decoder; we never use them.
constexpr std::size_t kMaxChunkCache = 32u << 20;
constexpr int kMaxChunkCount = 4096;

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngFree>;

base::Error pngError(int rc) { return base::Error::New(std::string("png: ") + spng_strerror(rc)); }

// A decoder context over `bytes` with its header read and the side limits checked.
base::Result<SpngPtr> openPNG(std::span<const std::uint8_t> bytes, spng_ihdr* ihdr) {
  if (bytes.empty()) return base::Error::New("png: empty input");
  SpngPtr ctx(spng_ctx_new(0));
  if (!ctx) return base::Error::New("png: out of memory");
  spng_set_image_limits(ctx.get(), kMaxDecodeSide, kMaxDecodeSide);
  spng_set_chunk_limits(ctx.get(), 0x7fffffff, kMaxChunkCache);
  spng_set_option(ctx.get(), SPNG_CHUNK_COUNT_LIMIT, kMaxChunkCount);
  // The buffer is only read; libspng's signature merely lacks the const.
  int rc = spng_set_png_buffer(ctx.get(), const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), ihdr);
  if (rc != 0) return pngError(rc);
  if (ihdr->width == 0 || ihdr->height == 0) return base::Error::New("png: zero-sized image");
  return ctx;
}

// Whether a PNG file of this many bytes can hold the pixel data its header claims. Deflate
// expands at most about 1032:1, so a short file cannot hold a huge image: refusing it up front
// keeps a few bytes from asking for a large allocation.
bool dataCanHold(std::uint64_t fileBytes, const spng_ihdr& ihdr) {
  constexpr std::uint64_t kMaxDeflateRatio = 1032;
  int channels = 0;
  switch (ihdr.color_type) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return false;
  }
  const std::uint64_t rowBits = std::uint64_t(ihdr.width) * std::uint64_t(channels) * ihdr.bit_depth;
  const std::uint64_t raw = std::uint64_t(ihdr.height) * ((rowBits + 7) / 8 + 1);
  return raw <= (fileBytes + 64) * kMaxDeflateRatio;
}

base::Error checkDecodable(std::span<const std::uint8_t> bytes, const spng_ihdr& ihdr, std::uint64_t maxPixels) {
  if (auto err = detail::CheckDecodeSize("png", ihdr.width, ihdr.height, maxPixels)) return err;
  if (!dataCanHold(bytes.size(), ihdr)) return base::Error::New("png: image data too short for its size");
  return {};
}

int pngWrite(spng_ctx*, void* user, void* src, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* p = static_cast<const std::uint8_t*>(src);
  out->insert(out->end(), p, p + length);
  return 0;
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

namespace detail {

bool ReadPNGInfo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PNGInfo& info) {
  spng_ihdr ihdr{};
  auto opened = openPNG(bytes, &ihdr);
  if (!opened.Ok() || checkDecodable(bytes, ihdr, maxPixels)) return false;
  spng_ctx* c = opened.value.get();
  info.Width = ihdr.width;
  info.Height = ihdr.height;
  info.BitDepth = ihdr.bit_depth;
  info.ColorType = ihdr.color_type;
  info.Interlace = ihdr.interlace_method;
  // Reads every chunk before the pixel data; anything but "none there" that is not a success is
  // left to the reference decoder.
  spng_trns trns{};
  const int rc = spng_get_trns(c, &trns);
  if (rc != 0 && rc != SPNG_ECHUNKAVAIL) return false;
  info.HasTRNS = rc == 0;
  if (info.HasTRNS) {
    info.TrnsGray = trns.gray;
    info.TrnsRed = trns.red;
    info.TrnsGreen = trns.green;
    info.TrnsBlue = trns.blue;
    info.TrnsEntries = std::min<std::uint32_t>(trns.n_type3_entries, 256);
    std::memcpy(info.TrnsAlpha.data(), trns.type3_alpha, 256);
  }
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    if (spng_get_plte(c, &plte) != 0) return false;
    // All 256 entries, as the library's own lookup table holds them.
    for (int i = 0; i < 256; ++i) info.Palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
  }
  return true;
}

base::Error SpngDecodePNGTo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink) {
  spng_ihdr ihdr{};
  auto opened = openPNG(bytes, &ihdr);
  if (!opened.Ok()) return opened.err;
  spng_ctx* c = opened.value.get();
  if (auto err = checkDecodable(bytes, ihdr, maxPixels)) return err;
  std::size_t len = 0;
  if (int rc = spng_decoded_image_size(c, SPNG_FMT_RGBA8, &len); rc != 0) return pngError(rc);
  const int w = int(ihdr.width), h = int(ihdr.height);
  if (len != std::size_t(w) * std::size_t(h) * 4) return base::Error::New("png: unexpected decoded size");
  // Without a transparency chunk these models hold no alpha at all; any error reading the chunk
  // counts as one being there.
  spng_trns trns{};
  const bool opaque = spng_get_trns(c, &trns) == SPNG_ECHUNKAVAIL &&
                      (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ||
                       ihdr.color_type == SPNG_COLOR_TYPE_INDEXED);
  std::uint8_t* pix = sink.Allocate(w, h, opaque);
  if (!pix) return base::Error::New("png: out of memory");
  const std::size_t stride = std::size_t(w) * 4;

  if (!sink.WantsRows() || ihdr.interlace_method != 0) {
    if (int rc = spng_decode_image(c, pix, len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) return pngError(rc);
    // Reading on to the end checks the last pixel chunk's CRC and that the file is complete.
    if (int rc = spng_decode_chunks(c); rc != 0) return pngError(rc);
    sink.Rows(0, h);
    return {};
  }
  if (int rc = spng_decode_image(c, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
      rc != 0) {
    return pngError(rc);
  }
  int done = 0;
  for (int y = 0; y < h; ++y) {
    const int rc = spng_decode_row(c, pix + stride * std::size_t(y), stride);
    if (rc != 0 && !(rc == SPNG_EOI && y == h - 1)) return pngError(rc);
    if ((y + 1) % 128 == 0 || y + 1 == h) {
      // The last band is only reported for a file that is whole to its end.
      if (y + 1 == h) {
        if (int rc2 = spng_decode_chunks(c); rc2 != 0) return pngError(rc2);
      }
      sink.Rows(done, y + 1);
      done = y + 1;
    }
  }
  return {};
}

base::Result<std::vector<std::uint8_t>> SpngWritePNG(const PackedPNG& p, int level, bool adaptiveFilters) {
  SpngPtr c(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!c) return base::Error::New("png encode: out of memory");
  auto fail = [](int rc) { return base::Error::New(std::string("png encode: ") + spng_strerror(rc)); };
  spng_set_option(c.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(c.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
  // A window (and match table) no larger than the data: the same matches are found, and small
  // tiles do not pay for setting up half a megabyte of deflate state.
  const std::size_t raw = (p.RowBytes + 1) * std::size_t(p.Height);
  int windowBits = 9;
  while (windowBits < 15 && (std::size_t(1) << windowBits) < raw) ++windowBits;
  spng_set_option(c.get(), SPNG_IMG_WINDOW_BITS, windowBits);
  spng_set_option(c.get(), SPNG_IMG_MEM_LEVEL, std::max(1, windowBits - 6));
  spng_set_option(c.get(), SPNG_FILTER_CHOICE, adaptiveFilters ? SPNG_FILTER_CHOICE_ALL : SPNG_FILTER_CHOICE_NONE);
  // Z_FILTERED suits filtered truecolor rows; unfiltered palette indexes compress best with the
  // default string matching.
  spng_set_option(c.get(), SPNG_IMG_COMPRESSION_STRATEGY, adaptiveFilters ? 1 : 0);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(p.Width);
  ihdr.height = std::uint32_t(p.Height);
  ihdr.bit_depth = std::uint8_t(p.BitDepth);
  ihdr.color_type = std::uint8_t(p.ColorType);
  if (int rc = spng_set_ihdr(c.get(), &ihdr)) return fail(rc);
  if (!p.Palette.empty()) {
    spng_plte plte{};
    plte.n_entries = std::uint32_t(p.Palette.size());
    for (std::size_t i = 0; i < p.Palette.size(); ++i) {
      plte.entries[i] = {p.Palette[i][0], p.Palette[i][1], p.Palette[i][2], 0};
    }
    if (int rc = spng_set_plte(c.get(), &plte)) return fail(rc);
  }
  if (!p.PaletteAlpha.empty()) {
    spng_trns trns{};
    trns.n_type3_entries = std::uint32_t(p.PaletteAlpha.size());
    std::memcpy(trns.type3_alpha, p.PaletteAlpha.data(), p.PaletteAlpha.size());
    if (int rc = spng_set_trns(c.get(), &trns)) return fail(rc);
  }
  // The image is only read; libspng's signature merely lacks the const.
  if (int rc = spng_encode_image(c.get(), const_cast<std::uint8_t*>(p.Data), p.RowBytes * std::size_t(p.Height),
                                 SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return fail(rc);
  }
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(c.get(), &len, &err);
  if (!buf) return fail(err ? err : SPNG_EINTERNAL);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

}  // namespace detail

base::Result<bool> PNGHasTransparency(std::span<const std::uint8_t> bytes) {
  spng_ihdr ihdr{};
  auto ctx = openPNG(bytes, &ihdr);
  if (!ctx.Ok()) return ctx.err;
  if (auto err = checkDecodable(bytes, ihdr, kMaxDecodePixels)) return err;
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

base::Result<std::vector<std::uint8_t>> EncodePNG(std::span<const std::uint8_t> rgba, int width, int height,
                                                  std::size_t stride) {
  if (auto err = checkView(rgba, width, height, stride)) return err;
  const bool opaque = !hasTransparency(RgbaView{rgba.data(), width, height, stride});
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

}  // namespace ovelis::sync
