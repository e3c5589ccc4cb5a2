// The plug-in bus driven over real loopback sockets: the fixture its suites share, a raw Beast
// plug-in for the cases that need exact frames (key order, pings left unanswered, malformed or
// oversized frames, HTTP answers), and the tools' plug-in client where a well-behaved plug-in will do.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/store.h"
#include "pluginbus/server.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"

// Named (not anonymous): the suites in several files share one BusTest.
namespace ovelis::pluginbus::bustest {

using tcp = boost::asio::ip::tcp;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct HTTPAnswer {
  int status = 0;
  std::string body;
  std::string subprotocol;
};

// A plug-in as the tests play it. Reads give up after a generous limit so a fault cannot hang.
// Its Beast code lives in bus_fixture.cpp, compiled once for all the suites.
class Plugin {
 public:
  explicit Plugin(int port);
  ~Plugin();

  // Opens the WebSocket; the HTTP answer is returned either way.
  HTTPAnswer Connect(const std::string& query, bool offerSubprotocol = true);
  // Next text frame as sent (key order intact); "" for a binary frame, a close or a timeout.
  std::string ReadRaw();
  // Next text frame as JSON; null where ReadRaw gives "".
  json Read();
  // Next frame of the type, skipping others (pings of the heartbeat, status, ...).
  json ReadType(const std::string& type, int limit = 200);
  // Reads until the connection ends; the close status the server sent, or -1.
  int ReadUntilClosed();
  std::string CloseReason() const;

  void Send(const std::string& type, const std::string& id, const json& payload);
  void SendRaw(const std::string& text);
  void SendBinary(const std::vector<std::uint8_t>& bytes);

  // hello, hello_ack, ready; returns "ready" (null on failure).
  json Handshake(const std::string& build = "");

  tcp::socket& Socket();
  const json& Hello() const { return hello_; }
  bool Open() const { return open_; }
  boost::system::error_code LastError() const { return lastErr_; }

 private:
  struct stream;
  int port_;
  std::unique_ptr<stream> ws_;
  boost::system::error_code lastErr_;
  json hello_;
  bool open_ = false;
};

// A plain HTTP request, for answers that never become a WebSocket.
HTTPAnswer Get(int port, const std::string& target);

// Records what the design state tells its listeners about images.
class ImageRecorder final : public sync::Listener, public sync::ToolImageListener {
 public:
  void OnActiveArtboardChanged(const std::string&) override {}
  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override {}
  void OnImageChanged(const sync::ImagePtr&, const std::shared_ptr<const sync::Predecoded>&) override {}
  void OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) override {
    std::lock_guard<std::mutex> l(mu_);
    images_.emplace_back(tool, image);
  }
  std::vector<std::pair<std::string, sync::ImagePtr>> Images() const {
    std::lock_guard<std::mutex> l(mu_);
    return images_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, sync::ImagePtr>> images_;
};

class BusTest : public ::testing::Test {
 protected:
  BusTest() : appdata_("APPDATA", dir_.Path()) {
    state_.AddListener(&recorder_);
    auto st = settings::Load(dir_.Path());
    EXPECT_FALSE(st.err) << st.err.Text();
    settings_ = st.value;
    auth::VaultOptions vault;
    vault.keyDir = dir_.Join("keys");
    vault.secretService = false;
    auto au = auth::Load(dir_.Path(), {}, vault);
    EXPECT_FALSE(au.err) << au.err.Text();
    auth_ = au.value;
  }
  ~BusTest() override { StopBus(); }

  // Builds the server (not started); port 0 lets the system pick one, which onBound reports.
  Server& Make(int port = 0, std::vector<int> fallbacks = {}) {
    server_ = std::make_unique<Server>("4.0.25", "abc123 2024-01-01", port, std::move(fallbacks),
                                       [this](int p) { bound_ = p; }, lifecycle::Token(kToken), auth_, settings_,
                                       state_, logging::Logger(log_, logging::Level::kDebug), rt_.Exec());
    server_->timing.shutdownGrace = 3s;
    return *server_;
  }
  // Starts it on a thread of its own and waits until it listens. The bound-port hook runs after
  // Addr() is set, so it is the hook's port that is waited for.
  void StartBus() {
    thread_ = std::thread([this] {
      startErr_ = server_->Start(stop_);
      returned_ = true;
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return bound_.load() != 0 || returned_.load(); }));
    ASSERT_FALSE(returned_.load()) << startErr_.Text();
  }
  void StopBus() {
    stop_.Fire();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return bound_.load(); }
  std::string Query(const std::string& tool, bool token = true) const {
    return "tool=" + tool + (token ? std::string("&token=") + kToken : "") + "&version=1.0";
  }
  // A plug-in past its handshake and registered.
  std::unique_ptr<Plugin> Ready(const std::string& tool, const std::string& build = "") {
    auto p = std::make_unique<Plugin>(Port());
    auto before = server_->SessionCount();
    EXPECT_EQ(p->Connect(Query(tool)).status, 101);
    EXPECT_FALSE(p->Handshake(build).is_null());
    EXPECT_TRUE(testutil::WaitUntil([&] { return server_->SessionCount() > before || HasTool(tool); }));
    EXPECT_TRUE(testutil::WaitUntil([&] { return HasTool(tool); }));
    return p;
  }
  // A well-behaved plug-in played by the tools' client (it answers pings itself), past its
  // handshake and registered.
  std::unique_ptr<tools::PluginClient> Client(const std::string& tool) {
    auto c = std::make_unique<tools::PluginClient>();
    tools::PluginConfig cfg;
    cfg.port = Port();
    cfg.token = kToken;
    cfg.tool = tool;
    auto err = c->Connect(cfg, 20s);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(testutil::WaitUntil([&] { return HasTool(tool); }));
    return c;
  }
  bool HasTool(const std::string& tool) const {
    auto t = state_.ConnectedTools();
    return std::find(t.begin(), t.end(), tool) != t.end();
  }
  bool Logged(const std::string& msg) const {
    for (const auto& r : log_->Records())
      if (r.value("msg", "") == msg) return true;
    return false;
  }
  std::vector<nlohmann::ordered_json> Records(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : log_->Records())
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }

  testutil::TempDir dir_;
  testutil::EnvGuard appdata_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  sync::State state_;
  ImageRecorder recorder_;
  std::shared_ptr<settings::Store> settings_;
  std::shared_ptr<auth::Store> auth_;
  base::Runtime rt_{{2, 2, 8}};  // outlives the server, which waits for its jobs on it
  std::unique_ptr<Server> server_;
  base::Stop stop_;
  std::thread thread_;
  std::atomic<int> bound_{0};
  std::atomic<bool> returned_{false};
  base::Error startErr_;
};

}  // namespace ovelis::pluginbus::bustest
