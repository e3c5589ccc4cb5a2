// The codec's hot paths against what they replaced or are bounded by, each pair measured in the same
// iterations so the ratios hold on a noisy machine: PNG decoding (libspng against the fast decoder)
// of design images, tile hashing against memcpy of the image, and delta tiles written by zlib
// against libdeflate (CPU per tile, and bytes per edit of design edit sequences).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "sync/codec.h"
#include "sync/codec_detail.h"
#include "sync/delta.h"
#include "sync/design_images.h"
#include "sync/frame.h"
#include "sync/tile_hash.h"
#include "sync/tile_png.h"
#include "image_pool.h"
#include "timing.h"

namespace ovelis::sync {
namespace {

using benchutil::CpuMs;
using benchutil::Ms;
using testimg::Page;
using testimg::Picture;

const int kSizes[][2] = {{1920, 1080}, {3840, 2160}};

std::string SizeName(int idx) { return std::to_string(kSizes[idx][0]) + "x" + std::to_string(kSizes[idx][1]); }

// Thread CPU time of one call, in milliseconds: the tile encoders run on the calling thread only.
template <class F>
double ThreadCpuMs(F&& f) {
  return CpuMs(std::forward<F>(f), CLOCK_THREAD_CPUTIME_ID);
}

// The design page at a size, as a plug-in would send it: RGBA as most exports are, or RGB.
struct Files {
  Picture pic;
  std::vector<std::uint8_t> rgba, rgb;
};

const Files& Get(int idx) {
  static std::map<int, std::unique_ptr<Files>> cache;
  auto& f = cache[idx];
  if (!f) {
    f = std::make_unique<Files>();
    f->pic = Page::Make(kSizes[idx][0], kSizes[idx][1], 42).Draw();
    f->rgba = EncodePlainRasterPNG(View(f->pic)).value;
    f->rgb = EncodePNG(DecodedImage{f->pic.w, f->pic.h, f->pic.px}).value;
  }
  return *f;
}

void BM_PNGDecode(benchmark::State& st) {
  const int idx = int(st.range(0));
  const bool rgb = st.range(1) == 1;
  const Files& f = Get(idx);
  const auto& file = rgb ? f.rgb : f.rgba;
  double spng = 0, fast = 0;
  bool same = true;
  for (auto _ : st) {
    base::Result<Raster> a, b;
    detail::ForceReferencePNG(true);
    spng += Ms([&] { a = DecodeRaster("png", file); });
    detail::ForceReferencePNG(false);
    fast += Ms([&] { b = DecodeRaster("png", file); });
    same = same && a.Ok() && b.Ok() && std::memcmp(a.value.Pix.get(), b.value.Pix.get(), a.value.ByteSize()) == 0;
  }
  const double n = double(st.iterations());
  st.counters["libspng_ms"] = spng / n;
  st.counters["fast_ms"] = fast / n;
  st.counters["speedup"] = spng / fast;
  st.counters["identical"] = same ? 1 : 0;
  st.SetLabel(std::string(rgb ? "rgb " : "rgba ") + SizeName(idx));
}
BENCHMARK(BM_PNGDecode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// Hashing every tile (on the image pool, as the delta path does) against one memcpy of the image;
// the kernel alone on the calling thread too, against the same copy.
void BM_HashVsMemcpy(benchmark::State& st) {
  const int idx = int(st.range(0));
  const Files& f = Get(idx);
  auto r = DecodeRaster("png", f.rgba);
  const RgbaView v{r.value.Pix.get(), r.value.Width, r.value.Height, r.value.Stride()};
  std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[r.value.ByteSize()]);
  std::memset(dst.get(), 1, r.value.ByteSize());
  std::vector<std::uint64_t> out(std::size_t(CeilDiv(v.Width, kTileSize)) * std::size_t(CeilDiv(v.Height, kTileSize)));
  double mc = 0, hs = 0, band = 0;
  for (auto _ : st) {
    mc += Ms([&] {
      std::memcpy(dst.get(), v.Pix, r.value.ByteSize());
      benchmark::ClobberMemory();
    });
    hs += Ms([&] { benchmark::DoNotOptimize(HashTiles(v, r.value.Opaque, benchutil::ImagePool())); });
    band += Ms([&] {
      for (int b = 0; b < CeilDiv(v.Height, kTileSize); ++b) HashBand(v, b, r.value.Opaque, out.data());
      benchmark::ClobberMemory();
    });
  }
  st.counters["memcpy_ms"] = mc / double(st.iterations());
  st.counters["hash_ms"] = hs / double(st.iterations());
  st.counters["hash_per_memcpy"] = hs / mc;
  st.counters["one_thread_hash_per_memcpy"] = band / mc;
  st.SetLabel(SizeName(idx));
}
BENCHMARK(BM_HashVsMemcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using testimg::Edit;
using testimg::kEditNames;
using testimg::kText, testimg::kRecolour, testimg::kMove, testimg::kPhoto, testimg::kScroll;

struct EditRun {
  std::size_t bytes = 0;  // every frame of the sequence
  int edits = 0;
  std::vector<Picture> deltaPics;                         // the picture of each delta
  std::vector<std::vector<std::pair<int, int>>> deltaTiles;  // and its tiles
};

// The edit sequence of delta_bench's BM_EditSequence, decided with the tile writer as it is set.
EditRun RunEdits(Edit edit, int idx) {
  EditRun run;
  Page page = Page::Make(kSizes[idx][0], kSizes[idx][1], 7);
  std::mt19937 rng(99);
  DeltaEncoder enc(kMaxDecodePixels, benchutil::ImagePool());
  auto record = [](const Picture& p) {
    auto img = std::make_shared<ImageData>();
    img->ArtboardID = "seq";
    img->Width = p.w;
    img->Height = p.h;
    img->Format = "png";
    img->Bytes = EncodePlainRasterPNG(View(p)).value;
    return img;
  };
  enc.Decide(record(page.Draw()));
  const int steps = testimg::EditSteps(edit);
  for (int i = 0; i < steps; ++i, ++run.edits) {
    testimg::ApplyEdit(page, edit, i, rng);
    Picture pic = page.Draw();
    auto img = record(pic);
    Decision d = enc.Decide(img);
    if (d.Keyframe) {
      run.bytes += EncodeKeyframe(img).value.size();
    } else if (!d.Delta.empty()) {
      run.bytes += d.Delta.size();
      auto parsed = ParseFrame(d.Delta);
      std::vector<std::pair<int, int>> tiles;
      for (const auto& t : parsed.value.Tiles) tiles.emplace_back(t.Col, t.Row);
      run.deltaTiles.push_back(std::move(tiles));
      run.deltaPics.push_back(std::move(pic));
    }
  }
  return run;
}

void BM_TileEncode(benchmark::State& st) {
  const Edit edit = Edit(st.range(0));
  const int idx = int(st.range(1));
  detail::UseZlibTiles(true);
  const EditRun before = RunEdits(edit, idx);
  detail::UseZlibTiles(false);
  const EditRun after = RunEdits(edit, idx);
  double zlibCpu = 0, deflateCpu = 0;
  std::size_t zlibBytes = 0, deflateBytes = 0, tiles = 0;
  bool decodes = true;
  for (auto _ : st) {
    for (std::size_t k = 0; k < after.deltaPics.size(); ++k) {
      const Picture& p = after.deltaPics[k];
      for (auto [col, row] : after.deltaTiles[k]) {
        const RgbaView v{p.At(col * 128, row * 128), std::min(128, p.w - col * 128), std::min(128, p.h - row * 128),
                         std::size_t(p.w) * 4};
        base::Result<std::vector<std::uint8_t>> a, b;
        zlibCpu += ThreadCpuMs([&] { a = EncodeRasterPNGZlib(v); });
        deflateCpu += ThreadCpuMs([&] { b = EncodeRasterPNG(v); });
        zlibBytes += a.value.size();
        deflateBytes += b.value.size();
        ++tiles;
        auto back = DecodeRasterSniff(b.value);
        decodes = decodes && back.Ok() && back.value.Width == v.Width;
      }
    }
  }
  const double n = double(std::max<std::size_t>(tiles, 1));
  st.counters["zlib_ms_per_tile"] = zlibCpu / n;
  st.counters["deflate_ms_per_tile"] = deflateCpu / n;
  st.counters["cpu_ratio"] = tiles ? deflateCpu / zlibCpu : 0;
  st.counters["zlib_png_bytes"] = double(zlibBytes) / double(st.iterations());
  st.counters["deflate_png_bytes"] = double(deflateBytes) / double(st.iterations());
  st.counters["bytes_per_edit_zlib"] = double(before.bytes) / before.edits;
  st.counters["bytes_per_edit_deflate"] = double(after.bytes) / after.edits;
  st.counters["tiles_decode"] = decodes ? 1 : 0;
  st.SetLabel(std::string(kEditNames[edit]) + " " + SizeName(idx));
}
BENCHMARK(BM_TileEncode)
    ->ArgsProduct({{kText, kRecolour, kMove, kPhoto, kScroll}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace ovelis::sync

BENCHMARK_MAIN();
