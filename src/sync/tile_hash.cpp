#include "sync/tile_hash.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/parallel.h"

namespace ovelis::sync {
namespace {

constexpr int kFullRowBytes = kTileSize * 4;
constexpr int kMaxGroup = 8;

using Lut = std::array<std::array<std::uint8_t, 256>, 256>;  // [alpha][channel]

const Lut& PremulLut() {
  static const Lut lut = [] {
    Lut t{};
    for (int a = 0; a < 256; ++a)
      for (int c = 0; c < 256; ++c) t[a][c] = PremultipliedHigh(std::uint8_t(c), std::uint8_t(a));
    return t;
  }();
  return lut;
}

bool SpanOpaque(const std::uint8_t* p, int bytes) {
  // Alpha is byte 3 of each pixel: test two pixels per 64-bit word.
  constexpr std::uint64_t kMask = 0xff000000ff000000ull;
  std::uint64_t acc = kMask;
  int i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    acc &= v;
  }
  bool ok = (acc & kMask) == kMask;
  for (; i < bytes; i += 4) ok &= p[i + 3] == 0xff;
  return ok;
}

void Premultiply(const std::uint8_t* src, std::uint8_t* dst, int bytes) {
  const Lut& lut = PremulLut();
  for (int i = 0; i < bytes; i += 4) {
    const std::uint8_t a = src[i + 3];
    const auto& t = lut[a];
    dst[i] = t[src[i]];
    dst[i + 1] = t[src[i + 1]];
    dst[i + 2] = t[src[i + 2]];
    dst[i + 3] = a;
  }
}

// The hash (tile_hash.h): xxHash64's round, lanes, merge and final mix over 8-byte words. Four
// lanes per tile keep the multipliers busy; a word costs one round where FNV-1a paid a dependent
// multiply per byte.
constexpr std::uint64_t kP1 = 11400714785074694791ull, kP2 = 14029467366897019727ull,
                        kP3 = 1609587929392839161ull, kP4 = 9650029242287828579ull;

inline std::uint64_t Rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t Round(std::uint64_t v, std::uint64_t w) { return Rotl(v + w * kP2, 31) * kP1; }
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct TileState {
  std::uint64_t v[4] = {kP1 + kP2, kP2, 0, 0 - kP1};

  // One row of the tile: word j goes to lane j mod 4; a last half word is zero-extended.
  void Row(const std::uint8_t* p, int bytes) {
    const int words = bytes / 8;
    int j = 0;
    for (; j + 4 <= words; j += 4) {
      v[0] = Round(v[0], Load64(p + 8 * j));
      v[1] = Round(v[1], Load64(p + 8 * j + 8));
      v[2] = Round(v[2], Load64(p + 8 * j + 16));
      v[3] = Round(v[3], Load64(p + 8 * j + 24));
    }
    for (; j < words; ++j) v[j % 4] = Round(v[j % 4], Load64(p + 8 * j));
    if (bytes % 8) {
      std::uint32_t half;
      std::memcpy(&half, p + 8 * j, 4);
      v[j % 4] = Round(v[j % 4], half);
    }
  }

  std::uint64_t Finish(std::uint64_t totalBytes) const {
    std::uint64_t h = Rotl(v[0], 1) + Rotl(v[1], 7) + Rotl(v[2], 12) + Rotl(v[3], 18);
    for (std::uint64_t lane : v) h = (h ^ Round(0, lane)) * kP1 + kP4;
    h += totalBytes;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }
};

// One row of one tile, premultiplied first when it has a translucent pixel (unless `opaque`
// promises none); answers whether it had one.
inline bool FeedRow(TileState& s, const std::uint8_t* row, int bytes, bool opaque, std::uint8_t* scratch) {
  if (opaque || SpanOpaque(row, bytes)) {
    s.Row(row, bytes);
    return false;
  }
  Premultiply(row, scratch, bytes);
  s.Row(scratch, bytes);
  return true;
}

// Hashes n full-width tiles side by side from base (row 0 of their band), row by row across all of
// them, so the band is read in address order.
bool HashFullRun(const std::uint8_t* base, int n, std::size_t stride, int nrows, bool opaque, std::uint64_t* out) {
  constexpr int kChunk = 32;
  alignas(64) std::uint8_t scratch[kFullRowBytes];
  bool translucent = false;
  for (int t0 = 0; t0 < n; t0 += kChunk) {
    const int k = std::min(kChunk, n - t0);
    TileState st[kChunk];
    for (int y = 0; y < nrows; ++y) {
      const std::uint8_t* row = base + stride * std::size_t(y) + std::size_t(t0) * kFullRowBytes;
      for (int t = 0; t < k; ++t) translucent |= FeedRow(st[t], row + std::size_t(t) * kFullRowBytes, kFullRowBytes, opaque, scratch);
    }
    for (int t = 0; t < k; ++t) out[t0 + t] = st[t].Finish(std::uint64_t(kFullRowBytes) * std::uint64_t(nrows));
  }
  return translucent;
}

// k tiles of one shape at arbitrary places (the narrow right-hand column).
bool RunPtrGroup(int k, const std::uint8_t* const* bases, std::size_t stride, int rowBytes, int nrows, bool opaque,
                 std::uint64_t* out) {
  alignas(64) std::uint8_t scratch[kFullRowBytes];
  bool translucent = false;
  for (int t = 0; t < k; ++t) {
    TileState st;
    for (int y = 0; y < nrows; ++y) translucent |= FeedRow(st, bases[t] + stride * std::size_t(y), rowBytes, opaque, scratch);
    out[t] = st.Finish(std::uint64_t(rowBytes) * std::uint64_t(nrows));
  }
  return translucent;
}

// Hashing two bands in one unit gains nothing with this kernel.
bool PairBands(int) { return false; }

void HashBandPair(const RgbaView& img, int b, bool opaque, std::uint64_t* out) {
  const int cols = CeilDiv(img.Width, kTileSize), fullCols = img.Width / kTileSize;
  std::uint64_t* row0 = out + std::size_t(b) * std::size_t(cols);
  HashFullRun(img.Row(b * kTileSize), fullCols, img.Stride, kTileSize, opaque, row0);
  HashFullRun(img.Row((b + 1) * kTileSize), fullCols, img.Stride, kTileSize, opaque, row0 + cols);
}

// One unit of work: up to 8 tiles of the same shape.
struct Unit {
  bool row = true;  // side by side in one band (full width), else down the narrow last column
  int first = 0;    // first tile index
  int count = 0;
  bool pair = false;  // the full-width tiles of this band and the next (HashBandPair)
};

}  // namespace

