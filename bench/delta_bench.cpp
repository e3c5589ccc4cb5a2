// Cost of the tile delta path against its floors (decode, memcpy), and bytes per design edit
// against plain RGBA PNG tiles. Ratios are measured inside the same iterations, so they hold on a
// noisy machine; absolute times are printed for reference only.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "sync/codec.h"
#include "sync/delta.h"
#include "sync/design_images.h"
#include "sync/encoder.h"
#include "sync/frame.h"
#include "sync/tile_hash.h"
#include "sync/tile_png.h"
#include "image_pool.h"
#include "timing.h"

namespace ovelis::sync {
namespace {

using testimg::Page;
using testimg::Picture;
using Clock = std::chrono::steady_clock;

using benchutil::CpuMs;
using benchutil::Ms;

// An image record of the picture's size holding the given file.
ImagePtr Record(const std::string& id, const Picture& p, const char* format, std::vector<std::uint8_t> file) {
  // The record carries the picture's own width and height, whatever the file holds; the caller's
  // file is moved in, so nothing is copied a second time.
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = id;
  img->Width = p.w;
  img->Height = p.h;
  img->Format = format;
  img->Bytes = std::move(file);
  return img;
}

// The record's file is written by EncodePlainRasterPNG, the plain RGBA writer; its .value is used
// as it comes.
ImagePtr PNG(const std::string& id, const Picture& p) {
  return Record(id, p, "png", EncodePlainRasterPNG(View(p)).value);
}

// Changes one pixel in each tile whose index satisfies pick.
template <class Pick>
Picture Touch(Picture p, Pick pick) {
  // Columns and rows round up, so a partial tile at the right or bottom edge still gets an index:
  // 1920x1080 gives 15 columns and 9 rows (1080/128 = 8.4), and index r*cols+c counts across rows.
  // p is a copy, so the caller's picture stays as it was; each chosen tile has the first byte of
  // its top-left pixel flipped by XOR 0x5a, which always changes it.
  const int cols = CeilDiv(p.w, 128), rows = CeilDiv(p.h, 128);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (pick(r * cols + c)) p.At(c * 128, r * 128)[0] ^= 0x5a;
  return p;
}

// The inputs of one size, built once by Get: the base picture, records of it with one tile, one
// tile in ten or two in five changed, and the same pixels in a differently written file.
struct Sample {
  Picture pic;
  ImagePtr base, oneTile, tenPct, fortyPct, reencoded;
  ImagePtr jpegBase, jpegOneTile;  // the same pictures as JPEG files (quality 90)
};

ImagePtr JPEG(const std::string& id, const Picture& p) {
  return Record(id, p, "jpeg", EncodeJPEG(View(p), 90).value);
}

// SizeArgs passes the indexes 0 to 2, so its count must match this table; 1080 and 3000 are not
// multiples of 128 (8.4 and 23.4 tiles), nor is 4000 (31.25), so those sizes have partial edge
// tiles.
const int kSizes[][2] = {{1920, 1080}, {3840, 2160}, {4000, 3000}};

// Each size is built on first use and kept for the whole process; a map of unique_ptr keeps each
// Sample at one address, so references already handed out stay valid when other sizes are added.
Sample& Get(int idx) {
  static std::map<int, std::unique_ptr<Sample>> cache;
  auto& s = cache[idx];
  if (!s) {
    s = std::make_unique<Sample>();
    const int w = kSizes[idx][0], h = kSizes[idx][1];
    s->pic = Page::Make(w, h, 42).Draw();
    s->base = PNG("bench", s->pic);
    const int cols = CeilDiv(w, 128);
    // Index cols + 1 is column 1 of row 1, the tile at pixel (128, 128), clear of every edge.
    Picture one = Touch(s->pic, [&](int i) { return i == cols + 1; });
    s->oneTile = PNG("bench", one);
    s->jpegBase = JPEG("bench", s->pic);
    s->jpegOneTile = JPEG("bench", one);
    // i % 10 == 3 picks one tile in ten and i % 5 < 2 two in five; BM_Decide expects only the
    // two-in-five picture to come out as a keyframe.
    s->tenPct = PNG("bench", Touch(s->pic, [](int i) { return i % 10 == 3; }));
    s->fortyPct = PNG("bench", Touch(s->pic, [](int i) { return i % 5 < 2; }));
    // A copy of the base record (same id, size and format) whose file is rewritten by
    // EncodeRasterPNG: equal pixels, other bytes, which is the unchanged_other_file case.
    auto re = std::make_shared<ImageData>(*s->base);
    re->Bytes = EncodeRasterPNG(View(s->pic)).value;  // same pixels, other bytes
    s->reencoded = re;
  }
  return *s;
}

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 3; ++i) b->Arg(i);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void Label(benchmark::State& st, int idx) {
  st.SetLabel(std::to_string(kSizes[idx][0]) + "x" + std::to_string(kSizes[idx][1]));
}

void BM_Decode(benchmark::State& st) {
  Sample& s = Get(int(st.range(0)));
  double ours = 0, codec = 0;
  for (auto _ : st) {
    // Both decoders read the same base file in the same iteration, so their two times can be
    // compared directly.
    ours += Ms([&] { benchmark::DoNotOptimize(DecodeRaster("png", s.base->Bytes)); });
    codec += Ms([&] { benchmark::DoNotOptimize(decodeImage(*s.base)); });
  }
  const double n = double(st.iterations());
  st.counters["raster_ms"] = ours / n;
  st.counters["decodeImage_ms"] = codec / n;
  Label(st, int(st.range(0)));
}
BENCHMARK(BM_Decode)->Apply(SizeArgs);

void BM_HashVsMemcpy(benchmark::State& st) {
  Sample& s = Get(int(st.range(0)));
  auto r = DecodeRaster("png", s.base->Bytes);
  const RgbaView v{r.value.Pix.get(), r.value.Width, r.value.Height, r.value.Stride()};
  std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[r.value.ByteSize()]);
  // Writing the destination once before the loop faults its pages in, so the first timed memcpy
  // does not also pay for that.
  std::memset(dst.get(), 1, r.value.ByteSize());
  // Ms gives the wall time of a call and CpuMs, wrapped around it, the CPU time of that same call;
  // HashTiles spreads its work over the image pool, so its wall time can fall while its CPU time
  // rises, and the two ratios keep these apart.
  double mc = 0, hs = 0, mcCpu = 0, hsCpu = 0;
  for (auto _ : st) {
    mcCpu += CpuMs([&] {
      mc += Ms([&] {
        std::memcpy(dst.get(), v.Pix, r.value.ByteSize());
        benchmark::ClobberMemory();
      });
    });
    hsCpu += CpuMs([&] { hs += Ms([&] { benchmark::DoNotOptimize(HashTiles(v, r.value.Opaque, benchutil::ImagePool())); }); });
  }
  const double n = double(st.iterations());
  st.counters["memcpy_ms"] = mc / n;
  st.counters["hash_ms"] = hs / n;
  st.counters["hash_per_memcpy"] = hs / mc;
  // Work done, all threads together, against the copy's.
  st.counters["hash_cpu_per_memcpy_cpu"] = hsCpu / mcCpu;
  Label(st, int(st.range(0)));
}
BENCHMARK(BM_HashVsMemcpy)->Apply(SizeArgs);

