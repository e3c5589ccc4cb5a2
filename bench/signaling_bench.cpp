// The signaling clients in this process against the signaling simulator on loopback: how long a
// new artboard list takes to reach the server with seven tools connected, the CPU one client
// spends on a burst of peer lists, and whether a client's memory stays put over a long stream of
// server messages.
//
// Run: signaling_bench [benchmark flags]. The simulator runs on a thread of this process; its CPU
// and the sending thread's are reported apart from the clients'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "logging/logger.h"
#include "signaling/jwt.h"
#include "signaling/manager.h"
#include "tools/signaling_sim.h"

using namespace ovelis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

const std::string kKey = "0123456789abcdef01234567";
const std::vector<std::string> kTools = {"figma", "sketch", "xd", "photoshop", "illustrator", "jsdesign", "mastergo"};

logging::Logger quietLog() {
  // The service logs at info to a file; /dev/null keeps the formatting and the write.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return logging::Logger(std::make_shared<logging::FdWriter>(fd), logging::Level::kInfo);
}

signaling::Config config(int port) {
  signaling::Config c;
  c.URL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  c.AuthTokenFn = [] { return signaling::SignalingJWT(kKey, "bench-user"); };
  return c;
}

// Fixed addresses and a known NAT verdict: no interface listing, no STUN probe.
signaling::ClientOptions clientOptions() {
  signaling::ClientOptions o;
  o.addresses = [] {
    netutil::IPv4Selection s;
    s.Candidates = {"192.168.1.20"};
    s.Primary = "192.168.1.20";
    s.Advertised = {"192.168.1.20"};
    return s;
  };
  o.cachedNAT = [] { return std::string("cone"); };
  o.ensureNAT = [](const base::Stop&, const std::string&, const logging::Logger&) { return std::string("cone"); };
  return o;
}

double cpuSeconds(clockid_t clk) {
  timespec ts{};
  if (::clock_gettime(clk, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string firstArtboardID(const json& payload) {
  if (!payload.is_object()) return "";
  auto a = payload.find("artboards");
  if (a == payload.end() || !a->is_array() || a->empty() || !(*a)[0].is_object()) return "";
  auto id = (*a)[0].find("id");
  return id != (*a)[0].end() && id->is_string() ? id->get<std::string>() : "";
}

// The simulator and the events the benchmarks wait for, signalled from its thread.
class Server {
 public:
  Server() {
    tools::SignalingSimOptions o;
    o.key = kKey;
    sim_ = std::make_unique<tools::SignalingSim>(o);
    // Every connection and message is handled on the simulator's one thread.
    sim_->OnClient = [this](const tools::SignalingSim::Client&) {
      std::lock_guard l(mu_);
      if (!haveClock_) haveClock_ = ::pthread_getcpuclockid(::pthread_self(), &simClock_) == 0;
    };
    sim_->OnMessage = [this](const tools::SignalingSim::Received& r) { onMessage(r); };
    ok_ = !sim_->Start();
  }
  // The simulator's thread calls into the members below until it is gone.
  ~Server() { sim_.reset(); }

  bool Ok() const { return ok_; }
  tools::SignalingSim& Sim() { return *sim_; }

  // CPU time of the simulator's thread so far; 0 before its first client.
  double SimCPU() {
    std::lock_guard l(mu_);
    return haveClock_ ? cpuSeconds(simClock_) : 0;
  }

  bool WaitRegistered(std::size_t tools, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return registered_.size() >= tools; });
  }

  // The next register_plugin of `tool` whose first artboard is `id`.
  void Expect(const std::string& tool, const std::string& id) {
    std::lock_guard l(mu_);
    wantTool_ = tool;
    wantID_ = id;
    seen_.reset();
  }
  std::optional<Clock::time_point> WaitExpected(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return seen_.has_value(); });
    return seen_;
  }

  std::size_t Pongs() {
    std::lock_guard l(mu_);
    return pongs_;
  }
  bool WaitPongs(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pongs_ >= n; });
  }

 private:
  void onMessage(const tools::SignalingSim::Received& r) {
    auto at = Clock::now();
    if (r.type == "pong") {
      std::lock_guard l(mu_);
      ++pongs_;
      cv_.notify_all();
      return;
    }
    if (r.type != "register_plugin" || !r.payload.is_object()) return;
    std::string tool = r.payload.value("tool", "");
    std::string first = firstArtboardID(r.payload);
    std::lock_guard l(mu_);
    registered_.insert(tool);
    if (!seen_ && tool == wantTool_ && first == wantID_) seen_ = at;
    cv_.notify_all();
  }

  std::unique_ptr<tools::SignalingSim> sim_;
  bool ok_ = false;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool haveClock_ = false;
  clockid_t simClock_{};
  std::set<std::string> registered_;
  std::string wantTool_, wantID_;
  std::optional<Clock::time_point> seen_;
  std::size_t pongs_ = 0;
};