std::vector<std::uint64_t> HashTiles(const RgbaView& img, bool opaque, const asio::any_io_executor& pool) {
  if (!img.Pix || img.Width <= 0 || img.Height <= 0) return {};
  const int w = img.Width, h = img.Height;
  const int cols = CeilDiv(w, kTileSize), rows = CeilDiv(h, kTileSize);
  const int fullCols = w / kTileSize;
  const int edgeW = w % kTileSize;
  std::vector<std::uint64_t> out(std::size_t(cols) * std::size_t(rows));

  std::vector<Unit> units;
  const int fullRows = h / kTileSize;
  const bool pairs = PairBands(fullCols);
  for (int r = 0; r < rows && fullCols > 0; ++r) {
    if (pairs && r + 1 < fullRows) {
      units.push_back({true, r * cols, fullCols, true});
      ++r;
      continue;
    }
    units.push_back({true, r * cols, fullCols});
  }
  if (edgeW > 0) {
    // The narrow column: the full-height tiles go in groups, the bottom corner on its own since it
    // is shorter.
    for (int r = 0; r < fullRows; r += kMaxGroup) {
      units.push_back({false, r * cols + cols - 1, std::min(kMaxGroup, fullRows - r)});
    }
    if (h % kTileSize) units.push_back({false, (rows - 1) * cols + cols - 1, 1});
  }

  auto run = [&](std::size_t u) {
    const Unit& un = units[u];
    const int col = un.first % cols, row = un.first / cols;
    const int y0 = row * kTileSize;
    const int nrows = std::min(h, y0 + kTileSize) - y0;
    if (un.pair) {
      HashBandPair(img, row, opaque, out.data());
      return;
    }
    if (un.row) {
      HashFullRun(img.Row(y0) + std::size_t(col) * kFullRowBytes, un.count, img.Stride, nrows, opaque,
                  out.data() + un.first);
      return;
    }
    const std::uint8_t* bases[kMaxGroup];
    std::uint64_t hs[kMaxGroup];
    for (int k = 0; k < un.count; ++k) bases[k] = img.Row(y0 + k * kTileSize) + std::size_t(col) * kFullRowBytes;
    RunPtrGroup(un.count, bases, img.Stride, edgeW * 4, nrows, opaque, hs);
    for (int k = 0; k < un.count; ++k) out[std::size_t(un.first) + std::size_t(k) * std::size_t(cols)] = hs[k];
  };

  // Below about a megapixel the hand-off to other threads costs more than it saves.
  if (std::uint64_t(w) * std::uint64_t(h) < (std::uint64_t(1) << 20)) {
    for (std::size_t u = 0; u < units.size(); ++u) run(u);
  } else {
    base::ParallelFor(pool, units.size(), run);
  }
  return out;
}

bool HashBand(const RgbaView& img, int band, bool opaque, std::uint64_t* out) {
  const int w = img.Width, h = img.Height;
  const int cols = CeilDiv(w, kTileSize);
  const int fullCols = w / kTileSize;
  const int y0 = band * kTileSize;
  const int nrows = std::min(h, y0 + kTileSize) - y0;
  if (nrows <= 0) return false;
  std::uint64_t* row = out + std::size_t(band) * std::size_t(cols);
  bool translucent = HashFullRun(img.Row(y0), fullCols, img.Stride, nrows, opaque, row);
  if (w % kTileSize) {
    const std::uint8_t* base = img.Row(y0) + std::size_t(fullCols) * kFullRowBytes;
    translucent |= RunPtrGroup(1, &base, img.Stride, (w % kTileSize) * 4, nrows, opaque, row + fullCols);
  }
  return translucent;
}

}  // namespace ovelis::sync
