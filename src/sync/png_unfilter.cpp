/*
 * Undoes and applies the five PNG scanline filters (none, Sub, Up, Average, Paeth) one row at a
 * time, with x86 SIMD kernels picked at run time and a portable scalar path behind them.
 * UnfilterRow sends Up to AVX2 or SSE2 and sends Sub, Average and Paeth to SIMD only for 3- or
 * 4-byte pixels; any other case goes to UnfilterRowPortable. FilterRow runs the other way: the
 * first pixel and the tail are done in scalar code and the middle sixteen bytes at a time. A
 * process-wide flag can force the portable path, and the CPU feature checks are read once and
 * cached.
 */
#include "sync/png_unfilter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Defined only on x86-64 builds with a GCC-compatible compiler; every SIMD kernel and CPU check
// below is compiled only then.
#define OVELIS_PNG_X86 1
#endif

namespace ovelis::sync::detail {
namespace {

// A plain switch read once per row; relaxed ordering is enough because no other memory depends on
// it.
std::atomic<bool> portableOnly{false};

// Ties go to a, then b. Example: a=10, b=20, c=15 gives pa=5, pb=5, pc=0, so c=15 wins.
inline std::uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return std::uint8_t(a);
  return std::uint8_t(pb <= pc ? b : c);
}

#ifdef OVELIS_PNG_X86

// Copies just B bytes, 3 or 4, into the low lane, so a 3-byte pixel at the row's end never reads
// past it; the higher bytes are zero.
template <int B>
inline __m128i LoadPx(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, B);
  return _mm_cvtsi32_si128(int(v));
}

// Writes back only the low B bytes, so a 3-byte store never touches the next pixel.
template <int B>
inline void StorePx(std::uint8_t* p, __m128i x) {
  const std::uint32_t v = std::uint32_t(_mm_cvtsi128_si32(x));
  std::memcpy(p, &v, B);
}

// Up is independent per byte, so sixteen bytes take one wrapping add; the scalar loop finishes the
// remainder.
void UpSSE2(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
  }
  for (; i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
}

// Built for AVX2 through the target attribute and only called once CpuHasAVX2 reports it.
__attribute__((target("avx2"))) void UpAVX2(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), _mm256_add_epi8(x, b));
  }
  for (; i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
}

// Sub is a running sum per channel: four pixels at a time, summed in log steps, plus the carry of
// the last pixel before them.
void Sub4SSE2(std::uint8_t* row, std::size_t n) {
  __m128i last = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    // With pixels p0..p3, the 4-byte shift gives p0, p0+p1, p1+p2, p2+p3, and the 8-byte shift
    // then gives the prefix sums p0 through p0+p1+p2+p3.
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
    // Broadcasts the fourth pixel, which is the running total, to all four lanes so it can carry
    // into the next block.
    last = _mm_shuffle_epi32(x, 0xff);
  }
  // row[i-4] is already decoded here, because the SIMD part finished whole blocks.
  for (; i < n; ++i) row[i] = std::uint8_t(row[i] + (i >= 4 ? row[i - 4] : 0));
}

void Sub3SSE2(std::uint8_t* row, std::size_t n) {
  const __m128i low3 = _mm_cvtsi32_si128(0xffffff);
  __m128i last = _mm_setzero_si128();
  std::size_t i = 0;
  // Four pixels (12 bytes) per step; a load reads 16, so the last few pixels go the scalar way.
  for (; i + 16 <= n; i += 12) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    // Shifts of one and two 3-byte pixels give prefix sums in bytes 0-11; bytes 12-15 hold partial
    // data that is never stored.
    x = _mm_add_epi8(x, _mm_slli_si128(x, 3));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 6));
    // last holds only three nonzero bytes, so OR-ing its copies at offsets 0, 3, 6 and 9 builds
    // the carry without overlap.
    const __m128i carry = _mm_or_si128(_mm_or_si128(last, _mm_slli_si128(last, 3)),
                                       _mm_or_si128(_mm_slli_si128(last, 6), _mm_slli_si128(last, 9)));
    x = _mm_add_epi8(x, carry);
    // Stores exactly 12 bytes (8 then 4), leaving bytes 12-15 raw for the next step's load.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + i), x);
    StorePx<4>(row + i + 8, _mm_srli_si128(x, 8));
    // Keeps the fourth decoded pixel (bytes 9-11) as the carry into the next four.
    last = _mm_and_si128(_mm_srli_si128(x, 9), low3);
  }
  for (; i < n; ++i) row[i] = std::uint8_t(row[i] + (i >= 3 ? row[i - 3] : 0));
}

// Average and Paeth depend on the pixel just decoded, so they go one pixel at a time with the
// channels side by side.
template <int B>
void AvgSSE2(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  // a starts at zero, so the first pixel adds only prev>>1. Example: a=3, b=4 gives pavgb 4, and
  // xor&1 = 1 takes it back to 3.
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i + B <= n; i += B) {
    const __m128i b = LoadPx<B>(prev + i);
    // floor((a + b) / 2): pavgb rounds up, so take the odd bit back.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(LoadPx<B>(row + i), avg);
    StorePx<B>(row + i, a);
  }
}

