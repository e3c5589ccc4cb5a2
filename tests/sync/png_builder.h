// PNG files built byte by byte for the decoder tests and the differential fuzzer: every colour type
// and depth, interlaced or not, a chosen filter per row, a chosen zlib window and IDAT split, extra
// chunks; and mutations that keep the chunk structure (and CRCs) right so that they reach the
// decoders' later checks instead of failing on a checksum.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ovelis::sync::pngtest {

inline void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

inline std::uint32_t GetBE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

inline void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  PutBE32(out, std::uint32_t(data.size()));
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBE32(out, std::uint32_t(crc32(0, out.data() + at, unsigned(data.size() + 4))));
}

inline int ChannelsOf(int colorType) { return colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1; }

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

struct PNGPlan {
  std::uint32_t w = 1, h = 1;
  int depth = 8;
  int colorType = 6;
  bool interlaced = false;
  // Pixels of the whole image, packed as a non-interlaced file stores them, without filter bytes.
  std::vector<std::uint8_t> pixels;
  int filter = -1;       // 0-4 for every row; -1 cycles through all five
  int windowBits = 15;   // of the zlib stream
  int level = 6;
  std::size_t idatSplit = 0;  // bytes per IDAT chunk; 0 = one chunk
  std::vector<Chunk> before;  // after IHDR (PLTE, tRNS, ancillary chunks)
  std::vector<Chunk> after;   // between the last IDAT and IEND
};

inline std::size_t RowBytesOf(std::uint32_t w, int colorType, int depth) {
  return (std::size_t(w) * std::size_t(ChannelsOf(colorType)) * std::size_t(depth) + 7) / 8;
}

// Deterministic pixels with runs, edges and noise, so every filter has work to do.
inline std::vector<std::uint8_t> SamplePixels(std::uint32_t w, std::uint32_t h, int colorType, int depth,
                                              std::uint32_t seed) {
  std::vector<std::uint8_t> px(RowBytesOf(w, colorType, depth) * h);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < px.size(); ++i) {
    const std::size_t x = i % RowBytesOf(w, colorType, depth);
    px[i] = (rng() % 4 == 0) ? std::uint8_t(rng()) : std::uint8_t(x * 7 + (i / 97) * 3);
  }
  return px;
}

// Bits [bit, bit + n) of a packed row, most significant first.
inline std::uint32_t GetBits(const std::uint8_t* row, std::size_t bit, int n) {
  std::uint32_t v = 0;
  for (int k = 0; k < n; ++k, ++bit) v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
  return v;
}

inline void PutBits(std::uint8_t* row, std::size_t bit, int n, std::uint32_t v) {
  for (int k = n - 1; k >= 0; --k, ++bit) {
    const std::uint8_t m = std::uint8_t(1u << (7 - bit % 8));
    row[bit / 8] = std::uint8_t((v >> k) & 1u ? row[bit / 8] | m : row[bit / 8] & ~m);
  }
}

inline std::uint8_t PaethOf(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Scanlines of one image (a pass of an interlaced one) with a filter byte each.
inline void FilterInto(std::vector<std::uint8_t>& out, const std::vector<std::vector<std::uint8_t>>& rows, int bpp,
                       int filter, std::size_t& rowCount) {
  std::vector<std::uint8_t> prev;
  for (const auto& row : rows) {
    const int f = filter >= 0 ? filter : int(rowCount++ % 5);
    if (prev.empty()) prev.assign(row.size(), 0);
    out.push_back(std::uint8_t(f));
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0, b = prev[i], c = i >= std::size_t(bpp) ? prev[i - bpp] : 0;
      const int pred = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? PaethOf(a, b, c) : 0;
      out.push_back(std::uint8_t(row[i] - pred));
    }
    prev = row;
  }
}