// The enumerators are in the same order as kKindNames, which the label indexes by kind.
enum Kind { kUnchangedSameFile, kUnchangedOtherFile, kOneTile, kTenPercent, kFortyPercent, kOneTileJPEG };
const char* kKindNames[] = {"unchanged_same_file", "unchanged_other_file", "one_tile",
                            "ten_percent",         "forty_percent",        "one_tile_jpeg"};

// Each iteration decodes the image it is about to decide, then decides it; the ratio is the cost
// of Decide over the bare decode of the same file.
void BM_Decide(benchmark::State& st) {
  const int idx = int(st.range(0));
  const Kind kind = Kind(st.range(1));
  Sample& s = Get(idx);
  DeltaEncoder enc(kMaxDecodePixels, benchutil::ImagePool());
  ImagePtr a = s.base, b;
  switch (kind) {
    // A fresh copy of the base record: a different ImagePtr holding identical bytes.
    case kUnchangedSameFile: b = std::make_shared<ImageData>(*s.base); break;
    case kUnchangedOtherFile: b = s.reencoded; break;
    case kOneTile: b = s.oneTile; break;
    case kTenPercent: b = s.tenPct; break;
    case kFortyPercent: b = s.fortyPct; break;
    case kOneTileJPEG:
      a = s.jpegBase;
      b = s.jpegOneTile;
      break;
  }
  // Deciding a first gives the encoder a previous image, so the loop's first Decide, on b, is
  // already compared against it.
  enc.Decide(a);
  double dec = 0, dd = 0;
  std::size_t bytes = 0;
  int i = 0, wrong = 0;
  for (auto _ : st) {
    // Alternating the two files makes every Decide see a change (or, for the unchanged kinds,
    // the same pixels again).
    const ImagePtr& img = (i++ % 2 == 0) ? b : a;
    dec += Ms([&] { benchmark::DoNotOptimize(DecodeRaster(img->Format, img->Bytes)); });
    Decision d;
    dd += Ms([&] { d = enc.Decide(img); });
    bytes += d.Delta.size();
    // An outcome is wrong when an unchanged kind is not reported Unchanged or a changed kind is,
    // or when forty_percent is not a keyframe or another kind is; since a and b have equal pixels
    // for the unchanged kinds, every iteration of those must be Unchanged.
    const bool unchangedKind = kind == kUnchangedSameFile || kind == kUnchangedOtherFile;
    if (unchangedKind != d.Unchanged || (kind == kFortyPercent) != d.Keyframe) ++wrong;
  }
  const double n = double(st.iterations());
  st.counters["decode_ms"] = dec / n;
  st.counters["decide_ms"] = dd / n;
  st.counters["decide_per_decode"] = dd / dec;
  st.counters["delta_bytes"] = double(bytes) / n;
  st.counters["wrong_outcomes"] = wrong;
  st.SetLabel(std::string(kKindNames[kind]) + " " + std::to_string(kSizes[idx][0]) + "x" +
              std::to_string(kSizes[idx][1]));
}
BENCHMARK(BM_Decide)
    ->ArgsProduct({{0, 1, 2}, {kUnchangedSameFile, kUnchangedOtherFile, kOneTile, kTenPercent, kFortyPercent, kOneTileJPEG}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EncodePixmapRGBA8(benchmark::State& st) {
  Sample& s = Get(int(st.range(0)));
  double enc = 0, dec = 0;
  for (auto _ : st) {
    // EncodePixmap takes the pixels by move, so a fresh copy is made each iteration outside the
    // timed lambda and its cost stays out of encode_ms.
    std::vector<std::uint8_t> px = s.pic.px;
    enc += Ms([&] { benchmark::DoNotOptimize(EncodePixmap("bench", "rgba8", s.pic.w, s.pic.h, std::move(px))); });
    dec += Ms([&] { benchmark::DoNotOptimize(DecodeRaster("png", s.base->Bytes)); });
  }
  const double n = double(st.iterations());
  st.counters["encode_ms"] = enc / n;
  st.counters["encode_per_decode"] = enc / dec;
  Label(st, int(st.range(0)));
}
BENCHMARK(BM_EncodePixmapRGBA8)->Apply(SizeArgs);

void BM_EncodeKeyframe(benchmark::State& st) {
  Sample& s = Get(int(st.range(0)));
  double kf = 0, dec = 0;
  for (auto _ : st) {
    kf += Ms([&] { benchmark::DoNotOptimize(EncodeKeyframe(s.base)); });
    dec += Ms([&] { benchmark::DoNotOptimize(DecodeRaster("png", s.base->Bytes)); });
  }
  const double n = double(st.iterations());
  st.counters["keyframe_ms"] = kf / n;
  st.counters["keyframe_per_decode"] = kf / dec;
  // This is the size of the base PNG file.
  st.counters["frame_bytes"] = double(s.base->Bytes.size());
  Label(st, int(st.range(0)));
}
BENCHMARK(BM_EncodeKeyframe)->Apply(SizeArgs);

// --- bytes per edit ------------------------------------------------------------------------------

using testimg::Edit;
using testimg::kEditNames;
using testimg::kText, testimg::kRecolour, testimg::kMove, testimg::kPhoto, testimg::kScroll;

// The same frame with every tile written as a plain RGBA PNG at default compression.
std::size_t PlainFrameBytes(const std::vector<std::uint8_t>& frame, const Picture& src) {
  auto parsed = ParseFrame(frame);
  // A frame that does not parse, or is not a delta, counts at its own size, so it adds the same
  // bytes to both totals.
  if (!parsed.Ok() || parsed.value.Kind != FrameKind::Delta) return frame.size();
  std::size_t data = 0;
  for (const auto& t : parsed.value.Tiles) {
    // Each tile is cut from the source picture at its column and row and clipped at the right and
    // bottom edges: on 1920x1080, row 8 starts at y 1024 and is 56 rows high.
    const int x0 = t.Col * 128, y0 = t.Row * 128;
    RgbaView v{src.At(x0, y0), std::min(128, src.w - x0), std::min(128, src.h - y0), std::size_t(src.w) * 4};
    data += EncodePlainRasterPNG(v).value.size();
  }
  // Bytes 2 and 3 of the frame hold the metadata length, high byte first; the plain size keeps the
  // 4-byte header, that metadata and 8 bytes per tile and swaps only the tile data, so the
  // difference comes from the tile encoding alone.
  const std::size_t meta = (std::size_t(frame[2]) << 8) | frame[3];
  return 4 + meta + 8 * parsed.value.Tiles.size() + data;
}

void BM_EditSequence(benchmark::State& st) {
  const Edit edit = Edit(st.range(0));
  const int idx = int(st.range(1));
  const int w = kSizes[idx][0], h = kSizes[idx][1];
  // Everything is rebuilt inside the loop from fixed seeds (page 7, rng 99) and registration asks
  // for one iteration, so the counters describe a single, repeatable sequence.
  for (auto _ : st) {
    Page page = Page::Make(w, h, 7);
    std::mt19937 rng(99);
    DeltaEncoder enc(kMaxDecodePixels, benchutil::ImagePool());
    FrameDecoder viewer;
    auto first = PNG("seq", page.Draw());
    enc.Decide(first);
    // The viewer starts from the keyframe of the first picture, the same image the encoder decided
    // first, so each later delta applies to the base it was computed against.
    viewer.Apply(EncodeKeyframe(first).value);
    std::size_t ours = 0, plain = 0;
    int keyframes = 0, tiles = 0, jpegTiles = 0, edits = 0;
    bool identical = true;
    double ms = 0;
    const int steps = testimg::EditSteps(edit);
    for (int i = 0; i < steps; ++i, ++edits) {
      testimg::ApplyEdit(page, edit, i, rng);
      Picture pic = page.Draw();
      auto img = PNG("seq", pic);
      Decision d;
      ms += Ms([&] { d = enc.Decide(img); });
      std::vector<std::uint8_t> frame;
      if (d.Keyframe) {
        frame = EncodeKeyframe(img).value;
        ++keyframes;
        ours += frame.size();
        plain += frame.size();
      } else if (!d.Delta.empty()) {
        frame = d.Delta;
        ours += frame.size();
        plain += PlainFrameBytes(frame, pic);
        auto parsed = ParseFrame(frame);
        for (const auto& t : parsed.value.Tiles) {
          ++tiles;
          // JPEG files begin with the byte 0xff and PNG files with 0x89, so the first byte of a
          // tile's data tells its format.
          jpegTiles += t.Data[0] == 0xff;
        }
      }
      // A true result from Apply counts as a failure, and after every edit, whether or not a frame
      // was sent, the viewer's picture for "seq" must equal the drawn pixels byte for byte.
      if (!frame.empty() && viewer.Apply(frame)) identical = false;
      const auto* c = viewer.Current("seq");
      if (!c || c->Pix != pic.px) identical = false;
    }
    st.counters["bytes"] = double(ours);
    st.counters["plain_png_bytes"] = double(plain);
    // E.g. 30,000 bytes sent against 120,000 plain gives 75 percent saved; with no plain bytes the
    // figure is 0.
    st.counters["saved_pct"] = plain ? 100.0 * (1.0 - double(ours) / double(plain)) : 0;
    st.counters["decide_ms_per_edit"] = ms / edits;
    st.counters["keyframes"] = keyframes;
    st.counters["tiles"] = tiles;
    st.counters["jpeg_tiles"] = jpegTiles;
    st.counters["pixel_identical"] = identical ? 1 : 0;
  }
  st.SetLabel(std::string(kEditNames[edit]) + " " + std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_EditSequence)
    ->ArgsProduct({{kText, kRecolour, kMove, kPhoto, kScroll}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace ovelis::sync

BENCHMARK_MAIN();