// Bitwise blend; each mask lane must be all ones or all zeros, as the 16-bit compares produce.
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// max(x, -x) in 16-bit lanes; the inputs stay within ±510, so nothing overflows.
inline __m128i AbsSSE2(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
// Only reached when CpuHasSSSE3 is true.
__attribute__((target("ssse3"))) inline __m128i AbsSSSE3(__m128i x) { return _mm_abs_epi16(x); }

// The predictor in 16-bit lanes: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|; a wins ties, then b.
#define OVELIS_PAETH_BODY(ABS)                                                     \
  const __m128i zero = _mm_setzero_si128();                                        \
  __m128i a = zero, c = zero;                                                      \
  for (std::size_t i = 0; i + B <= n; i += B) {                                    \
    const __m128i b = _mm_unpacklo_epi8(LoadPx<B>(prev + i), zero);                \
    const __m128i dA = _mm_sub_epi16(b, c);                                        \
    const __m128i dB = _mm_sub_epi16(a, c);                                        \
    const __m128i pa = ABS(dA), pb = ABS(dB), pc = ABS(_mm_add_epi16(dA, dB));     \
    const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));             \
    __m128i pred = Select(_mm_cmpeq_epi16(smallest, pb), b, c);                    \
    pred = Select(_mm_cmpeq_epi16(smallest, pa), a, pred);                         \
    const __m128i x = _mm_add_epi8(LoadPx<B>(row + i), _mm_packus_epi16(pred, pred)); \
    StorePx<B>(row + i, x);                                                        \
    a = _mm_unpacklo_epi8(x, zero);                                                \
    c = b;                                                                         \
  }

// Works one pixel at a time: a is the last decoded pixel and c is the pixel above-left, both
// widened to 16 bits.
template <int B>
void PaethSSE2(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  OVELIS_PAETH_BODY(AbsSSE2)
}

template <int B>
__attribute__((target("ssse3"))) void PaethSSSE3(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  OVELIS_PAETH_BODY(AbsSSSE3)
}
#undef OVELIS_PAETH_BODY

#endif  // OVELIS_PNG_X86

}  // namespace

void ForcePortablePNG(bool on) { portableOnly.store(on, std::memory_order_relaxed); }
bool PortablePNGForced() { return portableOnly.load(std::memory_order_relaxed); }

// The function-local static runs the CPU query once and is initialised safely across threads.
bool CpuHasSSSE3() {
#ifdef OVELIS_PNG_X86
  static const bool ok = __builtin_cpu_supports("ssse3");
  return ok;
#else
  return false;
#endif
}

bool CpuHasAVX2() {
#ifdef OVELIS_PNG_X86
  static const bool ok = __builtin_cpu_supports("avx2");
  return ok;
#else
  return false;
#endif
}

// Filter 0 and unknown types leave the row as it is. The first bpp bytes have no left neighbour
// (a=c=0), so Average adds prev>>1 and Paeth reduces to prev. head is clamped so that n < bpp
// stays in bounds.
void UnfilterRowPortable(int filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp) {
  const std::size_t b = std::size_t(bpp);
  const std::size_t head = b < n ? b : n;
  switch (filter) {
    case 1:
      // Example with bpp=3: row[3] += row[0], using the byte already decoded to its left.
      for (std::size_t i = b; i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - b]);
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + (prev[i] >> 1));
      for (std::size_t i = b; i < n; ++i) row[i] = std::uint8_t(row[i] + ((row[i - b] + prev[i]) >> 1));
      break;
    case 4:
      for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
      for (std::size_t i = b; i < n; ++i) row[i] = std::uint8_t(row[i] + Paeth(row[i - b], prev[i], prev[i - b]));
      break;
    default:
      break;
  }
}

void UnfilterRow(int filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp) {
#ifdef OVELIS_PNG_X86
  // Filter 0 falls through to the portable code, which does nothing.
  if (filter != 0 && !PortablePNGForced()) {
    if (filter == 2) {
      if (CpuHasAVX2()) return UpAVX2(row, prev, n);
      return UpSSE2(row, prev, n);
    }
    const bool ssse3 = CpuHasSSSE3();
    // Other pixel sizes, such as 1, 2, 6 or 8 bytes, and Sub, Average or Paeth on them, take the
    // portable path.
    if (bpp == 4) {
      switch (filter) {
        case 1: return Sub4SSE2(row, n);
        case 3: return AvgSSE2<4>(row, prev, n);
        case 4: return ssse3 ? PaethSSSE3<4>(row, prev, n) : PaethSSE2<4>(row, prev, n);
      }
    } else if (bpp == 3) {
      switch (filter) {
        case 1: return Sub3SSE2(row, n);
        case 3: return AvgSSE2<3>(row, prev, n);
        case 4: return ssse3 ? PaethSSSE3<3>(row, prev, n) : PaethSSE2<3>(row, prev, n);
      }
    }
  }
#endif
  UnfilterRowPortable(filter, row, prev, n, bpp);
}

