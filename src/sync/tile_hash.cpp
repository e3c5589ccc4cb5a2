#include "sync/tile_hash.h"

#include <array>
#include <atomic>
#include <cstring>

#include "sync/work_pool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OVELIS_HASH_AVX512 1
#endif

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


#ifdef OVELIS_HASH_AVX512
// GCC 12's shift intrinsics pass an "undefined" vector it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define OVELIS_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq")))

// Up to 8 full-width tiles side by side, starting at base (row 0 of their band).
struct VecGroup {
  const std::uint8_t* base = nullptr;
  int count = 0;
  std::uint64_t* out = nullptr;  // count hashes, one per tile
};

constexpr int kVecSpan = kMaxGroup * kFullRowBytes;

std::uint8_t* VecScratch() {
  alignas(64) static thread_local std::uint8_t scratch[8 * kVecSpan];
  return scratch;
}

// The 64-bit multiply has a long latency, so V vectors of 8 chains each advance together; eight
// bytes of every tile come in with one gather and are fed one at a time through a byte shuffle.
template <int V>
OVELIS_AVX512 void HashVecGroups(const VecGroup* g, std::size_t stride, int nrows, bool opaque) {
  std::uint8_t* scratch = VecScratch();
  static_assert(kPrime == (std::uint64_t(1) << 40) + 435);
  const __m512i low = _mm512_set1_epi64(435);
  const __m512i idx = _mm512_set_epi64(7 * kFullRowBytes, 6 * kFullRowBytes, 5 * kFullRowBytes, 4 * kFullRowBytes,
                                       3 * kFullRowBytes, 2 * kFullRowBytes, kFullRowBytes, 0);
  __m512i pick[8];
  for (int j = 0; j < 8; ++j) {
    alignas(64) std::int8_t m[64];
    for (int b = 0; b < 64; ++b) m[b] = (b % 8 == 0) ? std::int8_t((b % 16) + j) : std::int8_t(-128);
    pick[j] = _mm512_load_si512(m);
  }
  __m512i h[V];
  __mmask8 lanes[V];
  for (int v = 0; v < V; ++v) {
    h[v] = _mm512_set1_epi64(std::int64_t(kOffset));
    lanes[v] = __mmask8((1u << g[v].count) - 1u);
  }
  const std::uint8_t* src[V];
  for (int y = 0; y < nrows; ++y) {
    for (int v = 0; v < V; ++v) {
      src[v] = g[v].base + stride * std::size_t(y);
      const int bytes = g[v].count * kFullRowBytes;
      if (!opaque && !SpanOpaque(src[v], bytes)) {
        std::uint8_t* dst = scratch + std::size_t(v) * kVecSpan;
        Premultiply(src[v], dst, bytes);
        src[v] = dst;
      }
    }
    for (int i = 0; i < kFullRowBytes; i += 8) {
      __m512i d[V];
      for (int v = 0; v < V; ++v) {
        d[v] = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), lanes[v], idx, src[v] + i, 1);
      }
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        for (int v = 0; v < V; ++v) {
          const __m512i x = _mm512_xor_si512(h[v], _mm512_shuffle_epi8(d[v], pick[j]));
          // x * prime with prime = 2^40 + 435, from 32-bit multiplies: shorter latency than the
          // 64-bit multiply, which this kernel would otherwise wait on.
          const __m512i lo = _mm512_mul_epu32(x, low);
          const __m512i hi = _mm512_slli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(x, 32), low), 32);
          h[v] = _mm512_add_epi64(_mm512_add_epi64(lo, _mm512_slli_epi64(x, 40)), hi);
        }
      }
    }
  }
  for (int v = 0; v < V; ++v) {
    alignas(64) std::uint64_t lane[8];
    _mm512_store_si512(lane, h[v]);
    for (int k = 0; k < g[v].count; ++k) g[v].out[k] = lane[k];
  }
}

void RunVecGroups(const VecGroup* g, int n, std::size_t stride, int nrows, bool opaque) {
  while (n > 0) {
    const int take = std::min(n, 8);
    switch (take) {
      case 1: HashVecGroups<1>(g, stride, nrows, opaque); break;
      case 2: HashVecGroups<2>(g, stride, nrows, opaque); break;
      case 3: HashVecGroups<3>(g, stride, nrows, opaque); break;
      case 4: HashVecGroups<4>(g, stride, nrows, opaque); break;
      case 5: HashVecGroups<5>(g, stride, nrows, opaque); break;
      case 6: HashVecGroups<6>(g, stride, nrows, opaque); break;
      case 7: HashVecGroups<7>(g, stride, nrows, opaque); break;
      default: HashVecGroups<8>(g, stride, nrows, opaque); break;
    }
    g += take;
    n -= take;
  }
}

