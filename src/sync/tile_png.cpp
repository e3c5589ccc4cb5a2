#include "sync/tile_png.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ovelis::sync {
namespace {

struct SpngCtx {
  spng_ctx* ctx;
  explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngCtx() {
    if (ctx) spng_ctx_free(ctx);
  }
  SpngCtx(const SpngCtx&) = delete;
  SpngCtx& operator=(const SpngCtx&) = delete;
};

base::Error SpngError(std::string_view what, int code) {
  return base::Error::New(std::string(what) + ": " + spng_strerror(code));
}

struct PngOut {
  int colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int bitDepth = 8;
  std::vector<std::uint8_t> data;  // scanlines packed as PNG stores them, without filter bytes
  std::size_t rowBytes = 0;
  spng_plte plte{};
  spng_trns trns{};
  bool hasPlte = false;
  bool hasTrns = false;
};

base::Result<std::vector<std::uint8_t>> WritePNG(const PngOut& p, int width, int height, int level,
                                                 int filterChoice) {
  SpngCtx c(SPNG_CTX_ENCODER);
  if (!c.ctx) return base::Error::New("png encode: out of memory");
  spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  // A window (and match table) no larger than the data: the same matches are found, and small
  // tiles do not pay for setting up half a megabyte of deflate state.
  const std::size_t raw = (p.rowBytes + 1) * std::size_t(height);
  int windowBits = 9;
  while (windowBits < 15 && (std::size_t(1) << windowBits) < raw) ++windowBits;
  spng_set_option(c.ctx, SPNG_IMG_WINDOW_BITS, windowBits);
  spng_set_option(c.ctx, SPNG_IMG_MEM_LEVEL, std::max(1, windowBits - 6));
  spng_set_option(c.ctx, SPNG_FILTER_CHOICE, filterChoice);
  // Z_FILTERED suits filtered truecolor rows; unfiltered palette indexes compress best with the
  // default string matching.
  spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_STRATEGY, filterChoice == SPNG_FILTER_CHOICE_NONE ? 0 : 1);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(width);
  ihdr.height = std::uint32_t(height);
  ihdr.bit_depth = std::uint8_t(p.bitDepth);
  ihdr.color_type = std::uint8_t(p.colorType);
  if (int rc = spng_set_ihdr(c.ctx, &ihdr)) return SpngError("png encode", rc);
  if (p.hasPlte) {
    auto plte = p.plte;
    if (int rc = spng_set_plte(c.ctx, &plte)) return SpngError("png encode", rc);
  }
  if (p.hasTrns) {
    auto trns = p.trns;
    if (int rc = spng_set_trns(c.ctx, &trns)) return SpngError("png encode", rc);
  }
  if (int rc = spng_encode_image(c.ctx, p.data.data(), p.data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return SpngError("png encode", rc);
  }
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(c.ctx, &len, &err);
  if (!buf) return SpngError("png encode", err ? err : SPNG_EINTERNAL);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Finds up to 256 distinct RGBA values; false when there are more.
class PaletteBuilder {
 public:
  // Returns the palette index of v, adding it when new; -1 once the palette would overflow.
  int Index(std::uint32_t v) {
    std::uint32_t slot = Hash(v);
    for (;;) {
      std::int16_t& s = slots_[slot];
      if (s < 0) {
        if (count_ == 256) return -1;
        s = std::int16_t(count_);
        colours_[count_] = v;
        return count_++;
      }
      if (colours_[s] == v) return s;
      slot = (slot + 1) & (kSlots - 1);
    }
  }
  int Count() const { return count_; }
  std::uint32_t Colour(int i) const { return colours_[i]; }

 private:
  static constexpr std::uint32_t kSlots = 1024;
  static std::uint32_t Hash(std::uint32_t v) { return (v * 0x9E3779B1u) >> 22; }
  std::array<std::int16_t, kSlots> slots_ = MakeEmpty();
  std::array<std::uint32_t, 256> colours_{};
  int count_ = 0;
  static std::array<std::int16_t, kSlots> MakeEmpty() {
    std::array<std::int16_t, kSlots> a;
    a.fill(-1);
    return a;
  }
};

// Palette form when the image has at most 256 colours; empty optional data otherwise.
bool BuildPalette(const RgbaView& img, PngOut& out) {
  PaletteBuilder pal;
  std::vector<std::uint8_t> idx(std::size_t(img.Width) * std::size_t(img.Height));
  std::size_t k = 0;
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* row = img.Row(y);
    std::uint32_t last = 0;
    int lastIdx = -1;
    for (int x = 0; x < img.Width; ++x) {
      std::uint32_t v = Load32(row + 4 * x);
      if (v != last || lastIdx < 0) {
        lastIdx = pal.Index(v);
        if (lastIdx < 0) return false;
        last = v;
      }
      idx[k++] = std::uint8_t(lastIdx);
    }
  }
  const int n = pal.Count();
  // Non-opaque entries first keeps the tRNS chunk as short as possible.
  std::array<int, 256> order{};
  int m = 0;
  for (int i = 0; i < n; ++i)
    if ((pal.Colour(i) >> 24) != 0xff) order[m++] = i;
  const int translucent = m;
  for (int i = 0; i < n; ++i)
    if ((pal.Colour(i) >> 24) == 0xff) order[m++] = i;
  std::array<std::uint8_t, 256> remap{};
  for (int i = 0; i < n; ++i) remap[order[i]] = std::uint8_t(i);

  out.colorType = SPNG_COLOR_TYPE_INDEXED;
  out.bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  out.hasPlte = true;
  out.plte.n_entries = std::uint32_t(n);
  for (int i = 0; i < n; ++i) {
    std::uint32_t v = pal.Colour(order[i]);
    out.plte.entries[i] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 0};
  }
  if (translucent > 0) {
    out.hasTrns = true;
    out.trns.n_type3_entries = std::uint32_t(translucent);
    for (int i = 0; i < translucent; ++i) out.trns.type3_alpha[i] = std::uint8_t(pal.Colour(order[i]) >> 24);
  }
  const int bd = out.bitDepth;
  const int perByte = 8 / bd;
  out.rowBytes = (std::size_t(img.Width) * std::size_t(bd) + 7) / 8;
  out.data.assign(out.rowBytes * std::size_t(img.Height), 0);
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* src = idx.data() + std::size_t(y) * std::size_t(img.Width);
    std::uint8_t* dst = out.data.data() + std::size_t(y) * out.rowBytes;
    if (bd == 8) {
      for (int x = 0; x < img.Width; ++x) dst[x] = remap[src[x]];
      continue;
    }
    for (int x = 0; x < img.Width; ++x) {
      int shift = 8 - bd * (x % perByte + 1);
      dst[x / perByte] |= std::uint8_t(remap[src[x]] << shift);
    }
  }
  return true;
}

