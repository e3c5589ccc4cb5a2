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
// K of them keep the multiplier busy. The tiles sit side by side from p. With kCheck, also tells
// whether every alpha byte fed was 255; the check rides along with the multiplies, which bound the
// loop, instead of costing a pass of its own.
template <int K, bool kCheck>
inline bool FeedFixed(const std::uint8_t* p, std::uint64_t* hh) {
  std::uint64_t h[K];
  for (int k = 0; k < K; ++k) h[k] = hh[k];
  unsigned alpha = 0xff;
  for (int i = 0; i < kFullRowBytes; i += 4) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) h[k] = (h[k] ^ p[k * kFullRowBytes + i + c]) * kPrime;
    }
    if constexpr (kCheck) {
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) alpha &= p[k * kFullRowBytes + i + 3];
    }
  }
  for (int k = 0; k < K; ++k) hh[k] = h[k];
  return alpha == 0xff;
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

// The group hashers below answer whether they met a translucent pixel (only looked for when not
// told the image is opaque).

// K full-width tiles side by side in one band.
template <int K>
bool HashRowGroup(const std::uint8_t* base, std::size_t stride, int nrows, bool opaque, std::uint64_t* out) {
  bool translucent = false;
  std::uint64_t h[K];
  for (int k = 0; k < K; ++k) h[k] = kOffset;
  alignas(64) std::uint8_t scratch[K * kFullRowBytes];
  for (int y = 0; y < nrows; ++y) {
    const std::uint8_t* row = base + stride * std::size_t(y);
    if (opaque) {
      FeedFixed<K, false>(row, h);
      continue;
    }
    // Most rows of real artwork are opaque: hash as they are, and only when a translucent pixel
    // turns up, go back to the row's start and hash its premultiplied values instead.
    std::uint64_t before[K];
    for (int k = 0; k < K; ++k) before[k] = h[k];
    if (FeedFixed<K, true>(row, h)) continue;
    translucent = true;
    for (int k = 0; k < K; ++k) h[k] = before[k];
    Premultiply(row, scratch, K * kFullRowBytes);
    FeedFixed<K, false>(scratch, h);
  }
  for (int k = 0; k < K; ++k) out[k] = h[k];
  return translucent;
}

// K tiles of one shape at arbitrary places (the narrow right-hand column).
template <int K>
bool HashPtrGroup(const std::uint8_t* const* bases, std::size_t stride, int rowBytes, int nrows, bool opaque,
                  std::uint64_t* out) {
  bool translucent = false;
  std::uint64_t h[K];
  for (int k = 0; k < K; ++k) h[k] = kOffset;
  alignas(64) std::uint8_t scratch[K * kFullRowBytes];
  const std::uint8_t* rows[K];
  for (int y = 0; y < nrows; ++y) {
    for (int k = 0; k < K; ++k) {
      rows[k] = bases[k] + stride * std::size_t(y);
      if (!opaque && !SpanOpaque(rows[k], rowBytes)) {
        translucent = true;
        Premultiply(rows[k], scratch + k * kFullRowBytes, rowBytes);
        rows[k] = scratch + k * kFullRowBytes;
      }
    }
    FeedPtrs<K>(rows, rowBytes, h);
  }
  for (int k = 0; k < K; ++k) out[k] = h[k];
  return translucent;
}


