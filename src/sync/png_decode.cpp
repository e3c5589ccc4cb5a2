// The PNG decoder of the artboard path. libspng reads the header and the chunks before the pixel
// data (with all its checks); then the pixel data is checked (every CRC), inflated at once by
// libdeflate into exactly the size the header gives, and unfiltered and expanded to RGBA band by
// band, so a consumer can start on the top while the rest is unfiltered. Whatever this path does
// not take (interlaced files, chunks after the pixel data other than IEND, a zlib window below
// 32 KiB, a stream that does not inflate to exactly the image, a bad filter type, very large
// images) goes to libspng from the start, which also gives every error: both paths accept and
// refuse the same files and give the same pixels.
#include <libdeflate.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "sync/codec.h"
#include "sync/codec_detail.h"
#include "sync/png_spng.h"
#include "sync/png_unfilter.h"
#include "platform/memory.h"
#include "platform/thread_cache.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OVELIS_PNG_X86 1
#endif

namespace ovelis::sync::detail {
namespace {

// Filtered scanlines are held whole: beyond this the streaming reference decoder, which needs far
// less memory, is the better choice.
constexpr std::size_t kMaxScratch = std::size_t(512) << 20;
constexpr int kBand = 128;

inline std::uint32_t BE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* Decompressor() {
  using Owned = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;
  return platform::ThreadCache<Owned>([] { return Owned(libdeflate_alloc_decompressor()); }).get();
}

// The zlib stream of the IDAT run that follows the chunks libspng read, if the file ends the way
// this decoder takes: the run, each CRC right, then IEND (empty, CRC right). Several chunks are
// joined into `joined`.
bool ImageData(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& joined,
               std::span<const std::uint8_t>& stream) {
  const std::uint8_t* p = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = 8;
  // Chunk header at `at`: its length, or false when it does not fit.
  auto header = [&](std::uint32_t& len) {
    if (at > size || size - at < 12) return false;
    len = BE32(p + at);
    return len <= 0x7fffffffu && size - at - 12 >= len;
  };
  auto crcOK = [&](std::uint32_t len) {
    return std::uint32_t(libdeflate_crc32(0, p + at + 4, std::size_t(len) + 4)) == BE32(p + at + 8 + len);
  };
  std::uint32_t len = 0;
  for (;;) {
    if (!header(len)) return false;
    if (std::memcmp(p + at + 4, "IDAT", 4) == 0) break;
    at += 12 + std::size_t(len);
  }
  std::size_t first = at, count = 0, total = 0;
  std::uint32_t firstLen = len;
  for (;;) {
    if (!crcOK(len)) return false;
    ++count;
    total += len;
    at += 12 + std::size_t(len);
    if (!header(len)) return false;
    if (std::memcmp(p + at + 4, "IDAT", 4) != 0) break;
  }
  if (std::memcmp(p + at + 4, "IEND", 4) != 0 || len != 0 || !crcOK(0)) return false;
  if (count == 1) {
    stream = bytes.subspan(first + 8, firstLen);
    return true;
  }
  joined.resize(total);
  std::size_t off = 0;
  for (std::size_t c = first; c < at;) {
    const std::uint32_t l = BE32(p + c);
    std::memcpy(joined.data() + off, p + c + 8, l);
    off += l;
    c += 12 + std::size_t(l);
  }
  stream = joined;
  return true;
}

// The inflated scanlines. Large buffers are mapped with transparent huge pages where the system
// offers them: touching fresh memory a 4 KiB page at a time costs more than the inflating itself
// on some virtual machines.
class Scratch {
 public:
  explicit Scratch(std::size_t n) {
    mapped_ = static_cast<std::uint8_t*>(platform::MapLargeBuffer(n, len_));
    if (!mapped_) heap_.reset(new (std::nothrow) std::uint8_t[n]);
  }
  ~Scratch() { platform::UnmapLargeBuffer(mapped_, len_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::uint8_t* get() const { return mapped_ ? mapped_ : heap_.get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::uint8_t* mapped_ = nullptr;
  std::size_t len_ = 0;
  std::unique_ptr<std::uint8_t[]> heap_;
};

// How one unfiltered scanline becomes RGBA: 8-bit colour, or an index into a 256-entry table
// (palette, and grey at 8 bits or less), or 16-bit samples reduced to their high byte.
enum class Layout { RGBA8, RGB8, GA8, Table, Grey16, GA16, RGB16, RGBA16 };

struct Expander {
  Layout layout = Layout::RGBA8;
  int depth = 8;            // bits per index (Table)
  bool trns = false;        // a colour key applies (RGB8, Grey16, RGB16)
  std::uint8_t key8[3]{};   // RGB8 key, each sample cut to 8 bits as libspng compares them
  std::uint16_t key16[3]{};
  alignas(16) std::uint32_t table[256]{};

  void Row(const std::uint8_t* s, std::uint8_t* d, int w) const;
};

inline void Put(std::uint8_t* d, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  d[0] = r;
  d[1] = g;
  d[2] = b;
  d[3] = a;
}

#ifdef OVELIS_PNG_X86
__attribute__((target("ssse3"))) void RGBToRGBASSSE3(const std::uint8_t* s, std::uint8_t* d, int w) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(std::int32_t(0xff000000u));
  int x = 0;
  // Reads 16 bytes for 12: stop while 4 more are there.
  for (; x + 6 <= w; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
  }
  for (; x < w; ++x) Put(d + 4 * x, s[3 * x], s[3 * x + 1], s[3 * x + 2], 255);
}
#endif

void Expander::Row(const std::uint8_t* s, std::uint8_t* d, int w) const {
  switch (layout) {
    case Layout::RGBA8:
      std::memcpy(d, s, std::size_t(w) * 4);
      return;
    case Layout::RGB8:
#ifdef OVELIS_PNG_X86
      if (!trns && CpuHasSSSE3() && !PortablePNGForced()) return RGBToRGBASSSE3(s, d, w);
#endif
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = s + 3 * x;
        const bool keyed = trns && p[0] == key8[0] && p[1] == key8[1] && p[2] == key8[2];
        Put(d + 4 * x, p[0], p[1], p[2], keyed ? 0 : 255);
      }
      return;
    case Layout::GA8:
      for (int x = 0; x < w; ++x) Put(d + 4 * x, s[2 * x], s[2 * x], s[2 * x], s[2 * x + 1]);
      return;
    case Layout::Table: {
      if (depth == 8) {
        for (int x = 0; x < w; ++x) std::memcpy(d + 4 * x, &table[s[x]], 4);
        return;
      }
      const int perByte = 8 / depth;
      const unsigned mask = (1u << depth) - 1;
      for (int x = 0; x < w; ++x) {
        const int shift = 8 - depth * (x % perByte + 1);
        std::memcpy(d + 4 * x, &table[(s[x / perByte] >> shift) & mask], 4);
      }
      return;
    }
    case Layout::Grey16:
      for (int x = 0; x < w; ++x) {
        const std::uint16_t v = std::uint16_t(s[2 * x] << 8 | s[2 * x + 1]);
        Put(d + 4 * x, s[2 * x], s[2 * x], s[2 * x], trns && v == key16[0] ? 0 : 255);
      }
      return;
    case Layout::GA16:
      for (int x = 0; x < w; ++x) Put(d + 4 * x, s[4 * x], s[4 * x], s[4 * x], s[4 * x + 2]);
      return;
    case Layout::RGB16:
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = s + 6 * x;
        const bool keyed = trns && std::uint16_t(p[0] << 8 | p[1]) == key16[0] &&
                           std::uint16_t(p[2] << 8 | p[3]) == key16[1] && std::uint16_t(p[4] << 8 | p[5]) == key16[2];
        Put(d + 4 * x, p[0], p[2], p[4], keyed ? 0 : 255);
      }
      return;
    case Layout::RGBA16:
      for (int x = 0; x < w; ++x) Put(d + 4 * x, s[8 * x], s[8 * x + 2], s[8 * x + 4], s[8 * x + 6]);
      return;
  }
}

// The layout of the file as libspng expands it to RGBA8 with its transparency chunk applied: samples
// below 8 bits scaled up by bit replication, 16-bit samples cut to their high byte, a colour key
// compared at the file's depth, palette entries past PLTE black.
bool MakeExpander(const PNGInfo& info, Expander& e) {
  const int d = info.BitDepth;
  e.depth = d;
  switch (info.ColorType) {
    case 0:
      if (d == 16) {
        e.layout = Layout::Grey16;
        e.trns = info.HasTRNS;
        e.key16[0] = info.TrnsGray;
        return true;
      }
      e.layout = Layout::Table;
      for (int v = 0; v < (1 << d); ++v) {
        const std::uint32_t g = std::uint32_t(v * (255 / ((1 << d) - 1)));
        const bool keyed = info.HasTRNS && info.TrnsGray == v;
        e.table[v] = g | g << 8 | g << 16 | (keyed ? 0u : 0xffu) << 24;
      }
      return true;
    case 2:
      e.layout = d == 16 ? Layout::RGB16 : Layout::RGB8;
      e.trns = info.HasTRNS;
      e.key8[0] = std::uint8_t(info.TrnsRed);
      e.key8[1] = std::uint8_t(info.TrnsGreen);
      e.key8[2] = std::uint8_t(info.TrnsBlue);
      e.key16[0] = info.TrnsRed;
      e.key16[1] = info.TrnsGreen;
      e.key16[2] = info.TrnsBlue;
      return true;
    case 3:
      e.layout = Layout::Table;
      for (int i = 0; i < 256; ++i) {
        const auto& c = info.Palette[std::size_t(i)];
        const std::uint32_t a = info.HasTRNS && std::uint32_t(i) < info.TrnsEntries ? info.TrnsAlpha[std::size_t(i)] : 255;
        e.table[i] = std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8 | std::uint32_t(c[2]) << 16 | a << 24;
      }
      return true;
    case 4:
      e.layout = d == 16 ? Layout::GA16 : Layout::GA8;
      return true;
    case 6:
      e.layout = d == 16 ? Layout::RGBA16 : Layout::RGBA8;
      return true;
    default:
      return false;
  }
}

int Channels(int colorType) {
  switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

bool LittleEndian() {
  const std::uint16_t v = 1;
  std::uint8_t b;
  std::memcpy(&b, &v, 1);
  return b == 1;
}

std::atomic<bool> referenceOnly{false};

}  // namespace

bool DecodePNGFast(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink, base::Error& err) {
  PNGInfo info;
  if (!LittleEndian() || !ReadPNGInfo(bytes, maxPixels, info) || info.Interlace != 0) return false;
  Expander ex;
  if (!MakeExpander(info, ex)) return false;
  const int w = int(info.Width), h = int(info.Height);
  const std::size_t bits = std::size_t(w) * std::size_t(Channels(info.ColorType)) * info.BitDepth;
  const std::size_t rowBytes = (bits + 7) / 8;
  const std::size_t line = rowBytes + 1;
  if (line > kMaxScratch / std::size_t(h)) return false;
  const int bpp = info.BitDepth < 8 ? 1 : int(bits / 8 / std::size_t(w));

  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> stream;
  if (!ImageData(bytes, joined, stream)) return false;
  // zlib judges a distance against the window the header declares, libdeflate against all output;
  // only with the full 32 KiB window do the two agree on every stream.
  if (stream.size() < 2 || (stream[0] >> 4) != 7) return false;
  const std::size_t total = line * std::size_t(h);
  Scratch scratch(total);
  libdeflate_decompressor* dec = Decompressor();
  if (!scratch || !dec) return false;
  std::size_t got = 0;
  if (libdeflate_zlib_decompress(dec, stream.data(), stream.size(), scratch.get(), total, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != total) {
    return false;
  }
  for (int y = 0; y < h; ++y) {
    if (scratch.get()[std::size_t(y) * line] > 4) return false;
  }
  joined = {};

  std::uint8_t* pix = sink.Allocate(w, h, !info.HasTRNS && (info.ColorType == 0 || info.ColorType == 2 ||
                                                             info.ColorType == 3));
  if (!pix) {
    err = base::Error::New("png: out of memory");
    return true;
  }
  const std::vector<std::uint8_t> zeros(rowBytes, 0);
  const std::size_t stride = std::size_t(w) * 4;
  const std::uint8_t* prev = zeros.data();
  int done = 0;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = scratch.get() + std::size_t(y) * line;
    UnfilterRow(row[0], row + 1, prev, rowBytes, bpp);
    ex.Row(row + 1, pix + stride * std::size_t(y), w);
    prev = row + 1;
    if ((y + 1) % kBand == 0 || y + 1 == h) {
      sink.Rows(done, y + 1);
      done = y + 1;
    }
  }
  return true;
}

void ForceReferencePNG(bool on) { referenceOnly.store(on, std::memory_order_relaxed); }

base::Error DecodePNGTo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink) {
  base::Error err;
  if (!referenceOnly.load(std::memory_order_relaxed) && DecodePNGFast(bytes, maxPixels, sink, err)) return err;
  return SpngDecodePNGTo(bytes, maxPixels, sink);
}

}  // namespace ovelis::sync::detail