std::vector<sync::Artboard> artboards(int version, int n) {
  std::vector<sync::Artboard> out;
  for (int k = 0; k < n; ++k) {
    sync::Artboard a;
    a.ID = "ab" + std::to_string(version) + "-" + std::to_string(k);
    a.Name = "Screen " + std::to_string(k);
    a.Width = 390;
    a.Height = 844;
    out.push_back(a);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// From State::SetArtboards on the selected tool to the simulator holding the register_plugin that
// carries the new list, with a client per tool and "_control" connected.
void BM_ArtboardListToServer(benchmark::State& state) {
  const int boards = static_cast<int>(state.range(0));
  Server srv;
  if (!srv.Ok()) {
    state.SkipWithError("the simulator could not listen");
    return;
  }
  base::Runtime rt;
  base::Stop stop = rt.NewStop();
  sync::State st;
  for (const auto& t : kTools) st.RegisterTool(t);
  st.SelectTool("figma");
  st.SetArtboards("figma", artboards(0, boards), "ab0-0");

  signaling::ManagerOptions mo;
  mo.client = clientOptions();
  auto mgr = std::make_unique<signaling::Manager>(config(srv.Sim().Port()), st, 9528, quietLog(), rt.Exec(), mo);
  st.AddListener(mgr.get());
  auto running = asio::co_spawn(rt.Exec().io, mgr->Run(stop), asio::use_future);

  std::vector<double> lat;
  if (!srv.WaitRegistered(kTools.size() + 1, 10s)) {
    state.SkipWithError("not every tool registered");
  } else {
    int version = 0;
    for (auto _ : state) {
      ++version;
      auto list = artboards(version, boards);
      srv.Expect("figma", list[0].ID);
      auto t0 = Clock::now();
      st.SetArtboards("figma", list, list[0].ID);
      auto at = srv.WaitExpected(5s);
      if (!at) {
        state.SkipWithError("the new artboard list did not reach the server");
        break;
      }
      double s = std::chrono::duration<double>(*at - t0).count();
      lat.push_back(s);
      state.SetIterationTime(s);
    }
  }
  auto accepted = srv.Sim().Accepted();
  stop.Fire();
  running.wait();
  st.RemoveListener(mgr.get());
  mgr.reset();
  rt.Join();

  if (!lat.empty()) {
    state.counters["p50_us"] = percentile(lat, 0.5) * 1e6;
    state.counters["p99_us"] = percentile(lat, 0.99) * 1e6;
    state.counters["max_us"] = percentile(lat, 1.0) * 1e6;
    // Anything above 8 means a client reconnected during the run.
    state.counters["connections"] = static_cast<double>(accepted);
  }
}
BENCHMARK(BM_ArtboardListToServer)
    ->ArgName("artboards")
    ->Arg(1)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

// An app list as the server sends it, three apps.
std::string peerListText(int n) {
  json apps = json::array();
  for (int k = 0; k < 3; ++k) {
    apps.push_back({{"peerId", "app-" + std::to_string(n) + "-" + std::to_string(k)},
                    {"deviceName", "Phone " + std::to_string(k)},
                    {"platform", k % 2 ? "ios" : "android"},
                    {"localIPs", {"192.168.1." + std::to_string(10 + k), "10.0.0." + std::to_string(10 + k)}},
                    {"listenPort", 9527},
                    {"connectNonce", "nonce-" + std::to_string(n) + "-" + std::to_string(k)}});
  }
  return json{{"type", "peer_list"}, {"payload", {{"apps", apps}}}}.dump();
}
const std::string kPing = R"({"type":"ping"})";

// One tool's client, connected and registered.
struct OneClient {
  explicit OneClient(Server& srv) : srv(srv) {
    st.RegisterTool("figma");
    client = std::make_unique<signaling::Client>(config(srv.Sim().Port()), st, 9528, "figma", quietLog(), rt.Exec(),
                                                 clientOptions());
    running = asio::co_spawn(rt.Exec().io, client->Run(stop), asio::use_future);
    if (srv.WaitRegistered(1, 10s)) id = srv.Sim().ClientForTool("figma");
  }
  ~OneClient() {
    stop.Fire();
    running.wait();
    client.reset();
    rt.Join();
  }
  // Sends the texts then a ping, and waits for the pong: the client has handled them all.
  bool Batch(const std::vector<std::string>& texts) {
    std::size_t pongs = srv.Pongs();
    for (const auto& t : texts)
      if (!srv.Sim().Send(id, t)) return false;
    if (!srv.Sim().Send(id, kPing)) return false;
    return srv.WaitPongs(pongs + 1, 10s);
  }

  Server& srv;
  base::Runtime rt;
  base::Stop stop = rt.NewStop();
  sync::State st;
  std::unique_ptr<signaling::Client> client;
  std::future<base::Error> running;
  int id = 0;
};

// 1,000 peer_list messages of three apps, then a ping; the iteration ends with the pong.
void BM_PeerListBurst(benchmark::State& state) {
  Server srv;
  if (!srv.Ok()) {
    state.SkipWithError("the simulator could not listen");
    return;
  }
  OneClient c(srv);
  if (c.id == 0) {
    state.SkipWithError("the client did not register");
    return;
  }
  std::vector<std::string> burst;
  for (int i = 0; i < 1000; ++i) burst.push_back(peerListText(i));
  // One burst first, so that buffers and the allocator are warm.
  if (!c.Batch(burst)) {
    state.SkipWithError("the warm-up burst was not answered");
    return;
  }
  double proc0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), self0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), sim0 = srv.SimCPU();
  std::int64_t bursts = 0;
  for (auto _ : state) {
    if (!c.Batch(burst)) {
      state.SkipWithError("a burst was not answered");
      break;
    }
    ++bursts;
  }
  double proc = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - proc0, self = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self0;
  double sim = srv.SimCPU() - sim0;
  if (bursts > 0) {
    auto ms = [&](double s) { return s / static_cast<double>(bursts) * 1e3; };
    // What is left once the simulator's thread and this sending thread are taken out: the
    // runtime's threads, i.e. the client reading, parsing and dispatching.
    state.counters["client_cpu_ms"] = ms(proc - sim - self);
    state.counters["sim_cpu_ms"] = ms(sim);
    state.counters["sender_cpu_ms"] = ms(self);
    state.counters["connections"] = static_cast<double>(srv.Sim().Accepted());
  }
}
BENCHMARK(BM_PeerListBurst)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