bool RunRowGroup(int k, const std::uint8_t* base, std::size_t stride, int nrows, bool opaque, std::uint64_t* out) {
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

bool RunPtrGroup(int k, const std::uint8_t* const* bases, std::size_t stride, int rowBytes, int nrows, bool opaque,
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
// On CPUs with AVX-512 a band's tiles beyond the first eight are hashed in vector lanes while the
// first eight run in the scalar chains: the scalar multiplies and the vector unit use different
// ports, so both proceed at once. The vector multiply is built from 32-bit multiplies (the prime
// is 2^40 + 435), whose latency is shorter than the 64-bit one's.
#pragma GCC diagnostic push
#if !defined(__clang__)
// GCC 12's shift intrinsics pass an "undefined" vector it then warns about.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define OVELIS_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq")))

constexpr int kScalarTiles = 8;
constexpr int kMixedSpan = (kScalarTiles + 16) * kFullRowBytes;
static_assert(kPrime == (std::uint64_t(1) << 40) + 435);

struct MixedConsts {
  __m512i low, alphaMask, pick[8];
};

OVELIS_AVX512 MixedConsts MakeMixedConsts() {
  MixedConsts c;
  c.low = _mm512_set1_epi64(435);
  c.alphaMask = _mm512_set1_epi64(std::int64_t(0xff000000ff000000ull));
  for (int j = 0; j < 8; ++j) {
    alignas(64) std::int8_t m[64];
    // Byte j of each 64-bit lane into that lane's low byte, the rest zero.
    for (int b = 0; b < 64; ++b) m[b] = (b % 8 == 0) ? std::int8_t((b % 16) + j) : std::int8_t(-128);
    c.pick[j] = _mm512_load_si512(m);
  }
  return c;
}

// One pixel row of every tile: the scalar tiles side by side from p, lane l of vector v at
// p + idx[v][l]. With kCheck, also whether every alpha byte was 255.
template <int V, bool kCheck>
OVELIS_AVX512 __attribute__((always_inline)) inline bool MixedRow(const std::uint8_t* p, std::uint64_t* h, __m512i* hv,
                                                                   const __m512i* idx, const __mmask8* lanes,
                                                                   const MixedConsts& c) {
  unsigned alpha = 0xff;
  __m512i valpha[V];
  for (int v = 0; v < V; ++v) valpha[v] = c.alphaMask;
  for (int i = 0; i < kFullRowBytes; i += 8) {
    __m512i d[V];
    for (int v = 0; v < V; ++v) {
      d[v] = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), lanes[v], idx[v], p + i, 1);
      if constexpr (kCheck) valpha[v] = _mm512_and_si512(valpha[v], d[v]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      for (int v = 0; v < V; ++v) {
        const __m512i x = _mm512_xor_si512(hv[v], _mm512_shuffle_epi8(d[v], c.pick[j]));
        const __m512i lo = _mm512_mul_epu32(x, c.low);
        const __m512i hi = _mm512_slli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(x, 32), c.low), 32);
        hv[v] = _mm512_add_epi64(_mm512_add_epi64(lo, _mm512_slli_epi64(x, 40)), hi);
      }
#pragma GCC unroll 8
      for (int k = 0; k < kScalarTiles; ++k) h[k] = (h[k] ^ p[k * kFullRowBytes + i + j]) * kPrime;
      if constexpr (kCheck) {
        if (j % 4 == 3) {
#pragma GCC unroll 8
          for (int k = 0; k < kScalarTiles; ++k) alpha &= p[k * kFullRowBytes + i + j];
        }
      }
    }
  }
  if constexpr (kCheck) {
    for (int v = 0; v < V; ++v) {
      if (_mm512_mask_cmpneq_epi64_mask(lanes[v], _mm512_and_si512(valpha[v], c.alphaMask), c.alphaMask)) return false;
    }
    return alpha == 0xff;
  }
  return true;
}