// The filtered scanlines the IDAT stream carries.
inline std::vector<std::uint8_t> Scanlines(const PNGPlan& s) {
  const int bitsPerPixel = ChannelsOf(s.colorType) * s.depth;
  const int bpp = std::max(1, bitsPerPixel / 8);
  const std::size_t rowBytes = RowBytesOf(s.w, s.colorType, s.depth);
  std::vector<std::uint8_t> out;
  std::size_t count = 0;
  static const int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int kDX[7] = {8, 8, 4, 4, 2, 2, 1}, kDY[7] = {8, 8, 8, 4, 4, 2, 2};
  const int passes = s.interlaced ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    const std::uint32_t x0 = s.interlaced ? kX0[p] : 0, y0 = s.interlaced ? kY0[p] : 0;
    const std::uint32_t dx = s.interlaced ? kDX[p] : 1, dy = s.interlaced ? kDY[p] : 1;
    if (x0 >= s.w || y0 >= s.h) continue;
    const std::uint32_t pw = (s.w - x0 + dx - 1) / dx;
    std::vector<std::vector<std::uint8_t>> rows;
    for (std::uint32_t y = y0; y < s.h; y += dy) {
      std::vector<std::uint8_t> row(RowBytesOf(pw, s.colorType, s.depth), 0);
      const std::uint8_t* src = s.pixels.data() + rowBytes * y;
      for (std::uint32_t k = 0; k < pw; ++k) {
        const std::size_t from = std::size_t(x0 + k * dx) * std::size_t(bitsPerPixel);
        if (bitsPerPixel % 8 == 0) {
          std::memcpy(row.data() + std::size_t(k) * std::size_t(bitsPerPixel / 8), src + from / 8,
                      std::size_t(bitsPerPixel / 8));
        } else {
          PutBits(row.data(), std::size_t(k) * std::size_t(bitsPerPixel), bitsPerPixel,
                  GetBits(src, from, bitsPerPixel));
        }
      }
      rows.push_back(std::move(row));
    }
    FilterInto(out, rows, bpp, s.filter, count);
  }
  return out;
}

inline std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& raw, int windowBits, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, uLong(raw.size())) + 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::vector<std::uint8_t> IHDRData(std::uint32_t w, std::uint32_t h, int depth, int colorType, bool interlaced) {
  std::vector<std::uint8_t> d;
  PutBE32(d, w);
  PutBE32(d, h);
  d.push_back(std::uint8_t(depth));
  d.push_back(std::uint8_t(colorType));
  d.push_back(0);
  d.push_back(0);
  d.push_back(interlaced ? 1 : 0);
  return d;
}

// A PNG from an already made zlib stream.
inline std::vector<std::uint8_t> Assemble(const PNGPlan& s, const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PutChunk(out, "IHDR", IHDRData(s.w, s.h, s.depth, s.colorType, s.interlaced));
  for (const auto& c : s.before) PutChunk(out, c.type.c_str(), c.data);
  const std::size_t step = s.idatSplit ? s.idatSplit : std::max<std::size_t>(stream.size(), 1);
  for (std::size_t at = 0; at < stream.size() || at == 0; at += step) {
    const std::size_t n = std::min(step, stream.size() - at);
    PutChunk(out, "IDAT", std::vector<std::uint8_t>(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n)));
    if (at + n >= stream.size()) break;
  }
  for (const auto& c : s.after) PutChunk(out, c.type.c_str(), c.data);
  PutChunk(out, "IEND", {});
  return out;
}

inline std::vector<std::uint8_t> Build(const PNGPlan& s) { return Assemble(s, Deflate(Scanlines(s), s.windowBits, s.level)); }

// A palette of n entries and a tRNS chunk of the first k alphas.
inline Chunk Palette(int n) {
  Chunk c{"PLTE", {}};
  for (int i = 0; i < n; ++i) {
    c.data.push_back(std::uint8_t(i * 37));
    c.data.push_back(std::uint8_t(255 - i * 11));
    c.data.push_back(std::uint8_t(i * 5 + 3));
  }
  return c;
}

inline Chunk PaletteAlpha(int k) {
  Chunk c{"tRNS", {}};
  for (int i = 0; i < k; ++i) c.data.push_back(std::uint8_t(i * 29));
  return c;
}

// tRNS for grey (one sample) or RGB (three), 16-bit big-endian each.
inline Chunk ColourKey(std::initializer_list<std::uint16_t> samples) {
  Chunk c{"tRNS", {}};
  for (auto v : samples) {
    c.data.push_back(std::uint8_t(v >> 8));
    c.data.push_back(std::uint8_t(v));
  }
  return c;
}

