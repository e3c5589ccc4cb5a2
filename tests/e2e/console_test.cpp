// The service started from a terminal, as a designer starts it: short lines for a person on the
// terminal, JSON records in the log file.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lifecycle/files.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"
#include "tools/viewer_client.h"

extern char** environ;

namespace ovelis {
namespace {

using namespace std::chrono_literals;

// A program on the other side of a pseudo-terminal: its standard streams are the terminal.
class Terminal {
 public:
  Terminal(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> full;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) full[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : full) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    winsize size{};
    size.ws_row = 50;
    size.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { read(); });
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Started() const { return pid_ > 0; }
  // Everything the program wrote, with the terminal's "\r\n" as "\n".
  std::string Screen() const {
    std::lock_guard<std::mutex> l(mu_);
    return screen_;
  }
  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  std::optional<int> Wait() {
    if (!status_ && testutil::WaitUntil([&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }, 30s)) {
      // The last lines may still be in the terminal's buffer.
      testutil::WaitUntil([&] { return readerEnded_.load(); }, 5s);
    }
    return status_;
  }

 private:
  void read() {
    char buf[4096];
    while (!done_) {
      pollfd p{master_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO: the program and everything it started have closed the terminal
      std::lock_guard<std::mutex> l(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\r') screen_.push_back(buf[i]);
      }
    }
    readerEnded_ = true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> done_{false};
  std::atomic<bool> readerEnded_{false};
  mutable std::mutex mu_;
  std::string screen_;  // guarded by mu_
  std::thread reader_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The LAN port from the banner's first line, 0 before it is there.
int bannerPort(const std::string& screen) {
  const std::string head = "Preview in a browser: http://127.0.0.1:";
  auto at = screen.find(head);
  return at == std::string::npos ? 0 : std::atoi(screen.c_str() + at + head.size());
}

TEST(Console, APersonSeesArrivalsAndWarningsOnceWhileTheFileKeepsEveryRecord) {
  testutil::TempDir tmp;
  std::string data = tmp.Join("appdata/Ovelis");
  Terminal term({testutil::BinDir() + "/helper", "-plugin-port=0", "-mobile-port=0", "-mobile-addr=127.0.0.1",
                 "-disable-mdns", "-signaling-url="},
                testutil::ServiceEnv(tmp.Path()));
  ASSERT_TRUE(term.Started());
  int lanPort = 0;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    lanPort = bannerPort(term.Screen());
    return lanPort != 0 && lifecycle::ReadPortFile(data) != 0;
  })) << term.Screen();
  auto bus = tools::FindBus(data);
  ASSERT_TRUE(bus.Ok()) << bus.err.Text();
  auto shown = [&](const std::string& line, std::size_t times) {
    return testutil::WaitUntil([&] { return count(term.Screen(), " " + line + "\n") == times; });
  };

  // An outdated plug-in, twice: its warning is shown the first time only.
  tools::PluginConfig pc;
  pc.port = bus.value.port;
  pc.token = bus.value.token;
  pc.tool = "figma";
  pc.protocolVersion = "0.9";
  {
    tools::PluginClient first;
    ASSERT_FALSE(first.Connect(pc));
    ASSERT_TRUE(shown("plug-in connected: figma", 1)) << term.Screen();
    first.Close();
    ASSERT_TRUE(shown("plug-in left: figma", 1)) << term.Screen();
  }
  tools::PluginClient plugin;
  ASSERT_FALSE(plugin.Connect(pc));
  ASSERT_TRUE(shown("plug-in connected: figma", 2)) << term.Screen();

  tools::ViewerClient viewer;
  tools::ViewerConfig vc;
  vc.port = lanPort;
  vc.deviceName = "Test Phone";
  ASSERT_FALSE(viewer.Connect(vc));
  ASSERT_TRUE(shown("phone connected: Test Phone (127.0.0.1)", 1)) << term.Screen();
  viewer.Close();
  ASSERT_TRUE(shown("phone left: Test Phone (127.0.0.1)", 1)) << term.Screen();
  plugin.Close();
  ASSERT_TRUE(shown("plug-in left: figma", 2)) << term.Screen();
  term.Signal(SIGTERM);
  ASSERT_EQ(term.Wait(), 0) << term.Screen();

  std::string screen = term.Screen();
  EXPECT_EQ(count(screen, "Preview in a browser: http://127.0.0.1:" + std::to_string(lanPort) + "/\n"), 1u) << screen;
  // Records reach the terminal in the order they were logged, so the second warning had been
  // handled by the time the second connection was shown.
  EXPECT_EQ(count(screen, " warning: protocol version mismatch (got=0.9 want=1.0)\n"), 1u) << screen;
  std::vector<std::string> events;
  for (const auto& line : linesOf(screen)) {
    EXPECT_NE(line.rfind('{', 0), 0u) << "a JSON record on the terminal: " << line;
    if (testutil::FullMatch(line, "[0-9]{2}:[0-9]{2}:[0-9]{2} (plug-in|phone) .*")) events.push_back(line.substr(9));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"plug-in connected: figma", "plug-in left: figma", "plug-in connected: figma",
                                              "phone connected: Test Phone (127.0.0.1)",
                                              "phone left: Test Phone (127.0.0.1)", "plug-in left: figma"}));

  // The file holds every record as JSON, the repeated warning and the routine ones included.
  std::size_t mismatches = 0, ends = 0, stopped = 0;
  for (const auto& line : linesOf(testutil::ReadFile(data + "/logs/helper.log"))) {
    auto rec = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << line;
    std::string msg = rec.value("msg", "");
    mismatches += msg == "protocol version mismatch";
    ends += msg == "plugin disconnected" && rec.value("tool", "") == "figma";
    stopped += msg == "helper stopped";
  }
  EXPECT_EQ(mismatches, 2u);
  EXPECT_EQ(ends, 2u);
  EXPECT_EQ(stopped, 1u);
}

}  // namespace
}  // namespace ovelis