// The full-width tiles of bands [b0, b1), in chunks of up to 8 groups that run in parallel when
// asked. Only bands of one height share a chunk.
void HashFullTilesVector(const RgbaView& img, int b0, int b1, bool opaque, std::uint64_t* out, bool parallel) {
  const int cols = CeilDiv(img.Width, kTileSize), fullCols = img.Width / kTileSize;
  if (fullCols == 0) return;
  const int fullBands = img.Height / kTileSize;
  struct Chunk {
    std::size_t at;  // first group
    int n;
    int nrows;
  };
  std::vector<VecGroup> groups;
  std::vector<Chunk> chunks;
  const int workers = parallel ? int(detail::HelperThreadCount()) + 1 : 1;
  auto addBands = [&](int from, int to, int nrows) {
    if (from >= to) return;
    const std::size_t first = groups.size();
    for (int b = from; b < to; ++b) {
      for (int c = 0; c < fullCols; c += kMaxGroup) {
        groups.push_back({img.Row(b * kTileSize) + std::size_t(c) * kFullRowBytes, std::min(kMaxGroup, fullCols - c),
                          out + std::size_t(b) * std::size_t(cols) + std::size_t(c)});
      }
    }
    const int n = int(groups.size() - first);
    const int per = std::clamp(CeilDiv(n, workers), 1, 8);
    for (int i = 0; i < n; i += per) chunks.push_back({first + std::size_t(i), std::min(per, n - i), nrows});
  };
  addBands(b0, std::min(b1, fullBands), kTileSize);
  if (b1 > fullBands && b0 <= fullBands && img.Height % kTileSize) {
    addBands(fullBands, fullBands + 1, img.Height % kTileSize);
  }
  auto run = [&](std::size_t i) { RunVecGroups(groups.data() + chunks[i].at, chunks[i].n, img.Stride, chunks[i].nrows, opaque); };
  if (parallel && chunks.size() > 1) {
    detail::ParallelFor(chunks.size(), run);
  } else {
    for (std::size_t i = 0; i < chunks.size(); ++i) run(i);
  }
}

bool VectorHashUsable() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512dq");
  return ok;
}
#pragma GCC diagnostic pop
#else
bool VectorHashUsable() { return false; }
#endif

std::atomic<bool> portableOnly{false};

bool UseVectorHash() { return VectorHashUsable() && !portableOnly.load(std::memory_order_relaxed); }

// One unit of work: up to 8 tiles of the same shape.
struct Unit {
  bool row = true;  // side by side in one band (full width), else down the narrow last column
  int first = 0;    // first tile index
  int count = 0;
};

}  // namespace

namespace detail {
void ForcePortableHash(bool on) { portableOnly.store(on, std::memory_order_relaxed); }
bool VectorHashActive() { return UseVectorHash(); }
}  // namespace detail

std::vector<std::uint64_t> HashTiles(const RgbaView& img, bool opaque) {
  if (!img.Pix || img.Width <= 0 || img.Height <= 0) return {};
  const int w = img.Width, h = img.Height;
  const int cols = CeilDiv(w, kTileSize), rows = CeilDiv(h, kTileSize);
  const int fullCols = w / kTileSize;
  const int edgeW = w % kTileSize;
  std::vector<std::uint64_t> out(std::size_t(cols) * std::size_t(rows));

  // Below about a megapixel the hand-off to other threads costs more than it saves.
  const bool parallel = std::uint64_t(w) * std::uint64_t(h) >= (std::uint64_t(1) << 20);
  const bool vec = UseVectorHash();
  if (vec) {
#ifdef OVELIS_HASH_AVX512
    HashFullTilesVector(img, 0, rows, opaque, out.data(), parallel);
#endif
  }
  std::vector<Unit> units;
  for (int r = 0; r < rows && !vec; ++r) {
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

  if (!parallel || units.size() < 2) {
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
  if (UseVectorHash()) {
#ifdef OVELIS_HASH_AVX512
    HashFullTilesVector(img, band, band + 1, opaque, out, false);
#endif
  } else {
    for (int c = 0; c < fullCols; c += kMaxGroup) {
      RunRowGroup(std::min(kMaxGroup, fullCols - c), img.Row(y0) + std::size_t(c) * kFullRowBytes, img.Stride,
                  nrows, opaque, row + c);
    }
  }
  if (w % kTileSize) {
    const std::uint8_t* base = img.Row(y0) + std::size_t(fullCols) * kFullRowBytes;
    RunPtrGroup(1, &base, img.Stride, (w % kTileSize) * 4, nrows, opaque, row + fullCols);
  }
}

}  // namespace ovelis::sync