// ---- mutations ------------------------------------------------------------------------------

struct Span {
  std::size_t at;  // chunk start (length field)
  std::uint32_t len;
};

inline std::vector<Span> ChunksOf(const std::vector<std::uint8_t>& b) {
  std::vector<Span> out;
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t len = GetBE32(b.data() + at);
    if (len > b.size() - at - 12) break;
    out.push_back({at, len});
    at += 12 + std::size_t(len);
  }
  return out;
}

inline void FixCRCs(std::vector<std::uint8_t>& b) {
  for (const auto& c : ChunksOf(b)) {
    const auto crc = std::uint32_t(crc32(0, b.data() + c.at + 4, unsigned(c.len + 4)));
    for (int i = 0; i < 4; ++i) b[c.at + 8 + c.len + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
  }
}

// The zlib stream of all IDAT chunks, joined.
inline std::vector<std::uint8_t> IDATStream(const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> z;
  for (const auto& c : ChunksOf(b)) {
    if (std::memcmp(b.data() + c.at + 4, "IDAT", 4) == 0) z.insert(z.end(), b.begin() + std::ptrdiff_t(c.at + 8), b.begin() + std::ptrdiff_t(c.at + 8 + c.len));
  }
  return z;
}

inline std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& z) {
  z_stream s{};
  inflateInit(&s);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  for (int rc = Z_OK; rc == Z_OK;) {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    if (rc == Z_BUF_ERROR || (s.avail_out != 0 && rc == Z_OK && s.avail_in == 0)) break;
  }
  inflateEnd(&s);
  return out;
}

// Replaces the IDAT run with one chunk carrying `stream`, keeping every other chunk.
inline std::vector<std::uint8_t> WithStream(const std::vector<std::uint8_t>& b, const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> out(b.begin(), b.begin() + 8);
  bool placed = false;
  for (const auto& c : ChunksOf(b)) {
    const bool idat = std::memcmp(b.data() + c.at + 4, "IDAT", 4) == 0;
    if (idat && placed) continue;
    if (idat) {
      PutChunk(out, "IDAT", stream);
      placed = true;
      continue;
    }
    out.insert(out.end(), b.begin() + std::ptrdiff_t(c.at), b.begin() + std::ptrdiff_t(c.at + 12 + c.len));
  }
  return out;
}

