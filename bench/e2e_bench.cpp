// The whole service on loopback: the built helper program with in-process plug-in and viewer
// clients. Latency of a one-tile edit against the in-process Decide of the same image, the
// helper's CPU per frame as viewers are added, the sustained rate of a fast-changing artboard, and
// a frame's delivery through a usbmux tunnel against a viewer on loopback.
//
// Run: e2e_bench [--helper=PATH] [benchmark flags]; the helper defaults to the one beside it.
// With OVELIS_BASELINE_HELPER=PATH the service benchmarks also run against that (older) helper.
#include <deque>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_usbmux.h"
#include "image_pool.h"
#include "sync/codec.h"
#include "sync/delta.h"
#include "tools/design_gen.h"
#include "tools/plugin_client.h"
#include "tools/viewer_client.h"

using namespace ovelis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_helperPath;

// One helper process on ephemeral ports in a private data folder; `env` is added to its environment.
class HelperProcess {
 public:
  explicit HelperProcess(const std::map<std::string, std::string>& env = {}) {
    char tmpl[] = "/tmp/ovelis-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string out = dir_ + "/helper.out";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("APPDATA", dir_.c_str(), 1);
      // Neither the machine's adb (which would start its server) nor its usbmuxd takes part
      // unless a benchmark brings its own.
      ::setenv("OV_ADB_PATH", (dir_ + "/no-adb").c_str(), 1);
      ::setenv("ADB_SERVER_SOCKET", ("localfilesystem:" + dir_ + "/no-adb-server").c_str(), 1);
      ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir_ + "/no-usbmuxd").c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(g_helperPath.c_str(), g_helperPath.c_str(), "-plugin-port=0", "-mobile-port=0", "-disable-mdns",
              "-mobile-addr=127.0.0.1", "-signaling-url=", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::regex lan(R"re("msg":"lan server listening".*"addr":"[^"]*:([0-9]+)")re");
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      std::ifstream f(out);
      std::stringstream ss;
      ss << f.rdbuf();
      std::string text = ss.str();
      std::smatch m;
      // The port file is written just after the bus logs that it listens; without it the plug-in
      // would dial the default port.
      if (std::regex_search(text, m, lan) && text.find("plugin bus listening") != std::string::npos &&
          std::filesystem::exists(dir_ + "/Ovelis/helper.port")) {
        lanPort = std::stoi(m[1]);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    auto b = tools::FindBus(dir_ + "/Ovelis");
    bus = b.value;
  }
  ~HelperProcess() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    std::filesystem::remove_all(dir_);
  }
  bool Ok() const { return lanPort != 0 && bus.port != 0; }
  // User + system CPU time of the helper so far.
  std::chrono::nanoseconds CPU() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return std::chrono::nanoseconds((utime + stime) * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK)));
  }
  long RSSKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

  int lanPort = 0;
  tools::BusAddress bus;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

std::vector<std::uint8_t> pngOf(const std::vector<std::uint8_t>& px, int w, int h) {
  return sync::EncodePNG(px, w, h, static_cast<std::size_t>(w) * 4).value;
}

// A design and the same design with one 128-pixel tile changed, or with every pixel changed (which
// the service sends as a keyframe).
struct EditPair {
  int w, h;
  std::vector<std::uint8_t> a, b;
};
EditPair onePair(int w, int h, bool whole = false) {
  auto px = tools::GenerateDesign(w, h, 7);
  EditPair p{w, h, pngOf(px, w, h), {}};
  if (whole) {
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] ^= 0x5A;
  } else {
    for (int y = 300; y < 340; ++y) {
      for (int x = 300; x < 340; ++x) px[(static_cast<std::size_t>(y) * w + x) * 4] ^= 0x5A;
    }
  }
  p.b = pngOf(px, w, h);
  return p;
}

bool connectPlugin(tools::PluginClient& plugin, const HelperProcess& hp) {
  tools::PluginConfig pc;
  pc.port = hp.bus.port;
  pc.token = hp.bus.token;
  auto err = plugin.Connect(pc);
  if (err) std::fprintf(stderr, "plug-in connect: %s\n", err.Text().c_str());
  return !err;
}

