// The cloud relay's frame making against the LAN path's: bytes and CPU per one-word edit of a
// 1440×3200 artboard (the relay flattens, scales and compacts before its encoder decides; a LAN
// viewer's frame is the encoder's decision alone), and the first keyframe of a 6000×4000 artboard
// against decoding that artboard once. Ratios are measured inside the same iterations. The PUT
// itself (curl, TLS to the store) is not included.
//
// Run: relay_bench [benchmark flags].
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "signaling/relay.h"
#include "sync/codec.h"
#include "sync/design_images.h"
#include "image_pool.h"
#include "timing.h"

using namespace ovelis;
using testimg::Page;
using testimg::Picture;
using Clock = std::chrono::steady_clock;

namespace {

using benchutil::CpuMs;
using benchutil::Ms;

sync::ImagePtr png(const Picture& p) {
  auto img = std::make_shared<sync::ImageData>();
  img->ArtboardID = "bench";
  img->Width = p.w;
  img->Height = p.h;
  img->Format = "png";
  img->Bytes = sync::EncodePNG(p.px, p.w, p.h, std::size_t(p.w) * 4).value;
  return img;
}

logging::Logger quietLog() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return logging::Logger(std::make_shared<logging::FdWriter>(fd), logging::Level::kInfo);
}

std::unique_ptr<signaling::relaySession> session(std::int64_t appWidth) {
  return std::make_unique<signaling::relaySession>("bench", "app", signaling::relayWidthFor(appWidth), base::Stop(),
                                                   asio::system_executor(), benchutil::ImagePool());
}

void BM_OneWordEdit(benchmark::State& st) {
  Page page = Page::Make(1440, 3200, 7);
  auto before = png(page.Draw());
  page.lines[2] = page.lines[2] == "design" ? "mobile" : "design";  // one word of body text
  auto after = png(page.Draw());
  auto log = quietLog();
  // A 390-point phone: the relay's width limit is 1440, so nothing is scaled.
  auto relay = session(390);
  sync::DeltaEncoder lan(sync::kMaxDecodePixels, benchutil::ImagePool());
  const auto now = Clock::now();
  auto first = signaling::makeRelayFrame(*relay, before, now, log);
  relay->setBaseline(first.image->ArtboardID);
  lan.Decide(before);

  double relayCpu = 0, lanCpu = 0, relayWall = 0, lanWall = 0, relayBytes = 0, lanBytes = 0;
  int wrong = 0, i = 0;
  for (auto _ : st) {
    const auto& img = (i++ % 2 == 0) ? after : before;
    signaling::relayFrame f;
    relayCpu += CpuMs([&] { relayWall += Ms([&] { f = signaling::makeRelayFrame(*relay, img, now, log); }); });
    sync::Decision d;
    lanCpu += CpuMs([&] { lanWall += Ms([&] { d = lan.Decide(img); }); });
    relayBytes += double(f.body.size());
    lanBytes += double(d.Delta.size());
    if (f.kind != "delta" || d.Delta.empty()) ++wrong;
  }
  const double n = double(st.iterations());
  st.counters["relay_cpu_ms"] = relayCpu / n;
  st.counters["lan_cpu_ms"] = lanCpu / n;
  st.counters["relay_per_lan_cpu"] = relayCpu / lanCpu;
  st.counters["relay_per_lan_wall"] = relayWall / lanWall;
  st.counters["relay_bytes"] = relayBytes / n;
  st.counters["lan_bytes"] = lanBytes / n;
  st.counters["relay_per_lan_bytes"] = relayBytes / lanBytes;
  st.counters["wrong_outcomes"] = wrong;
  st.SetLabel(std::string("1440x3200 one word, relay image ") + first.image->Format);
}
BENCHMARK(BM_OneWordEdit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FirstKeyframeOfALargeArtboard(benchmark::State& st) {
  auto big = png(Page::Make(6000, 4000, 11).Draw());
  auto log = quietLog();
  double relayCpu = 0, decodeCpu = 0, relayWall = 0, decodeWall = 0;
  int wrong = 0;
  std::string size;
  for (auto _ : st) {
    // A fresh session each time: its encoder has no baseline, so this is the session's first frame.
    auto relay = session(1080);
    signaling::relayFrame f;
    relayCpu += CpuMs([&] { relayWall += Ms([&] { f = signaling::makeRelayFrame(*relay, big, Clock::now(), log); }); });
    decodeCpu += CpuMs([&] { decodeWall += Ms([&] { benchmark::DoNotOptimize(sync::DecodeRaster("png", big->Bytes)); }); });
    if (f.kind != "keyframe" || f.body.empty()) ++wrong;
    size = std::to_string(f.image->Width) + "x" + std::to_string(f.image->Height) + " " + f.image->Format;
  }
  const double n = double(st.iterations());
  st.counters["relay_ms"] = relayWall / n;
  st.counters["decode_ms"] = decodeWall / n;
  st.counters["relay_per_decode_wall"] = relayWall / decodeWall;
  st.counters["relay_per_decode_cpu"] = relayCpu / decodeCpu;
  st.counters["wrong_outcomes"] = wrong;
  st.SetLabel("6000x4000 -> " + size);
}
BENCHMARK(BM_FirstKeyframeOfALargeArtboard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
