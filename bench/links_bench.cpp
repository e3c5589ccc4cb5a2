// The device link manager in this process: how long a typed-in address takes to become a session
// when one of its ports answers 404 and the other is the app, and what the hot-plug watch costs
// per tick while nothing is attached (this process, and the adb it runs, apart).
//
// Run: links_bench [benchmark flags]. The real-adb case of BM_WatchTick needs root (it runs adb's
// server and client in a network namespace of its own) and Debian's adb.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "base/websocket_stream.h"
#include "fake_usbmux.h"
#include "logging/logger.h"
#include "testutil/netns.h"
#include "usb/manager.h"

using namespace ovelis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

namespace {

// Polls `cond` until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// A temporary folder, removed with everything in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/ovelis-links-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// What a phone serves on loopback: the app's WebSocket at "/ws" on one port, a 404 on another.
class Phone {
 public:
  explicit Phone(asio::any_io_executor ex)
      : ex_(ex), app_(ex, {asio::ip::make_address("127.0.0.1"), 0}), other_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex_, serve(app_, false), asio::detached);
    asio::co_spawn(ex_, serve(other_, true), asio::detached);
  }
  ~Phone() {
    std::promise<void> closed;
    asio::post(ex_, [&] {
      boost::system::error_code ec;
      app_.close(ec);
      other_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    waitUntil([&] { return running_.load() == 0; });
  }
  int AppPort() const { return app_.local_endpoint().port(); }
  int OtherPort() const { return other_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve(tcp::acceptor& acc, bool refuse) {
    ++running_;
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::make_strand(ex_), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      sock.set_option(tcp::no_delay(true), ec);
      auto ex = sock.get_executor();
      asio::co_spawn(ex, refuse ? notFound(std::move(sock)) : app(std::move(sock)), asio::detached);
    }
    --running_;
  }
  asio::awaitable<void> notFound(tcp::socket sock) {
    ++running_;
    asio::streambuf req;
    auto [ec, n] = co_await asio::async_read_until(sock, req, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      static const std::string no = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(no), asio::as_tuple(asio::use_awaitable));
    }
    sock.close(ec);
    --running_;
  }
  asio::awaitable<void> app(tcp::socket sock) {
    ++running_;
    // Named, not temporaries: GCC 12 mishandles temporaries in a co_await's full expression.
    base::ByteStream stream(std::move(sock));
    base::WSAcceptOptions opts;
    auto a = co_await base::AcceptWebSocket(std::move(stream), opts);
    if (a.ws) {
      std::vector<std::uint8_t> buf;
      bool text = false;
      while (!co_await a.ws->Read(buf, text)) {
      }
    }
    --running_;
  }

  asio::any_io_executor ex_;
  tcp::acceptor app_, other_;
  std::atomic<int> running_{0};
};

logging::Logger quietLog() {
  // The service logs at info to a file; /dev/null keeps the formatting and the write.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return logging::Logger(std::make_shared<logging::FdWriter>(fd), logging::Level::kInfo);
}

// Drop must run on the connection's executor.
asio::awaitable<void> drop(std::shared_ptr<base::WebSocket> ws) {
  ws->Drop();
  co_return;
}

void BM_ConnectIP(benchmark::State& state) {
  base::Runtime rt;
  base::Stop stop = rt.NewStop();
  auto phone = std::make_unique<Phone>(rt.Exec().io);
  std::atomic<int> sessions{0};
  // The session ends at once: the app's side sees the connection drop.
  usb::ConnSink sink = [&](std::unique_ptr<base::WebSocket> c, std::string, std::string) -> asio::awaitable<void> {
    std::shared_ptr<base::WebSocket> ws(std::move(c));
    co_await asio::co_spawn(ws->Executor(), drop(ws), asio::use_awaitable);
    ++sessions;
  };
  usb::ManagerOptions o;
  o.mux.address = "UNIX:/nonexistent/ovelis-bench/usbmuxd";
  o.adb.program = "/nonexistent/ovelis-bench/adb";
  o.ipPorts = {phone->OtherPort(), phone->AppPort()};
  auto mgr = std::make_unique<usb::Manager>(quietLog(), rt.Exec(), sink, o);

  double totalS = 0, maxS = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto err = asio::co_spawn(rt.Exec().io, mgr->ConnectIP(stop, "127.0.0.1"), asio::use_future).get();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (err) {
      state.SkipWithError(("ConnectIP: " + err.Text()).c_str());
      break;
    }
    totalS += s;
    maxS = std::max(maxS, s);
    state.SetIterationTime(s);
    // The address is free again once its session and the losing dial are over.
    if (!waitUntil([&] { return mgr->Running() == 0; })) {
      state.SkipWithError("the session did not end");
      break;
    }
  }
  stop.Fire();
  mgr.reset();
  phone.reset();
  if (state.iterations() > 0 && sessions.load() == static_cast<int>(state.iterations())) {
    state.counters["connect_ms"] = totalS / static_cast<double>(state.iterations()) * 1e3;
    state.counters["max_connect_ms"] = maxS * 1e3;
  }
}
BENCHMARK(BM_ConnectIP)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

std::chrono::nanoseconds cpuOf(const rusage& r) {
  auto tv = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return tv(r.ru_utime) + tv(r.ru_stime);
}
std::chrono::nanoseconds usage(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return cpuOf(r);
}
// User + system CPU of another process so far.
std::chrono::nanoseconds processCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoll(field);
  return std::chrono::nanoseconds(ticks * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK)));
}

