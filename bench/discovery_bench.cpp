// Discovery figures, all inside private network namespaces (multicast never leaves them):
// start to resolvable by a real browser (python3-zeroconf), re-registrations caused by a burst of
// artboard selections, and a NAT classification against coturn.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "discovery/mdns.h"
#include "netutil/natprobe.h"
#include "testutil/netns.h"

namespace ovelis {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A program inside the namespace with its output in a file; killed when the object goes.
struct Child {
  pid_t pid = -1;
  std::string out;
  // stdin and stderr go to /dev/null and stdout to the file, truncated, so Output sees only this
  // run; posix_spawn does not search PATH, so args[0] must be a full path. If spawning fails, pid
  // stays -1 and the destructor does nothing.
  Child(const std::vector<std::string>& args, std::string outPath) : out(std::move(outPath)) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Output() const {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Rereads the whole file every 2 ms until the text appears or the limit passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

std::string browserScript() { return std::string(OVELIS_SOURCE_DIR) + "/tests/discovery/browse_ovelis.py"; }

void BM_StartToResolvable(benchmark::State& st) {
  testutil::NetNS ns("bmdns");
  if (!ns.Ok() || !ns.AddLAN("10.77.0.5")) {
    st.SkipWithError("cannot create a network namespace");
    return;
  }
  int n = 0;
  for (auto _ : st) {
    // Each iteration writes to its own numbered file, so output left by an earlier browser cannot
    // satisfy WaitFor.
    Child browser(ns.Exec({"/usr/bin/python3", browserScript(), "30"}), "/tmp/ovelis-bm-browse-" + std::to_string(n++));
    // Waiting for the browser's ready line first keeps its start-up out of the measured time.
    if (!browser.WaitFor("ready", 20s)) {
      st.SkipWithError("browser did not start");
      return;
    }
    sync::State state;
    std::unique_ptr<discovery::MDNSPublisher> pub;
    Clock::time_point t0, t1;
    std::string instance;
    // The publisher is made and started inside the namespace; t0 is taken after it is created, so
    // only Start up to the browser printing the quoted instance name is timed. A WaitFor that runs
    // out still ends the iteration, with t1 about 20 s after t0.
    ns.Run([&] {
      pub = discovery::NewMDNS(state, logging::Logger());
      t0 = Clock::now();
      pub->Start(9527);
      instance = pub->Instance();
      browser.WaitFor("\"" + instance + "._ovelis._tcp.local.\"", 20s);
      t1 = Clock::now();
    });
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ns.Run([&] { pub->Stop(); });
    std::remove(browser.out.c_str());
  }
}
BENCHMARK(BM_StartToResolvable)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SelectionBurst(benchmark::State& st) {
  testutil::NetNS ns("bmburst");
  if (!ns.Ok() || !ns.AddLAN("10.77.0.6")) {
    st.SkipWithError("cannot create a network namespace");
    return;
  }
  sync::State state;
  // 100 artboards with the first active; each round selects all 100 in turn, 10 ms apart, starting
  // one further along each round, so every selection changes the active artboard.
  std::vector<sync::Artboard> boards(100);
  for (int i = 0; i < 100; ++i) boards[i].ID = "frame-" + std::to_string(i);
  state.RegisterTool("figma");
  state.SetArtboards("figma", boards, boards[0].ID);
  std::unique_ptr<discovery::MDNSPublisher> pub;
  base::Stop stop;
  std::thread runner;
  ns.Thread(runner, [&] {
    pub = discovery::NewMDNS(state, logging::Logger());
    pub->Run(stop, 9527);
  });
  while (!pub || !pub->Registered()) std::this_thread::sleep_for(1ms);
  double total = 0;
  int rounds = 0;
  for (auto _ : st) {
    int before = pub->Registrations();
    auto start = Clock::now();
    for (int i = 1; i <= 100; ++i) {
      state.SetActiveArtboard("figma", boards[(i + rounds) % 100].ID);
      std::this_thread::sleep_until(start + i * 10ms);
    }
    // Let the last request settle.
    std::this_thread::sleep_for(1s);
    // Registrations counts every registration so far, so the difference is what this burst of 100
    // selections caused.
    total += pub->Registrations() - before;
    ++rounds;
  }
  st.counters["reregistrations_per_100"] = total / rounds;
  stop.Fire();
  runner.join();
}
BENCHMARK(BM_SelectionBurst)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_STUNAgainstCoturn(benchmark::State& st) {
  testutil::NetNS ns("bmturn");
  if (!ns.Ok()) {
    st.SkipWithError("cannot create a network namespace");
    return;
  }
  Child turn(ns.Exec({"/usr/bin/turnserver", "-n", "-S", "-L", "127.0.0.1", "-L", "127.0.0.2", "-p", "3478",
                      "--alt-listening-port", "3479", "--no-tls", "--no-dtls", "--no-cli", "-z", "--log-file=stdout",
                      "--pidfile=/tmp/ovelis-bm-turn.pid"}),
             "/tmp/ovelis-bm-turn.out");
  std::string verdict;
  ns.Run([&] {
    netutil::ProbeConfig cfg;
    cfg.Stun.ReadWait = 200ms;
    // Up to 100 probes with a 200 ms read wait give coturn time to come up; the loop stops as soon
    // as the verdict is open.
    for (int i = 0; i < 100 && verdict != "open"; ++i) verdict = netutil::ProbeNAT(base::Stop(), "127.0.0.1", {3478, 3479}, cfg);
  });
  if (verdict != "open") {
    st.SkipWithError("coturn did not answer");
    return;
  }
  for (auto _ : st) {
    // The timed probes use the default ProbeConfig.
    ns.Run([&] { verdict = netutil::ProbeNAT(base::Stop(), "127.0.0.1", {3478, 3479}); });
    if (verdict != "open") st.SkipWithError("unexpected verdict");
  }
}
BENCHMARK(BM_STUNAgainstCoturn)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovelis

BENCHMARK_MAIN();