// One structure-aware change, picked by rng: most keep every CRC right.
inline std::vector<std::uint8_t> Mutate(std::vector<std::uint8_t> b, std::mt19937& rng) {
  auto chunks = ChunksOf(b);
  if (chunks.empty()) return b;
  const Span c = chunks[rng() % chunks.size()];
  auto byteAt = [&](std::size_t lo, std::size_t n) { return lo + (n ? rng() % n : 0); };
  switch (rng() % 14) {
    case 0:  // cut the file anywhere
      b.resize(rng() % (b.size() + 1));
      return b;
    case 1:  // flip a byte, CRC left stale
      if (!b.empty()) b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
      return b;
    case 2:  // flip a byte of a chunk's data or type, CRC fixed
      if (c.len) b[byteAt(c.at + 8, c.len)] ^= std::uint8_t(1u << (rng() % 8));
      else b[c.at + 4 + rng() % 4] ^= 0x20;
      break;
    case 3:  // set a header field (IHDR's depth, colour type, methods) or a chunk byte to an edge value
      b[byteAt(c.at + 8, c.len)] = std::uint8_t(std::array<int, 6>{0, 1, 2, 16, 255, 7}[rng() % 6]);
      break;
    case 4:  // drop a chunk
      b.erase(b.begin() + std::ptrdiff_t(c.at), b.begin() + std::ptrdiff_t(c.at + 12 + c.len));
      break;
    case 5:  // repeat a chunk
      b.insert(b.begin() + std::ptrdiff_t(c.at + 12 + c.len), b.begin() + std::ptrdiff_t(c.at),
               b.begin() + std::ptrdiff_t(c.at + 12 + c.len));
      break;
    case 6: {  // move a chunk one place later
      auto it = std::find_if(chunks.begin(), chunks.end(), [&](const Span& s) { return s.at == c.at; });
      if (it + 1 == chunks.end()) break;
      std::vector<std::uint8_t> mine(b.begin() + std::ptrdiff_t(c.at), b.begin() + std::ptrdiff_t(c.at + 12 + c.len));
      b.erase(b.begin() + std::ptrdiff_t(c.at), b.begin() + std::ptrdiff_t(c.at + 12 + c.len));
      b.insert(b.begin() + std::ptrdiff_t(c.at + 12 + it[1].len), mine.begin(), mine.end());
      break;
    }
    case 7: {  // pixel data one shorter, longer, or with extra bytes after the zlib stream
      auto raw = Inflate(IDATStream(b));
      const int k = int(rng() % 3);
      if (k == 0 && !raw.empty()) raw.pop_back();
      if (k == 1) raw.insert(raw.end(), 1 + rng() % 40, 0);
      auto z = Deflate(raw, 15, 6);
      if (k == 2) z.insert(z.end(), 1 + rng() % 8, std::uint8_t(rng()));
      return WithStream(b, z);
    }
    case 8: {  // a scanline's filter byte, or a pixel byte, changed inside a valid stream
      auto raw = Inflate(IDATStream(b));
      if (raw.empty()) break;
      raw[rng() % raw.size()] = std::uint8_t(rng() % 3 ? rng() % 7 : rng());
      return WithStream(b, Deflate(raw, 15, 6));
    }
    case 9: {  // the same data behind another zlib window or in many small IDAT chunks
      auto raw = Inflate(IDATStream(b));
      auto z = Deflate(raw, 8 + int(rng() % 8), int(rng() % 10));
      if (rng() % 2) return WithStream(b, z);
      std::vector<std::uint8_t> out = WithStream(b, {});
      auto pos = ChunksOf(out);
      for (const auto& s : pos) {
        if (std::memcmp(out.data() + s.at + 4, "IDAT", 4) != 0) continue;
        std::vector<std::uint8_t> run;
        const std::size_t step = 1 + rng() % 64;
        for (std::size_t at = 0; at < z.size(); at += step) {
          PutChunk(run, "IDAT", std::vector<std::uint8_t>(z.begin() + std::ptrdiff_t(at), z.begin() + std::ptrdiff_t(std::min(z.size(), at + step))));
          if (rng() % 8 == 0) PutChunk(run, "IDAT", {});
        }
        out.erase(out.begin() + std::ptrdiff_t(s.at), out.begin() + std::ptrdiff_t(s.at + 12));
        out.insert(out.begin() + std::ptrdiff_t(s.at), run.begin(), run.end());
        break;
      }
      return out;
    }
    case 10: {  // a chunk inserted after this one
      static const char* kTypes[] = {"tEXt", "IDAT", "PLTE", "tRNS", "gAMA", "prVt", "IEND", "IHDR", "zzZz", "pHYs"};
      const char* type = kTypes[rng() % 10];
      std::vector<std::uint8_t> data(rng() % 12);
      for (auto& d : data) d = std::uint8_t(rng() % 3 ? 'a' + rng() % 26 : rng());
      std::vector<std::uint8_t> chunk;
      PutChunk(chunk, type, data);
      b.insert(b.begin() + std::ptrdiff_t(c.at + 12 + c.len), chunk.begin(), chunk.end());
      return b;
    }
    case 11:  // bytes after IEND
      b.insert(b.end(), 1 + rng() % 16, std::uint8_t(rng()));
      return b;
    case 12:  // a chunk length changed
      b[c.at + 3] = std::uint8_t(b[c.at + 3] + 1 + rng() % 3);
      break;
    default: {  // IHDR's size changed
      if (b.size() < 24) break;
      const std::size_t field = 16 + 4 * (rng() % 2);
      std::uint32_t v = GetBE32(b.data() + field);
      v = rng() % 2 ? v + 1 + rng() % 3 : (v > 1 ? v - 1 : 2);
      for (int i = 0; i < 4; ++i) b[field + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
      break;
    }
  }
  FixCRCs(b);
  return b;
}

}  // namespace ovelis::sync::pngtest