bool onPath(const std::string& prog) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::istringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

// Debian's adb server inside a network namespace of its own, on a port of that namespace only.
class AdbServer {
 public:
  static constexpr int kPort = 15037;
  explicit AdbServer(const testutil::NetNS& ns, const std::string& home) {
    std::string log = home + "/adb-server.log";
    std::vector<std::string> args = ns.Exec({"adb", "-P", std::to_string(kPort), "nodaemon", "server"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string homeVar = "HOME=" + home;
    std::string pathVar = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    char* envp[] = {homeVar.data(), pathVar.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) return;
    // Up once its port accepts, as seen from inside the namespace.
    ns.Run([&] {
      ok_ = waitUntil(
          [] {
            asio::io_context io;
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), kPort}, ec);
            return !ec;
          },
          10s);
    });
  }
  ~AdbServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  bool Ok() const { return ok_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Sets environment variables for the programs this process starts, and puts them back.
class EnvOverride {
 public:
  void Set(const std::string& k, const std::string& v) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum AdbKind { kNoAdb = 0, kScriptAdb = 1, kDebianAdb = 2 };

void BM_WatchTick(benchmark::State& state) {
  const auto kind = static_cast<AdbKind>(state.range(0));
  TempDir tmp;
  bench::FakeUsbmux mux({}, 0);
  if (!mux.Ok()) {
    state.SkipWithError("usbmux socket could not listen");
    return;
  }
  usb::ManagerOptions o;
  o.watchInterval = 20ms;
  o.mux.address = mux.Address();

  std::unique_ptr<testutil::NetNS> ns;
  std::unique_ptr<AdbServer> server;
  EnvOverride env;
  std::unique_ptr<base::Runtime> rt;
  if (kind == kNoAdb) {
    o.adb.program = tmp.path + "/no-adb-here";
  } else if (kind == kScriptAdb) {
    o.adb.program = tmp.path + "/adb";
    std::ofstream(o.adb.program) << "#!/bin/sh\nprintf 'List of devices attached\\n\\n'\n";
    ::chmod(o.adb.program.c_str(), 0755);
  } else {
    if (!onPath("adb")) {
      state.SkipWithError("adb is not installed");
      return;
    }
    ns = std::make_unique<testutil::NetNS>("adbw");
    if (!ns->Ok()) {
      state.SkipWithError("needs root for a network namespace (adb's server must not listen on the host)");
      return;
    }
    server = std::make_unique<AdbServer>(*ns, tmp.path);
    if (!server->Ok()) {
      state.SkipWithError("adb server did not come up in the namespace");
      return;
    }
    o.adb.program = "adb";
    env.Set("ANDROID_ADB_SERVER_PORT", std::to_string(AdbServer::kPort));
    env.Set("HOME", tmp.path);
    // Made on a thread inside the namespace, the runtime's threads (and the adb clients they
    // start) stay in it.
    ns->Run([&] { rt = std::make_unique<base::Runtime>(); });
  }
  if (!rt) rt = std::make_unique<base::Runtime>();

  base::Stop stop = rt->NewStop();
  usb::ConnSink sink = [](std::unique_ptr<base::WebSocket>, std::string, std::string) -> asio::awaitable<void> {
    co_return;
  };
  auto mgr = std::make_unique<usb::Manager>(quietLog(), rt->Exec(), sink, o);
  auto watching =
      asio::co_spawn(rt->Exec().io, mgr->Watch(stop, [] { return true; }, [] { return true; }), asio::use_future);

  // From just after one listing to just after the last: whole ticks.
  bool ok = mux.WaitListed(0, 5s);
  int first = mux.Listed();
  auto self0 = usage(RUSAGE_SELF), children0 = usage(RUSAGE_CHILDREN), fake0 = mux.ListingCPU();
  auto server0 = server ? processCPU(server->Pid()) : std::chrono::nanoseconds{};
  auto t0 = Clock::now();
  for (auto _ : state) {
    if (!ok || !(ok = mux.WaitListed(mux.Listed(), 5s))) {
      state.SkipWithError("the watch stopped listing");
      break;
    }
  }
  int ticks = mux.Listed() - first;
  auto self = usage(RUSAGE_SELF) - self0, children = usage(RUSAGE_CHILDREN) - children0;
  auto fake = mux.ListingCPU() - fake0;
  auto serverCPU = server ? processCPU(server->Pid()) - server0 : std::chrono::nanoseconds{};
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  stop.Fire();
  watching.wait();
  mgr.reset();
  rt->Join();

  if (ok && ticks > 0) {
    auto perTick = [&](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / ticks / 1e6; };
    // The fake usbmux's listing thread is in this process too; it is not ours.
    state.counters["self_cpu_ms_per_tick"] = perTick(self - fake);
    state.counters["children_cpu_ms_per_tick"] = perTick(children);
    state.counters["fake_usbmux_cpu_ms_per_tick"] = perTick(fake);
    if (server) state.counters["adb_server_cpu_ms_per_tick"] = perTick(serverCPU);
    state.counters["tick_ms"] = wall / ticks * 1e3;
    state.counters["ticks"] = ticks;
  }
}
BENCHMARK(BM_WatchTick)
    ->ArgName("adb")  // 0: none installed, 1: a script that lists nothing, 2: Debian's adb
    ->Arg(kNoAdb)
    ->Arg(kScriptAdb)
    ->Arg(kDebianAdb)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