void BuildDirect(const RgbaView& img, PngOut& out) {
  bool opaque = true, grey = true;
  for (int y = 0; y < img.Height && (opaque || grey); ++y) {
    const std::uint8_t* row = img.Row(y);
    for (int x = 0; x < img.Width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      opaque &= p[3] == 255;
      grey &= p[0] == p[1] && p[1] == p[2];
    }
  }
  const int channels = (grey ? 1 : 3) + (opaque ? 0 : 1);
  out.colorType = grey ? (opaque ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_GRAYSCALE_ALPHA)
                       : (opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  out.bitDepth = 8;
  out.rowBytes = std::size_t(img.Width) * std::size_t(channels);
  out.data.resize(out.rowBytes * std::size_t(img.Height));
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* src = img.Row(y);
    std::uint8_t* dst = out.data.data() + std::size_t(y) * out.rowBytes;
    switch (channels) {
      case 1:
        for (int x = 0; x < img.Width; ++x) dst[x] = src[4 * x];
        break;
      case 2:
        for (int x = 0; x < img.Width; ++x) {
          dst[2 * x] = src[4 * x];
          dst[2 * x + 1] = src[4 * x + 3];
        }
        break;
      case 3:
        for (int x = 0; x < img.Width; ++x) {
          dst[3 * x] = src[4 * x];
          dst[3 * x + 1] = src[4 * x + 1];
          dst[3 * x + 2] = src[4 * x + 2];
        }
        break;
      default:
        std::memcpy(dst, src, out.rowBytes);
    }
  }
}

base::Error CheckView(const RgbaView& img) {
  if (!img.Pix || img.Width <= 0 || img.Height <= 0 || img.Stride < std::size_t(img.Width) * 4) {
    return base::Error::New("empty image");
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::uint8_t>> EncodeRasterPNG(const RgbaView& img) {
  if (auto err = CheckView(img)) return base::Error::Wrap("png encode", err);
  PngOut p;
  if (BuildPalette(img, p)) {
    // Filters rarely pay off on indexes. Level 7 is within a few per cent of 9 on tile-sized
    // palette data at a quarter of its time.
    return WritePNG(p, img.Width, img.Height, 7, SPNG_FILTER_CHOICE_NONE);
  }
  p = PngOut{};
  BuildDirect(img, p);
  // Truecolor tiles are mostly photographic, where levels above 6 gain nothing and cost up to 4x.
  return WritePNG(p, img.Width, img.Height, 6, SPNG_FILTER_CHOICE_ALL);
}

base::Result<std::vector<std::uint8_t>> EncodePlainRasterPNG(const RgbaView& img) {
  if (auto err = CheckView(img)) return base::Error::Wrap("png encode", err);
  PngOut p;
  p.rowBytes = std::size_t(img.Width) * 4;
  p.data.resize(p.rowBytes * std::size_t(img.Height));
  for (int y = 0; y < img.Height; ++y) std::memcpy(p.data.data() + p.rowBytes * std::size_t(y), img.Row(y), p.rowBytes);
  return WritePNG(p, img.Width, img.Height, 6, SPNG_FILTER_CHOICE_ALL);
}

}  // namespace ovelis::sync