// Sums each byte read as a signed two's-complement value's magnitude: 0x01 and 0xff count 1, and
// 0x80 counts 128.
std::uint64_t SumAbsSigned(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
#ifdef OVELIS_PNG_X86
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The unsigned min of b and -b is that magnitude (0xff gives min(0xff, 0x01) = 1); psadbw
    // against zero adds eight bytes into each 64-bit half.
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_min_epu8(b, _mm_sub_epi8(zero, b)), zero));
  }
  // Adds the two halves; for n < 16 the accumulator is still zero.
  sum = std::uint64_t(_mm_cvtsi128_si64(acc)) + std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < n; ++i) sum += p[i] < 128 ? p[i] : 256 - p[i];
  return sum;
}

namespace {

// Filtered bytes go to out while row stays unfiltered, so later bytes still see true neighbours.
// Neighbours before the row start count as zero.
void filterBytes(int filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t from, std::size_t n,
                 std::size_t b, std::uint8_t* out) {
  for (std::size_t i = from; i < n; ++i) {
    const int a = i >= b ? row[i - b] : 0, up = prev[i], c = i >= b ? prev[i - b] : 0;
    int pred = 0;
    switch (filter) {
      case 1: pred = a; break;
      case 2: pred = up; break;
      case 3: pred = (a + up) >> 1; break;
      case 4: pred = Paeth(a, up, c); break;
      default: break;
    }
    out[i] = std::uint8_t(row[i] - pred);
  }
}

}  // namespace

void FilterRowPortable(int filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp,
                       std::uint8_t* out) {
  filterBytes(filter, row, prev, 0, n, std::size_t(bpp), out);
}

#ifdef OVELIS_PNG_X86
namespace {

// Paeth's predictor for eight bytes in 16-bit lanes (as in the decoder's kernel).
inline __m128i PaethPredict8(__m128i a, __m128i b, __m128i c) {
  const __m128i dA = _mm_sub_epi16(b, c), dB = _mm_sub_epi16(a, c);
  const __m128i pa = AbsSSE2(dA), pb = AbsSSE2(dB), pc = AbsSSE2(_mm_add_epi16(dA, dB));
  const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
  const __m128i pred = Select(_mm_cmpeq_epi16(smallest, pb), b, c);
  return Select(_mm_cmpeq_epi16(smallest, pa), a, pred);
}

// Unlike undoing a filter, applying one reads only the unfiltered rows, so sixteen bytes go at a
// time whatever the pixel size. Returns how many bytes it did, from `from`.
std::size_t FilterRowSSE2(int filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t from,
                          std::size_t n, std::size_t b, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  std::size_t i = from;
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto store = [out](std::size_t at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v); };
  switch (filter) {
    case 1:
      // Reads row + i - b, so from must be at least b; FilterRow starts at b.
      for (; i + 16 <= n; i += 16) store(i, _mm_sub_epi8(load(row + i), load(row + i - b)));
      break;
    case 2:
      for (; i + 16 <= n; i += 16) store(i, _mm_sub_epi8(load(row + i), load(prev + i)));
      break;
    case 3:
      for (; i + 16 <= n; i += 16) {
        const __m128i a = load(row + i - b), up = load(prev + i);
        // The same floor average as the decoder: pavgb rounds up, and the odd bit is subtracted
        // back.
        const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, up), _mm_and_si128(_mm_xor_si128(a, up), one));
        store(i, _mm_sub_epi8(load(row + i), avg));
      }
      break;
    case 4:
      for (; i + 16 <= n; i += 16) {
        const __m128i a = load(row + i - b), up = load(prev + i), c = load(prev + i - b);
        // Widens each half of the sixteen bytes to 16 bits for the predictor, then packs them
        // back; predictions lie within 0-255, so packus never clamps.
        const __m128i lo = PaethPredict8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(up, zero),
                                         _mm_unpacklo_epi8(c, zero));
        const __m128i hi = PaethPredict8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(up, zero),
                                         _mm_unpackhi_epi8(c, zero));
        store(i, _mm_sub_epi8(load(row + i), _mm_packus_epi16(lo, hi)));
      }
      break;
    default:
      break;
  }
  // Leaves fewer than sixteen bytes for the scalar tail.
  return i - from;
}

}  // namespace
#endif

void FilterRow(int filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp,
               std::uint8_t* out) {
  const std::size_t b = std::size_t(bpp);
  std::size_t done = 0;
#ifdef OVELIS_PNG_X86
  // A row no longer than one pixel is all first pixel, so it is left to the scalar call below.
  if (filter != 0 && n > b && !PortablePNGForced()) {
    // The first pixel has no left neighbour; the portable code does it and the tail.
    filterBytes(filter, row, prev, 0, b, b, out);
    done = b + FilterRowSSE2(filter, row, prev, b, n, b, out);
  }
#endif
  // Covers the tail after the SIMD part, or the whole row when no SIMD ran.
  filterBytes(filter, row, prev, done, n, b, out);
}

}  // namespace ovelis::sync::detail
