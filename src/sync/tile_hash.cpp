#include "sync/tile_hash.h"

#include <array>
#include <cstring>

#include "sync/work_pool.h"

namespace ovelis::sync {
namespace {

constexpr std::uint64_t kOffset = 14695981039346656037ull;
constexpr std::uint64_t kPrime = 1099511628211ull;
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

// K independent FNV chains advanced together: a single chain waits on its multiply every byte,
// K of them keep the multiplier busy. The tiles sit `kStride` bytes apart from p.
template <int K, int kStride>
inline void FeedFixed(const std::uint8_t* p, std::uint64_t* hh) {
  std::uint64_t h[K];
  for (int k = 0; k < K; ++k) h[k] = hh[k];
  for (int i = 0; i < kFullRowBytes; ++i) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) h[k] = (h[k] ^ p[k * kStride + i]) * kPrime;
  }
  for (int k = 0; k < K; ++k) hh[k] = h[k];
}

template <int K>
inline void FeedPtrs(const std::uint8_t* const* p, int n, std::uint64_t* hh) {
  std::uint64_t h[K];
  for (int k = 0; k < K; ++k) h[k] = hh[k];
  for (int i = 0; i < n; ++i) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) h[k] = (h[k] ^ p[k][i]) * kPrime;
  }
  for (int k = 0; k < K; ++k) hh[k] = h[k];
}

// K full-width tiles side by side in one band.
template <int K>
void HashRowGroup(const std::uint8_t* base, std::size_t stride, int nrows, bool opaque, std::uint64_t* out) {
  std::uint64_t h[K];
  for (int k = 0; k < K; ++k) h[k] = kOffset;
  alignas(64) std::uint8_t scratch[K * kFullRowBytes];
  for (int y = 0; y < nrows; ++y) {
    const std::uint8_t* row = base + stride * std::size_t(y);
    if (!opaque && !SpanOpaque(row, K * kFullRowBytes)) {
      Premultiply(row, scratch, K * kFullRowBytes);
      row = scratch;
    }
    FeedFixed<K, kFullRowBytes>(row, h);
  }
  for (int k = 0; k < K; ++k) out[k] = h[k];
}

// K tiles of one shape at arbitrary places (the narrow right-hand column).
template <int K>
void HashPtrGroup(const std::uint8_t* const* bases, std::size_t stride, int rowBytes, int nrows, bool opaque,
                  std::uint64_t* out) {
  std::uint64_t h[K];
  for (int k = 0; k < K; ++k) h[k] = kOffset;
  alignas(64) std::uint8_t scratch[K * kFullRowBytes];
  const std::uint8_t* rows[K];
  for (int y = 0; y < nrows; ++y) {
    for (int k = 0; k < K; ++k) {
      rows[k] = bases[k] + stride * std::size_t(y);
      if (!opaque && !SpanOpaque(rows[k], rowBytes)) {
        Premultiply(rows[k], scratch + k * kFullRowBytes, rowBytes);
        rows[k] = scratch + k * kFullRowBytes;
      }
    }
    FeedPtrs<K>(rows, rowBytes, h);
  }
  for (int k = 0; k < K; ++k) out[k] = h[k];
}


void RunRowGroup(int k, const std::uint8_t* base, std::size_t stride, int nrows, bool opaque, std::uint64_t* out) {
  switch (k) {
    case 1: return HashRowGroup<1>(base, stride, nrows, opaque, out);
    case 2: return HashRowGroup<2>(base, stride, nrows, opaque, out);
    case 3: return HashRowGroup<3>(base, stride, nrows, opaque, out);
    case 4: return HashRowGroup<4>(base, stride, nrows, opaque, out);
    case 5: return HashRowGroup<5>(base, stride, nrows, opaque, out);
    case 6: return HashRowGroup<6>(base, stride, nrows, opaque, out);
    case 7: return HashRowGroup<7>(base, stride, nrows, opaque, out);
    default: return HashRowGroup<8>(base, stride, nrows, opaque, out);
  }
}

void RunPtrGroup(int k, const std::uint8_t* const* bases, std::size_t stride, int rowBytes, int nrows, bool opaque,
                 std::uint64_t* out) {
  switch (k) {
    case 1: return HashPtrGroup<1>(bases, stride, rowBytes, nrows, opaque, out);
    case 2: return HashPtrGroup<2>(bases, stride, rowBytes, nrows, opaque, out);
    case 3: return HashPtrGroup<3>(bases, stride, rowBytes, nrows, opaque, out);
    case 4: return HashPtrGroup<4>(bases, stride, rowBytes, nrows, opaque, out);
    case 5: return HashPtrGroup<5>(bases, stride, rowBytes, nrows, opaque, out);
    case 6: return HashPtrGroup<6>(bases, stride, rowBytes, nrows, opaque, out);
    case 7: return HashPtrGroup<7>(bases, stride, rowBytes, nrows, opaque, out);
    default: return HashPtrGroup<8>(bases, stride, rowBytes, nrows, opaque, out);
  }
}

// One unit of work: up to 8 tiles of the same shape.
struct Unit {
  bool row = true;  // side by side in one band (full width), else down the narrow last column
  int first = 0;    // first tile index
  int count = 0;
};

}  // namespace

std::vector<std::uint64_t> HashTiles(const RgbaView& img, bool opaque) {
  if (!img.Pix || img.Width <= 0 || img.Height <= 0) return {};
  const int w = img.Width, h = img.Height;
  const int cols = CeilDiv(w, kTileSize), rows = CeilDiv(h, kTileSize);
  const int fullCols = w / kTileSize;
  const int edgeW = w % kTileSize;
  std::vector<std::uint64_t> out(std::size_t(cols) * std::size_t(rows));

  std::vector<Unit> units;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < fullCols; c += kMaxGroup) {
      units.push_back({true, r * cols + c, std::min(kMaxGroup, fullCols - c)});
    }
  }
  if (edgeW > 0) {
    // The narrow column: the full-height tiles go in groups, the bottom corner on its own since it
    // is shorter.
    const int fullRows = h / kTileSize;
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
    if (un.row) {
      RunRowGroup(un.count, img.Row(y0) + std::size_t(col) * kFullRowBytes, img.Stride, nrows, opaque,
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
    detail::ParallelFor(units.size(), run);
  }
  return out;
}

void HashBand(const RgbaView& img, int band, bool opaque, std::uint64_t* out) {
  const int w = img.Width, h = img.Height;
  const int cols = CeilDiv(w, kTileSize);
  const int fullCols = w / kTileSize;
  const int y0 = band * kTileSize;
  const int nrows = std::min(h, y0 + kTileSize) - y0;
  if (nrows <= 0) return;
  std::uint64_t* row = out + std::size_t(band) * std::size_t(cols);
  for (int c = 0; c < fullCols; c += kMaxGroup) {
    RunRowGroup(std::min(kMaxGroup, fullCols - c), img.Row(y0) + std::size_t(c) * kFullRowBytes, img.Stride, nrows,
                opaque, row + c);
  }
  if (w % kTileSize) {
    const std::uint8_t* base = img.Row(y0) + std::size_t(fullCols) * kFullRowBytes;
    RunPtrGroup(1, &base, img.Stride, (w % kTileSize) * 4, nrows, opaque, row + fullCols);
  }
}

}  // namespace ovelis::sync
