// What the preview history costs a frame: one design state and LAN server in this process with a
// viewer on loopback. Each iteration hands the state three edits in turn: with no history, with the
// recorder (the write queued for the local thread), and with a listener that saves on the calling
// thread as a plain reading of the behaviour would. Every image is due for saving (the store's
// clock moves 9 s per image), so each "on" frame pays for a hash and a file write.
//
// Counters: *_ms is the time from UpdateImage to the frame at the viewer; *_call_ms the time the
// UpdateImage call itself took on the calling thread (a plug-in session's image pool thread, which
// takes the session's next image only after it); *_listener_ms one listener's OnImageChanged alone
// (wall and calling-thread CPU time).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>

#include "base/runtime.h"
#include "helper/history_wiring.h"
#include "history/store.h"
#include "sync/codec.h"
#include "sync/state.h"
#include "tools/design_gen.h"
#include "tools/viewer_client.h"
#include "transport/lan_server.h"

using namespace ovelis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread: what a call costs apart from being descheduled.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The literal reading: the write happens inside the listener call.
class syncSaver final : public sync::Listener {
 public:
  syncSaver(history::Store& store, sync::State& state) : store_(store), state_(state) { state_.AddListener(this); }
  ~syncSaver() override { state_.RemoveListener(this); }
  void OnActiveArtboardChanged(const std::string&) override {}
  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override {}
  void OnImageChanged(const sync::ImagePtr& img, const std::shared_ptr<const sync::Predecoded>&) override {
    store_.Save(state_.ActiveTool(), img->ArtboardID, "Bench", img->Format, img->Bytes);
  }

 private:
  history::Store& store_;
  sync::State& state_;
};

// `count` distinct 1920x1080 pictures, each one edited tile away from the first. Case 1 adds
// photo-like noise, which makes the PNG megabytes.
std::vector<sync::ImagePtr> pictures(int w, int h, bool noisy, int count) {
  auto px = tools::GenerateDesign(w, h, 7);
  if (noisy) {
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < px.size(); i += 4) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      for (int c = 0; c < 3; ++c) px[i + c] ^= static_cast<std::uint8_t>((x >> (8 * c)) & 0x0F);
    }
  }
  std::vector<sync::ImagePtr> out;
  for (int k = 0; k < count; ++k) {
    auto edited = px;
    for (int y = 500; y < 540; ++y)
      for (int x = 128 * k; x < 128 * k + 40; ++x) edited[(static_cast<std::size_t>(y) * w + x) * 4] ^= 0x5a;
    auto d = std::make_shared<sync::ImageData>();
    d->ArtboardID = "a1";
    d->Width = w;
    d->Height = h;
    d->Format = "png";
    d->Bytes = sync::EncodePNG(sync::DecodedImage{w, h, std::move(edited)}).value;
    d->CapturedAt = std::chrono::system_clock::now();
    out.push_back(std::move(d));
  }
  return out;
}

void BM_HistoryFrameCost(benchmark::State& state) {
  const int w = 1920, h = 1080;
  auto images = pictures(w, h, state.range(0) == 1, 5);
  char tmpl[] = "/tmp/ovelis-history-bench-XXXXXX";
  const std::string dataDir = ::mkdtemp(tmpl);

  base::Runtime rt;
  sync::State st;
  base::Stop stop;
  transport::LANServerOptions o;
  o.listenAddress = "127.0.0.1";
  transport::LANServer lan(st, 0, logging::Logger(), rt.Exec(), o);
  auto serving = std::async(std::launch::async, [&] { return lan.Start(stop); });
  while (lan.Port() == 0) std::this_thread::sleep_for(1ms);
  st.RegisterTool("photoshop");
  sync::Artboard a;
  a.ID = "a1";
  a.Name = "Bench";
  a.Width = w;
  a.Height = h;
  st.SetArtboards("photoshop", {a}, "a1");
  st.UpdateImage("photoshop", images[0]);

  std::atomic<std::int64_t> ticks{0};
  history::Store store(dataDir, logging::Logger(),
                       [&] { return history::TimePoint(std::chrono::seconds(1741600000 + 9 * ticks++)); });

  tools::ViewerClient viewer;
  tools::ViewerConfig vc;
  vc.port = lan.Port();
  if (auto err = viewer.Connect(vc)) return state.SkipWithError(err.Text().c_str());
  viewer.WaitFrames(1, 60s);
  std::this_thread::sleep_for(200ms);

  enum Mode { kOff, kRecorder, kSync, kModes };
  double latency[kModes] = {}, call[kModes] = {}, listener[kModes] = {}, listenerCpu[kModes] = {};
  std::size_t next = 1;
  int n = 0;
  for (auto _ : state) {
    for (int m = 0; m < kModes; ++m) {
      std::optional<helper::historyRecorder> rec;
      std::optional<syncSaver> saver;
      if (m == kRecorder) rec.emplace(store, st, logging::Logger(), rt.Exec().local);
      if (m == kSync) saver.emplace(store, st);
      const auto& img = images[next++ % images.size()];
      std::size_t want = viewer.Frames().size() + 1;
      auto t0 = Clock::now();
      st.UpdateImage("photoshop", img);
      auto t1 = Clock::now();
      auto frames = viewer.WaitFrames(want, 60s);
      if (frames.size() < want) return state.SkipWithError("no frame arrived");
      latency[m] += std::chrono::duration<double, std::milli>(frames[want - 1].receivedAt - t0).count();
      call[m] += std::chrono::duration<double, std::milli>(t1 - t0).count();
      // The listener alone, called directly with the next picture (due as well).
      if (m != kOff) {
        const auto& again = images[next++ % images.size()];
        auto l0 = Clock::now();
        double c0 = threadCpuMs();
        if (rec) rec->OnImageChanged(again, nullptr);
        if (saver) saver->OnImageChanged(again, nullptr);
        listenerCpu[m] += threadCpuMs() - c0;
        listener[m] += std::chrono::duration<double, std::milli>(Clock::now() - l0).count();
      }
      rec.reset();  // waits for its write, outside the measured span
      saver.reset();
      std::filesystem::remove_all(store.Root());
    }
    ++n;
  }
  viewer.Close();
  stop.Fire();
  serving.wait();
  std::filesystem::remove_all(dataDir);

  state.counters["off_ms"] = latency[kOff] / n;
  state.counters["recorder_ms"] = latency[kRecorder] / n;
  state.counters["sync_ms"] = latency[kSync] / n;
  state.counters["recorder_over_off"] = latency[kRecorder] / latency[kOff];
  state.counters["off_call_ms"] = call[kOff] / n;
  state.counters["recorder_call_ms"] = call[kRecorder] / n;
  state.counters["sync_call_ms"] = call[kSync] / n;
  state.counters["recorder_listener_ms"] = listener[kRecorder] / n;
  state.counters["sync_listener_ms"] = listener[kSync] / n;
  state.counters["recorder_listener_cpu_ms"] = listenerCpu[kRecorder] / n;
  state.counters["sync_listener_cpu_ms"] = listenerCpu[kSync] / n;
  state.counters["png_KiB"] = static_cast<double>(images[0]->Bytes.size()) / 1024.0;
}
BENCHMARK(BM_HistoryFrameCost)
    ->ArgName("noisy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