// A running helper with one plug-in showing artboard "bench" and one viewer; false (and the
// benchmark marked failed) when any of it did not come up.
bool startSession(benchmark::State& state, const HelperProcess& hp, tools::PluginClient& plugin,
                  tools::ViewerClient& viewer, int w, int h) {
  if (!hp.Ok()) {
    state.SkipWithError("helper did not start");
    return false;
  }
  tools::ViewerConfig vc;
  vc.port = hp.lanPort;
  if (!connectPlugin(plugin, hp)) {
    state.SkipWithError("plug-in could not connect");
    return false;
  }
  if (auto err = viewer.Connect(vc)) {
    state.SkipWithError(("viewer could not connect: " + err.Text()).c_str());
    return false;
  }
  plugin.SendArtboardList("doc", "Bench", {{"bench", "Bench", w, h, "", "", ""}});
  plugin.SendCurrentArtboard("bench");
  return true;
}

// Sends one image and returns when its bytes are on the socket.
Clock::time_point sendImage(tools::PluginClient& plugin, const std::vector<std::uint8_t>& png, int w, int h) {
  plugin.SendPixmap("bench", "png", w, h, png);
  plugin.Flush();
  return plugin.LastWriteDone();
}

// Arguments: width, height, and 0 for a one-tile edit or 1 for a whole new picture (a keyframe).
void BM_EditLatency(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  EditPair pair = onePair(w, h, state.range(2) != 0);

  // The floor: Decide of the same alternation in this process.
  double decideNs = 0;
  {
    sync::DeltaEncoder enc(sync::kMaxDecodePixels, benchutil::ImagePool());
    auto mk = [&](const std::vector<std::uint8_t>& bytes) {
      auto img = std::make_shared<sync::ImageData>();
      img->ArtboardID = "bench";
      img->Width = w;
      img->Height = h;
      img->Format = "png";
      img->Bytes = bytes;
      return sync::ImagePtr(img);
    };
    auto ia = mk(pair.a), ib = mk(pair.b);
    enc.Decide(ia);
    const int n = 10;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) enc.Decide(i % 2 ? ia : ib);
    decideNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  }

  HelperProcess hp;
  tools::PluginClient plugin;
  tools::ViewerClient viewer;
  if (!startSession(state, hp, plugin, viewer, w, h)) return;
  sendImage(plugin, pair.a, w, h);
  viewer.WaitFrames(1, 30s);
  std::this_thread::sleep_for(200ms);  // let the handshake's re-sent keyframe settle

  bool flip = true;
  double totalNs = 0;
  int deltas = 0;
  for (auto _ : state) {
    std::size_t before = viewer.Frames().size();
    auto sent = sendImage(plugin, flip ? pair.b : pair.a, w, h);
    flip = !flip;
    auto frames = viewer.WaitFrames(before + 1, 30s);
    if (frames.size() <= before) {
      state.SkipWithError("no frame arrived");
      return;
    }
    auto lat = std::chrono::duration<double>(frames[before].receivedAt - sent).count();
    deltas += frames[before].kind == "delta";
    totalNs += lat * 1e9;
    state.SetIterationTime(lat);
  }
  double meanNs = totalNs / static_cast<double>(state.iterations());
  state.counters["decide_ms"] = decideNs / 1e6;
  state.counters["e2e_ms"] = meanNs / 1e6;
  state.counters["e2e_over_decide"] = meanNs / decideNs;
  state.counters["delta_share"] = static_cast<double>(deltas) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EditLatency)->Args({1920, 1080, 0})->Args({3840, 2160, 0})->Args({3840, 2160, 1})->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_FanOut(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  const int w = 1920, h = 1080;
  EditPair pair = onePair(w, h);
  HelperProcess hp;
  if (!hp.Ok()) {
    state.SkipWithError("helper did not start");
    return;
  }
  tools::PluginClient plugin;
  if (!connectPlugin(plugin, hp)) {
    state.SkipWithError("plug-in could not connect");
    return;
  }
  std::vector<std::unique_ptr<tools::ViewerClient>> vs;
  for (int i = 0; i < viewers; ++i) {
    auto v = std::make_unique<tools::ViewerClient>();
    tools::ViewerConfig vc;
    vc.port = hp.lanPort;
    vc.deviceID = "bench-" + std::to_string(i);
    // Each from its own loopback address, as devices are: the service caps connections per address.
    vc.localAddress = "127.0.1." + std::to_string(1 + i);
    if (auto err = v->Connect(vc)) {
      state.SkipWithError(("viewer could not connect: " + err.Text()).c_str());
      return;
    }
    vs.push_back(std::move(v));
  }
  plugin.SendArtboardList("doc", "Bench", {{"bench", "Bench", w, h, "", "", ""}});
  plugin.SendCurrentArtboard("bench");
  sendImage(plugin, pair.a, w, h);
  for (auto& v : vs) v->WaitFrames(1, 30s);
  std::this_thread::sleep_for(300ms);

  bool flip = true;
  double cpuNs = 0;
  for (auto _ : state) {
    std::vector<std::size_t> before;
    for (auto& v : vs) before.push_back(v->Frames().size());
    auto c0 = hp.CPU();
    sendImage(plugin, flip ? pair.b : pair.a, w, h);
    flip = !flip;
    for (std::size_t i = 0; i < vs.size(); ++i) vs[i]->WaitFrames(before[i] + 1, 30s);
    std::this_thread::sleep_for(20ms);  // writes to the last viewers finish after its receipt
    cpuNs += static_cast<double>((hp.CPU() - c0).count());
  }
  state.counters["helper_cpu_ms_per_frame"] = cpuNs / static_cast<double>(state.iterations()) / 1e6;
  state.counters["viewers"] = viewers;
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(50)->Iterations(20)->Unit(benchmark::kMillisecond);

// Two devices on one artboard edited 5 times a second for 12 s: one acknowledges every frame at
// once, one 1.5 s late (weak Wi-Fi, a busy phone). Bytes and frame kinds per device, and whether
// each ends showing the last image exactly.
void BM_MixedSpeedFanOut(benchmark::State& state) {
  const int w = 1920, h = 1080;
  std::vector<std::vector<std::uint8_t>> pixels, frames;
  for (int i = 0; i < 60; ++i) {
    pixels.push_back(tools::GenerateDesign(w, h, i));
    frames.push_back(pngOf(pixels.back(), w, h));
  }
  HelperProcess hp;
  tools::PluginClient plugin;
  tools::ViewerClient fast;
  if (!startSession(state, hp, plugin, fast, w, h)) return;
  tools::ViewerClient slow;
  tools::ViewerConfig sc;
  sc.port = hp.lanPort;
  sc.deviceID = "slow";
  sc.localAddress = "127.0.1.2";
  sc.autoAck = false;
  std::mutex mu;
  std::deque<Clock::time_point> arrived;
  slow.OnFrame = [&](const tools::FrameEvent& e) {
    std::lock_guard l(mu);
    arrived.push_back(e.receivedAt);
  };
  if (auto err = slow.Connect(sc)) {
    state.SkipWithError(("slow viewer could not connect: " + err.Text()).c_str());
    return;
  }
  auto ackLate = [&] {
    std::lock_guard l(mu);
    while (!arrived.empty() && Clock::now() - arrived.front() >= 1500ms) {
      arrived.pop_front();
      slow.Ack();
    }
  };
  std::size_t last = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int i = 0;
    for (auto next = t0; Clock::now() - t0 < 12s; next += 200ms, ++i) {
      while (Clock::now() < next) {
        ackLate();
        std::this_thread::sleep_for(10ms);
      }
      last = static_cast<std::size_t>(i) % frames.size();
      plugin.SendPixmap("bench", "png", w, h, frames[last]);
    }
    plugin.Flush();
    for (auto end = Clock::now() + 4s; Clock::now() < end;) {
      ackLate();
      std::this_thread::sleep_for(10ms);
    }
  }
  auto report = [&](const char* name, const tools::ViewerClient& v) {
    double bytes = 0, keys = 0, deltas = 0;
    for (const auto& f : v.Frames()) {
      bytes += static_cast<double>(f.bytes);
      (f.kind == "keyframe" ? keys : deltas) += 1;
    }
    auto canvas = v.Canvas("bench");
    bool exact = canvas && canvas->Pix == pixels[last];
    state.counters[std::string(name) + "_KB"] = bytes / 1000;
    state.counters[std::string(name) + "_keyframes"] = keys;
    state.counters[std::string(name) + "_deltas"] = deltas;
    state.counters[std::string(name) + "_exact"] = exact ? 1 : 0;
  };
  report("fast", fast);
  report("slow", slow);
}
BENCHMARK(BM_MixedSpeedFanOut)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SustainedEdits(benchmark::State& state) {
  const int w = 1920, h = 1080;
  // A progress bar and counter change at every step, like a designer dragging a slider.
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(pngOf(tools::GenerateDesign(w, h, i), w, h));
  HelperProcess hp;
  tools::PluginClient plugin;
  tools::ViewerClient viewer;
  if (!startSession(state, hp, plugin, viewer, w, h)) return;
  for (auto _ : state) {
    std::size_t before = viewer.Frames().size();
    auto c0 = hp.CPU();
    auto t0 = Clock::now();
    const auto run = 3s;
    int i = 0;
    for (auto next = t0; Clock::now() - t0 < run; next += 16ms, ++i) {
      std::this_thread::sleep_until(next);
      plugin.SendPixmap("bench", "png", w, h, frames[static_cast<std::size_t>(i) % frames.size()]);
    }
    plugin.Flush();
    std::this_thread::sleep_for(300ms);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["sent_fps"] = i / std::chrono::duration<double>(run).count();
    state.counters["delivered_fps"] = static_cast<double>(viewer.Frames().size() - before) / secs;
    state.counters["helper_cpu_pct"] = 100.0 * static_cast<double>((hp.CPU() - c0).count()) / (secs * 1e9);
    state.counters["helper_rss_MiB"] = static_cast<double>(hp.RSSKiB()) / 1024.0;
  }
}
BENCHMARK(BM_SustainedEdits)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same artboard delivered two ways, by two helpers alike but for their device: a viewer that
// connected to the LAN port on loopback, and one the helper dialled through a usbmux tunnel (the
// in-process fake relaying to the viewer's listening port). Iterations alternate between them.
// Case 0 alternates a design with its inverse (every tile changes: keyframes), case 1 a one-tile
// edit (deltas), case 2 is case 0 with photo-like noise, so that the keyframe is megabytes; every
// frame's kind is checked.
void BM_TunnelOverLoopback(benchmark::State& state) {
  const int w = 3840, h = 2160;
  const int which = static_cast<int>(state.range(0));
  const std::string wantKind = which == 1 ? "delta" : "keyframe";
  EditPair pair{w, h, {}, {}};
  if (which == 1) {
    pair = onePair(w, h);
  } else {
    auto px = tools::GenerateDesign(w, h, 7);
    if (which == 2) {
      std::uint32_t x = 2463534242u;
      for (std::size_t i = 0; i < px.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        for (int c = 0; c < 3; ++c) px[i + c] ^= static_cast<std::uint8_t>((x >> (8 * c)) & 0x0F);
      }
    }
    pair.a = pngOf(px, w, h);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] ^= 0xFF;
      px[i + 1] ^= 0xFF;
      px[i + 2] ^= 0xFF;
    }
    pair.b = pngOf(px, w, h);
  }

  HelperProcess direct;
  tools::PluginClient directPlugin;
  tools::ViewerClient directViewer;
  if (!startSession(state, direct, directPlugin, directViewer, w, h)) return;

  // The device: a viewer waiting on loopback for the tunnel's far end to dial it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  bench::FakeUsbmux mux({{5, "00008101-000A1B2C"}}, listener.local_endpoint().port());
  if (!mux.Ok()) {
    state.SkipWithError("usbmux socket could not listen");
    return;
  }
  HelperProcess tunnel({{"USBMUXD_SOCKET_ADDRESS", mux.Address()}});
  if (!tunnel.Ok()) {
    state.SkipWithError("helper did not start");
    return;
  }
  tools::PluginClient tunnelPlugin;
  tools::ViewerClient tunnelViewer;
  if (!connectPlugin(tunnelPlugin, tunnel)) {
    state.SkipWithError("plug-in could not connect");
    return;
  }
  tunnelPlugin.Send("set_usb_enabled", {{"enabled", true}});
  tools::ViewerConfig vc;
  vc.deviceID = "bench-usb";
  if (auto err = tunnelViewer.Accept(vc, listener, 30s)) {
    state.SkipWithError(("tunnel viewer was not dialled: " + err.Text()).c_str());
    return;
  }
  tunnelPlugin.SendArtboardList("doc", "Bench", {{"bench", "Bench", w, h, "", "", ""}});
  tunnelPlugin.SendCurrentArtboard("bench");

  struct Path {
    tools::PluginClient& plugin;
    tools::ViewerClient& viewer;
    bool flip = true;
    std::vector<double> ms = {};
    int wrongKind = 0;
    std::size_t bytes = 0;

    double Mean() const { return std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()); }
    double Median() const {
      auto v = ms;
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
  };
  Path paths[2] = {{directPlugin, directViewer}, {tunnelPlugin, tunnelViewer}};
  for (auto& p : paths) {
    sendImage(p.plugin, pair.a, w, h);
    if (p.viewer.WaitFrames(1, 60s).empty()) {
      state.SkipWithError("the first frame did not arrive");
      return;
    }
  }
  std::this_thread::sleep_for(300ms);  // let the handshakes' re-sent keyframes settle

  int i = 0;
  for (auto _ : state) {
    Path& p = paths[i++ % 2];
    std::size_t before = p.viewer.Frames().size();
    auto sent = sendImage(p.plugin, p.flip ? pair.b : pair.a, w, h);
    p.flip = !p.flip;
    auto frames = p.viewer.WaitFrames(before + 1, 60s);
    if (frames.size() <= before) {
      state.SkipWithError("no frame arrived");
      return;
    }
    const auto& f = frames[before];
    auto lat = std::chrono::duration<double>(f.receivedAt - sent).count();
    p.ms.push_back(lat * 1e3);
    p.bytes += f.bytes;
    p.wrongKind += f.kind != wantKind;
    state.SetIterationTime(lat);
  }
  if (paths[0].ms.empty() || paths[1].ms.empty()) {
    state.SkipWithError("needs at least two iterations");
    return;
  }
  if (paths[0].wrongKind + paths[1].wrongKind > 0) {
    state.SkipWithError(("frames were not all of kind " + wantKind).c_str());
    return;
  }
  if (mux.Connected() != 1) {
    state.SkipWithError("the tunnel was not opened exactly once");
    return;
  }
  double directMs = paths[0].Mean(), tunnelMs = paths[1].Mean();
  state.counters["direct_ms"] = directMs;
  state.counters["tunnel_ms"] = tunnelMs;
  state.counters["tunnel_over_direct"] = tunnelMs / directMs;
  // Medians, which one slow frame does not move.
  state.counters["direct_median_ms"] = paths[0].Median();
  state.counters["tunnel_median_ms"] = paths[1].Median();
  state.counters["frame_KiB"] = static_cast<double>(paths[0].bytes) / static_cast<double>(paths[0].ms.size()) / 1024.0;
}
BENCHMARK(BM_TunnelOverLoopback)
    ->ArgName("case")  // 0: keyframes of a design, 1: one-tile deltas, 2: keyframes of a noisy image
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--helper=", 9) == 0) {
      g_helperPath = argv[i] + 9;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_helperPath.empty()) {
    g_helperPath = (std::filesystem::path(argv[0]).parent_path() / "helper").string();
  }
  // An older build's helper, run through the same service benchmarks in the same run, so that a
  // before/after table comes from one run (scripts/bench passes one flag set to every program,
  // hence the environment).
  if (const char* base = std::getenv("OVELIS_BASELINE_HELPER"); base && *base) {
    static std::string baseline = base;
    auto against = [](void (*bm)(benchmark::State&)) {
      return [bm](benchmark::State& st) {
        const std::string own = std::exchange(g_helperPath, baseline);
        bm(st);
        g_helperPath = own;
      };
    };
    benchmark::RegisterBenchmark("BM_EditLatency/baseline", against(BM_EditLatency))
        ->Args({1920, 1080, 0})
        ->Args({3840, 2160, 0})
        ->Args({3840, 2160, 1})
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SustainedEdits/baseline", against(BM_SustainedEdits))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_MixedSpeedFanOut/baseline", against(BM_MixedSpeedFanOut))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