// Eight full-width tiles side by side from base, hashed into out[0..8), plus nvec (1..8V) others,
// each given by the offset of its first row from base and hashed into *laneOut[n]; all nrows high.
template <int V>
OVELIS_AVX512 bool HashMixed(const std::uint8_t* base, std::size_t stride, int nrows, bool opaque, int nvec,
                             const std::int64_t* offsets, std::uint64_t* out, std::uint64_t* const* laneOut) {
  bool translucent = false;
  static const MixedConsts shared = MakeMixedConsts();
  const MixedConsts c = shared;  // in registers for the loop, not reloaded through a reference
  alignas(64) std::uint8_t scratch[kMixedSpan];
  __mmask8 lanes[V];
  __m512i idx[V], packed[V];
  std::uint64_t h[kScalarTiles];
  __m512i hv[V];
  for (int k = 0; k < kScalarTiles; ++k) h[k] = kOffset;
  for (int v = 0; v < V; ++v) {
    alignas(64) std::int64_t off[8] = {}, at[8] = {};
    const int n = std::clamp(nvec - 8 * v, 0, 8);
    for (int l = 0; l < n; ++l) off[l] = offsets[8 * v + l];
    // Where a lane's row sits in the scratch copy a translucent row is premultiplied into.
    for (int l = 0; l < 8; ++l) at[l] = std::int64_t(kScalarTiles + 8 * v + l) * kFullRowBytes;
    lanes[v] = __mmask8((1u << n) - 1u);
    idx[v] = _mm512_load_si512(off);
    packed[v] = _mm512_load_si512(at);
    hv[v] = _mm512_set1_epi64(std::int64_t(kOffset));
  }
  for (int y = 0; y < nrows; ++y) {
    const std::uint8_t* row = base + stride * std::size_t(y);
    if (opaque) {
      MixedRow<V, false>(row, h, hv, idx, lanes, c);
      continue;
    }
    // As in the scalar path: hash the row as it is, and redo it premultiplied only if a
    // translucent pixel turned up.
    std::uint64_t h0[kScalarTiles];
    __m512i hv0[V];
    for (int k = 0; k < kScalarTiles; ++k) h0[k] = h[k];
    for (int v = 0; v < V; ++v) hv0[v] = hv[v];
    if (MixedRow<V, true>(row, h, hv, idx, lanes, c)) continue;
    translucent = true;
    for (int k = 0; k < kScalarTiles; ++k) h[k] = h0[k];
    for (int v = 0; v < V; ++v) hv[v] = hv0[v];
    Premultiply(row, scratch, kScalarTiles * kFullRowBytes);
    for (int t = 0; t < nvec; ++t) {
      Premultiply(row + offsets[t], scratch + std::size_t(kScalarTiles + t) * kFullRowBytes, kFullRowBytes);
    }
    MixedRow<V, false>(scratch, h, hv, packed, lanes, c);
  }
  for (int k = 0; k < kScalarTiles; ++k) out[k] = h[k];
  for (int v = 0; v < V; ++v) {
    alignas(64) std::uint64_t lane[8];
    _mm512_store_si512(lane, hv[v]);
    for (int l = 0; l < std::clamp(nvec - 8 * v, 0, 8); ++l) *laneOut[8 * v + l] = lane[l];
  }
  return translucent;
}

bool CpuHasMixedHash() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512dq");
  return ok;
}
#pragma GCC diagnostic pop
#else
bool CpuHasMixedHash() { return false; }
#endif

std::atomic<bool> portableOnly{false};

#ifdef OVELIS_HASH_AVX512
// The mixed kernel over eight tiles from base plus up to 16 more at the given offsets.
bool RunMixed(const std::uint8_t* base, std::size_t stride, int nrows, bool opaque, int nvec,
              const std::int64_t* offsets, std::uint64_t* out, std::uint64_t* const* laneOut) {
  if (nvec > 8) return HashMixed<2>(base, stride, nrows, opaque, nvec, offsets, out, laneOut);
  return HashMixed<1>(base, stride, nrows, opaque, nvec, offsets, out, laneOut);
}
#endif

bool UseMixed() { return CpuHasMixedHash() && !portableOnly.load(std::memory_order_relaxed); }