struct Memory {
  double rssKiB = 0;
  double heapKiB = 0;  // bytes malloc has handed out and not had back
};
Memory memory() {
  Memory m;
  std::ifstream f("/proc/self/statm");
  long long size = 0, resident = 0;
  if (f >> size >> resident) m.rssKiB = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
  auto mi = ::mallinfo2();
  m.heapKiB = static_cast<double>(mi.uordblks + mi.hblkhd) / 1024;
  return m;
}

// Message i of the mixed stream; every 1,000th is the batch's ping.
std::string mixedText(int i) {
  switch (i % 4) {
    case 0:
      return peerListText(i);
    case 1:
      return json{{"type", "error"},
                  {"payload", {{"code", "E" + std::to_string(i % 97)}, {"message", "session " + std::to_string(i) + " refused"}}}}
          .dump();
    case 2:
      return json{{"type", "relay_ack"}, {"payload", {{"seq", i}}}}.dump();
    default:
      return json{{"type", "unknown_" + std::to_string(i)}, {"payload", {{"n", i}}}}.dump();
  }
}

// 100,000 server messages (peer_list, error, relay_ack, types the client does not know, and a
// ping per 1,000) to one client: its memory after the first 10,000 against after all of them.
void BM_MemoryOverMessages(benchmark::State& state) {
  constexpr int kBatch = 1000, kBatches = 100;
  Server srv;
  if (!srv.Ok()) {
    state.SkipWithError("the simulator could not listen");
    return;
  }
  OneClient c(srv);
  if (c.id == 0) {
    state.SkipWithError("the client did not register");
    return;
  }
  Memory at10k, atEnd;
  std::vector<std::string> batch;
  batch.reserve(kBatch);
  bool ok = true;
  for (auto _ : state) {
    for (int b = 0; b < kBatches && ok; ++b) {
      batch.clear();
      for (int k = 0; k < kBatch - 1; ++k) batch.push_back(mixedText(b * kBatch + k));
      ok = c.Batch(batch);
      if (b == 9) at10k = memory();
    }
    if (!ok) {
      state.SkipWithError("a batch was not answered");
      break;
    }
    atEnd = memory();
  }
  if (ok) {
    state.counters["rss_10k_KiB"] = at10k.rssKiB;
    state.counters["rss_100k_KiB"] = atEnd.rssKiB;
    state.counters["rss_ratio"] = atEnd.rssKiB / at10k.rssKiB;
    state.counters["heap_10k_KiB"] = at10k.heapKiB;
    state.counters["heap_100k_KiB"] = atEnd.heapKiB;
    // The simulator keeps every message it receives: the registration and one pong per batch.
    state.counters["sim_recorded"] = static_cast<double>(srv.Sim().Messages().size());
    state.counters["connections"] = static_cast<double>(srv.Sim().Accepted());
  }
}
BENCHMARK(BM_MemoryOverMessages)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
