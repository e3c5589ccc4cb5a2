#include "sync/tile_png.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sync/png_spng.h"
#include "sync/png_unfilter.h"
#include "platform/thread_cache.h"

namespace ovelis::sync {
namespace {

std::atomic<bool> zlibTiles{false};

constexpr int kPaletteLevel = 7, kDirectLevel = 6;
constexpr int kColorGrey = 0, kColorRGB = 2, kColorPalette = 3, kColorGreyAlpha = 4, kColorRGBA = 6;

struct PngOut {
  int colorType = kColorRGBA;
  int bitDepth = 8;
  std::vector<std::uint8_t> data;  // scanlines packed as PNG stores them, without filter bytes
  std::size_t rowBytes = 0;
  std::vector<std::array<std::uint8_t, 3>> palette;
  std::vector<std::uint8_t> paletteAlpha;
};

detail::PackedPNG Packed(const PngOut& p, int width, int height) {
  detail::PackedPNG k;
  k.Width = width;
  k.Height = height;
  k.ColorType = p.colorType;
  k.BitDepth = p.bitDepth;
  k.Data = p.data.data();
  k.RowBytes = p.rowBytes;
  k.Palette = p.palette;
  k.PaletteAlpha = p.paletteAlpha;
  return k;
}

void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

// Closes the chunk whose length field starts at `at`: writes its length and appends its CRC.
void EndChunk(std::vector<std::uint8_t>& out, std::size_t at) {
  const std::size_t len = out.size() - at - 8;
  for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = std::uint8_t(len >> (24 - 8 * i));
  PutBE32(out, std::uint32_t(libdeflate_crc32(0, out.data() + at + 4, len + 4)));
}

std::size_t BeginChunk(std::vector<std::uint8_t>& out, const char* type) {
  const std::size_t at = out.size();
  PutBE32(out, 0);
  out.insert(out.end(), type, type + 4);
  return at;
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level: setting one up costs more than compressing a small tile.
libdeflate_compressor* Compressor(int level) {
  using ByLevel = std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, 13>;
  auto& c = platform::ThreadCache<ByLevel>([] { return ByLevel{}; })[std::size_t(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

// Per row the filter whose output has the smallest sum of absolute values (bytes read as signed),
// the usual heuristic for filtered truecolor rows.
void FilterAdaptive(const PngOut& p, int height, std::vector<std::uint8_t>& raw) {
  const std::size_t n = p.rowBytes;
  const int bpp = std::max(1, detail::ChannelsOfColorType(p.colorType) * p.bitDepth / 8);
  std::vector<std::uint8_t> zeros(n, 0), cand(n * 5);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = p.data.data() + n * std::size_t(y);
    const std::uint8_t* prev = y ? row - n : zeros.data();
    std::uint8_t* out = raw.data() + (n + 1) * std::size_t(y);
    std::uint64_t best = ~std::uint64_t(0);
    int pick = 0;
    for (int f = 0; f < 5; ++f) {
      std::uint8_t* c = cand.data() + n * std::size_t(f);
      detail::FilterRow(f, row, prev, n, bpp, c);
      const std::uint64_t cost = detail::SumAbsSigned(c, n);
      if (cost < best) {
        best = cost;
        pick = f;
      }
    }
    out[0] = std::uint8_t(pick);
    std::memcpy(out + 1, cand.data() + n * std::size_t(pick), n);
  }
}

// The PNG file: IHDR, PLTE and tRNS when there is a palette, one IDAT deflated by libdeflate, IEND.
base::Result<std::vector<std::uint8_t>> WritePNG(const PngOut& p, int width, int height, int level, bool adaptive) {
  libdeflate_compressor* comp = Compressor(level);
  if (!comp) return detail::SpngWritePNG(Packed(p, width, height), std::min(level, 9), adaptive);
  const std::size_t n = p.rowBytes;
  std::vector<std::uint8_t> raw((n + 1) * std::size_t(height));
  if (adaptive) {
    FilterAdaptive(p, height, raw);
  } else {
    for (int y = 0; y < height; ++y) {
      raw[(n + 1) * std::size_t(y)] = 0;
      std::memcpy(raw.data() + (n + 1) * std::size_t(y) + 1, p.data.data() + n * std::size_t(y), n);
    }
  }
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::size_t bound = libdeflate_zlib_compress_bound(comp, raw.size());
  out.reserve(8 + 25 + 12 + 3 * p.palette.size() + 12 + p.paletteAlpha.size() + 12 + bound + 12);
  std::size_t at = BeginChunk(out, "IHDR");
  PutBE32(out, std::uint32_t(width));
  PutBE32(out, std::uint32_t(height));
  out.insert(out.end(), {std::uint8_t(p.bitDepth), std::uint8_t(p.colorType), 0, 0, 0});
  EndChunk(out, at);
  if (!p.palette.empty()) {
    at = BeginChunk(out, "PLTE");
    for (const auto& c : p.palette) out.insert(out.end(), c.begin(), c.end());
    EndChunk(out, at);
  }
  if (!p.paletteAlpha.empty()) {
    at = BeginChunk(out, "tRNS");
    out.insert(out.end(), p.paletteAlpha.begin(), p.paletteAlpha.end());
    EndChunk(out, at);
  }
  at = BeginChunk(out, "IDAT");
  const std::size_t dataAt = out.size();
  out.resize(dataAt + bound);
  const std::size_t z = libdeflate_zlib_compress(comp, raw.data(), raw.size(), out.data() + dataAt, bound);
  if (z == 0) return base::Error::New("png encode: deflate failed");
  out.resize(dataAt + z);
  EndChunk(out, at);
  EndChunk(out, BeginChunk(out, "IEND"));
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

// The palette form as tiles were written before (one pixel at a time, indexes packed with a
// division per pixel); kept as the zlib comparison's front end so that it measures the old writer.
bool BuildPaletteAsBefore(const RgbaView& img, PngOut& out) {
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

  out.colorType = kColorPalette;
  out.bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  out.palette.resize(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    std::uint32_t v = pal.Colour(order[i]);
    out.palette[std::size_t(i)] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
  }
  for (int i = 0; i < translucent; ++i) out.paletteAlpha.push_back(std::uint8_t(pal.Colour(order[i]) >> 24));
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

inline std::uint64_t Load64Row(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Packs one row of 8-bit indexes (each through remap) into 8/bd indexes a byte, first in the high
// bits; the depth is a constant so the shifts are too.
template <int Bd>
void PackRow(const std::uint8_t* src, int width, const std::array<std::uint8_t, 256>& remap, std::uint8_t* dst) {
  constexpr int kPer = 8 / Bd;
  int x = 0;
  for (; x + kPer <= width; x += kPer) {
    unsigned b = 0;
    for (int i = 0; i < kPer; ++i) b = (b << Bd) | remap[src[x + i]];
    *dst++ = std::uint8_t(b);
  }
  if (x < width) {
    unsigned b = 0;
    int i = 0;
    for (; x < width; ++x, ++i) b = (b << Bd) | remap[src[x]];
    *dst = std::uint8_t(b << (Bd * (kPer - i)));
  }
}

// The index used most, counted on every fourth pixel in four tables: a tile is mostly one index,
// and one table would make each count wait for the previous one.
int MostFrequentIndex(const std::uint8_t* idx, std::size_t count, int n) {
  std::array<std::array<std::uint32_t, 256>, 4> h{};
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    ++h[0][idx[i]];
    ++h[1][idx[i + 4]];
    ++h[2][idx[i + 8]];
    ++h[3][idx[i + 12]];
  }
  for (; i < count; i += 4) ++h[0][idx[i]];
  int best = 0;
  std::uint32_t most = 0;
  for (int k = 0; k < n; ++k) {
    const std::uint32_t c = h[0][k] + h[1][k] + h[2][k] + h[3][k];
    if (c > most) {
      most = c;
      best = k;
    }
  }
  return best;
}

// Palette form when the image has at most 256 colours; false otherwise. Design tiles are mostly
// runs of one colour, so four pixels equal to the last one are checked at once before the table
// is asked.
bool BuildPalette(const RgbaView& img, PngOut& out) {
  PaletteBuilder pal;
  const std::size_t w = std::size_t(img.Width);
  auto& idx = platform::ThreadCache<std::vector<std::uint8_t>>([] { return std::vector<std::uint8_t>(); });
  idx.resize(w * std::size_t(img.Height));
  std::uint8_t* k = idx.data();
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* row = img.Row(y);
    std::uint32_t last = Load32(row);
    int lastIdx = pal.Index(last);
    if (lastIdx < 0) return false;
    std::uint64_t last2 = last * 0x0000000100000001ull;
    std::uint32_t rep = std::uint32_t(lastIdx) * 0x01010101u;
    std::size_t x = 0;
    while (x < w) {
      if (x + 4 <= w && ((Load64Row(row + 4 * x) ^ last2) | (Load64Row(row + 4 * x + 8) ^ last2)) == 0) {
        std::memcpy(k + x, &rep, 4);
        x += 4;
        continue;
      }
      const std::uint32_t v = Load32(row + 4 * x);
      if (v != last) {
        lastIdx = pal.Index(v);
        if (lastIdx < 0) return false;
        last = v;
        last2 = v * 0x0000000100000001ull;
        rep = std::uint32_t(lastIdx) * 0x01010101u;
      }
      k[x++] = std::uint8_t(lastIdx);
    }
    k += w;
  }
  const int n = pal.Count();
  // The most frequent colour takes index 0, like each row's filter byte, so that a background run
  // goes on across rows as one match (about 1 % fewer bytes on text edits). The other non-opaque
  // entries come next, which keeps the tRNS chunk short; it holds one 255 when the background is
  // opaque and something is not.
  const int bg = MostFrequentIndex(idx.data(), w * std::size_t(img.Height), n);
  const bool bgOpaque = (pal.Colour(bg) >> 24) == 0xff;
  std::array<int, 256> order{};
  int m = 0;
  order[m++] = bg;
  for (int i = 0; i < n; ++i)
    if ((pal.Colour(i) >> 24) != 0xff && i != bg) order[m++] = i;
  const int translucent = (bgOpaque && m == 1) ? 0 : m;
  for (int i = 0; i < n; ++i)
    if ((pal.Colour(i) >> 24) == 0xff && i != bg) order[m++] = i;
  std::array<std::uint8_t, 256> remap{};
  bool identity = true;
  for (int i = 0; i < n; ++i) {
    remap[order[i]] = std::uint8_t(i);
    identity &= order[i] == i;
  }

  out.colorType = kColorPalette;
  out.bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  out.palette.resize(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    std::uint32_t v = pal.Colour(order[i]);
    out.palette[std::size_t(i)] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
  }
  for (int i = 0; i < translucent; ++i) out.paletteAlpha.push_back(std::uint8_t(pal.Colour(order[i]) >> 24));
  out.rowBytes = (w * std::size_t(out.bitDepth) + 7) / 8;
  out.data.resize(out.rowBytes * std::size_t(img.Height));
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* src = idx.data() + std::size_t(y) * w;
    std::uint8_t* dst = out.data.data() + std::size_t(y) * out.rowBytes;
    switch (out.bitDepth) {
      case 1: PackRow<1>(src, img.Width, remap, dst); break;
      case 2: PackRow<2>(src, img.Width, remap, dst); break;
      case 4: PackRow<4>(src, img.Width, remap, dst); break;
      default:
        if (identity) {
          std::memcpy(dst, src, w);
        } else {
          for (std::size_t x = 0; x < w; ++x) dst[x] = remap[src[x]];
        }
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
  out.colorType = grey ? (opaque ? kColorGrey : kColorGreyAlpha) : (opaque ? kColorRGB : kColorRGBA);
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

// libdeflate at level 7 for palette indexes and 6 for filtered truecolor rows: in codec_bench's
// BM_TileEncode, fewer bytes than zlib at the same levels on all but one sequence (4 bytes over
// there) in a third to three fifths of the CPU.
base::Result<std::vector<std::uint8_t>> EncodeRasterPNG(const RgbaView& img) {
  if (zlibTiles.load(std::memory_order_relaxed)) return EncodeRasterPNGZlib(img);
  if (auto err = CheckView(img)) return base::Error::Wrap("png encode", err);
  PngOut p;
  if (BuildPalette(img, p)) return WritePNG(p, img.Width, img.Height, kPaletteLevel, false);  // filters rarely pay off on indexes
  p = PngOut{};
  BuildDirect(img, p);
  return WritePNG(p, img.Width, img.Height, kDirectLevel, true);
}

base::Result<std::vector<std::uint8_t>> EncodeRasterPNGZlib(const RgbaView& img) {
  if (auto err = CheckView(img)) return base::Error::Wrap("png encode", err);
  PngOut p;
  if (BuildPaletteAsBefore(img, p)) {
    // Level 7 is within a few per cent of 9 on tile-sized palette data at a quarter of its time.
    return detail::SpngWritePNG(Packed(p, img.Width, img.Height), 7, false);
  }
  p = PngOut{};
  BuildDirect(img, p);
  // Truecolor tiles are mostly photographic, where levels above 6 gain nothing and cost up to 4x.
  return detail::SpngWritePNG(Packed(p, img.Width, img.Height), 6, true);
}

base::Result<std::vector<std::uint8_t>> EncodePlainRasterPNG(const RgbaView& img) {
  if (auto err = CheckView(img)) return base::Error::Wrap("png encode", err);
  PngOut p;
  p.rowBytes = std::size_t(img.Width) * 4;
  p.data.resize(p.rowBytes * std::size_t(img.Height));
  for (int y = 0; y < img.Height; ++y) std::memcpy(p.data.data() + p.rowBytes * std::size_t(y), img.Row(y), p.rowBytes);
  return detail::SpngWritePNG(Packed(p, img.Width, img.Height), 6, true);
}

namespace detail {
void UseZlibTiles(bool on) { zlibTiles.store(on, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace ovelis::sync