// Hashes n full-width tiles side by side from base (row 0 of their band): up to 24 at a time in the
// mixed kernel where the CPU has one, else eight at a time in the scalar chains.
bool HashFullRun(const std::uint8_t* base, int n, std::size_t stride, int nrows, bool opaque, std::uint64_t* out) {
  const bool mixed = UseMixed();
  bool translucent = false;
  while (n > 0) {
#ifdef OVELIS_HASH_AVX512
    if (mixed && n > kScalarTiles) {
      const int nvec = std::min(n - kScalarTiles, 16);
      std::int64_t offsets[16];
      std::uint64_t* laneOut[16];
      for (int t = 0; t < nvec; ++t) {
        offsets[t] = std::int64_t(kScalarTiles + t) * kFullRowBytes;
        laneOut[t] = out + kScalarTiles + t;
      }
      translucent |= RunMixed(base, stride, nrows, opaque, nvec, offsets, out, laneOut);
      const int done = kScalarTiles + nvec;
      base += std::size_t(done) * kFullRowBytes;
      out += done;
      n -= done;
      continue;
    }
#endif
    (void)mixed;
    const int k = std::min(n, kMaxGroup);
    translucent |= RunRowGroup(k, base, stride, nrows, opaque, out);
    base += std::size_t(k) * kFullRowBytes;
    out += k;
    n -= k;
  }
  return translucent;
}

// Whether two full bands of this many full-width tiles are better hashed together: a band of 9 to
// 23 tiles leaves the mixed kernel's vector lanes partly idle, which the next band's tiles fill.
bool PairBands(int fullCols) { return UseMixed() && fullCols > kMaxGroup && fullCols < 24; }

// Full bands b and b + 1 (PairBands): band b's first eight tiles in the scalar chains, its others
// and the first of band b + 1 in the vector lanes, the rest of band b + 1 after.
void HashBandPair(const RgbaView& img, int b, bool opaque, std::uint64_t* out) {
  const int cols = CeilDiv(img.Width, kTileSize), fullCols = img.Width / kTileSize;
  const std::uint8_t* base = img.Row(b * kTileSize);
  std::uint64_t* row0 = out + std::size_t(b) * std::size_t(cols);
  std::uint64_t* row1 = row0 + cols;
#ifdef OVELIS_HASH_AVX512
  std::int64_t offsets[16];
  std::uint64_t* laneOut[16];
  int nvec = 0;
  for (int c = kMaxGroup; c < fullCols; ++c, ++nvec) {
    offsets[nvec] = std::int64_t(c) * kFullRowBytes;
    laneOut[nvec] = row0 + c;
  }
  const std::int64_t next = std::int64_t(img.Stride) * kTileSize;
  int c1 = 0;
  for (; c1 < fullCols && nvec < 16; ++c1, ++nvec) {
    offsets[nvec] = next + std::int64_t(c1) * kFullRowBytes;
    laneOut[nvec] = row1 + c1;
  }
  RunMixed(base, img.Stride, kTileSize, opaque, nvec, offsets, row0, laneOut);
  if (c1 < fullCols) {
    HashFullRun(base + next + std::int64_t(c1) * kFullRowBytes, fullCols - c1, img.Stride, kTileSize, opaque,
                row1 + c1);
  }
#else
  HashFullRun(base, fullCols, img.Stride, kTileSize, opaque, row0);
  HashFullRun(img.Row((b + 1) * kTileSize), fullCols, img.Stride, kTileSize, opaque, row1);
#endif
}

// One unit of work: up to 8 tiles of the same shape.
struct Unit {
  bool row = true;  // side by side in one band (full width), else down the narrow last column
  int first = 0;    // first tile index
  int count = 0;
  bool pair = false;  // the full-width tiles of this band and the next (HashBandPair)
};

}  // namespace

namespace detail {
void ForcePortableHash(bool on) { portableOnly.store(on, std::memory_order_relaxed); }
}  // namespace detail

std::vector<std::uint64_t> HashTiles(const RgbaView& img, bool opaque) {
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
    detail::ParallelFor(units.size(), run);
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
