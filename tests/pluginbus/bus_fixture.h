// The plug-in bus driven over real loopback sockets: the fixture its suites share, a raw Beast
// plug-in for the cases that need exact frames (key order, pings left unanswered, malformed or
// oversized frames, HTTP answers), and the tools' plug-in client where a well-behaved plug-in will do.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/store.h"
#include "pluginbus/server.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"

// Named (not anonymous): the suites in several files share one BusTest.
namespace ovelis::pluginbus::bustest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline void setRecvTimeout(tcp::socket& s, std::chrono::seconds d) {
  timeval tv{static_cast<time_t>(d.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct HTTPAnswer {
  int status = 0;
  std::string body;
  std::string subprotocol;
};

// A plug-in as the tests play it. Reads give up after a generous limit so a fault cannot hang.
class Plugin {
 public:
  explicit Plugin(int port) : port_(port) {}

  // Opens the WebSocket; the HTTP answer is returned either way.
  HTTPAnswer Connect(const std::string& query, bool offerSubprotocol = true) {
    tcp::socket& sock = beast::get_lowest_layer(ws_);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return {};
    setRecvTimeout(sock, 20s);
    websocket::response_type res;
    ws_.set_option(websocket::stream_base::decorator([offerSubprotocol](websocket::request_type& r) {
      if (offerSubprotocol) r.set(http::field::sec_websocket_protocol, "ovelis-plugin.v1");
    }));
    ws_.handshake(res, "127.0.0.1", "/plugin?" + query, ec);
    HTTPAnswer a;
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    a.subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    open_ = !ec;
    ws_.read_message_max(0);
    return a;
  }

  // Next text frame as sent (key order intact); "" for a binary frame, a close or a timeout.
  std::string ReadRaw() {
    beast::flat_buffer b;
    ws_.read(b, lastErr_);
    if (lastErr_ || !ws_.got_text()) return "";
    return beast::buffers_to_string(b.data());
  }
  // Next text frame as JSON; null where ReadRaw gives "".
  json Read() {
    auto text = ReadRaw();
    if (text.empty()) return nullptr;
    return json::parse(text, nullptr, false);
  }
  // Next frame of the type, skipping others (pings of the heartbeat, status, ...).
  json ReadType(const std::string& type, int limit = 200) {
    for (int i = 0; i < limit; ++i) {
      auto j = Read();
      if (j.is_null()) return nullptr;
      if (j.value("type", "") == type) return j;
    }
    return nullptr;
  }
  // Reads until the connection ends; the close status the server sent, or -1.
  int ReadUntilClosed() {
    for (int i = 0; i < 100000; ++i) {
      beast::flat_buffer b;
      ws_.read(b, lastErr_);
      if (lastErr_) break;
    }
    if (lastErr_ == websocket::error::closed) return ws_.reason().code;
    return -1;
  }
  std::string CloseReason() const { return std::string(ws_.reason().reason.c_str()); }

  void Send(const std::string& type, const std::string& id, const json& payload) {
    json j = {{"type", type}, {"ts", 1}, {"payload", payload}};
    if (!id.empty()) j["id"] = id;
    SendRaw(j.dump());
  }
  void SendRaw(const std::string& text) {
    ws_.text(true);
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
  }
  void SendBinary(const std::vector<std::uint8_t>& bytes) {
    ws_.binary(true);
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(bytes), ec);
  }

  // hello, hello_ack, ready; returns "ready" (null on failure).
  json Handshake(const std::string& build = "") {
    hello_ = ReadType("hello");
    if (hello_.is_null()) return nullptr;
    json ack = {{"pluginVersion", "9.9"},
                {"pid", 77},
                {"host", {{"tool", "x"}, {"toolVersion", "1"}, {"os", "linux"}, {"osVersion", "6"}}}};
    if (!build.empty()) ack["build"] = build;
    Send("hello_ack", "", ack);
    return ReadType("ready");
  }

  tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }
  const json& Hello() const { return hello_; }
  bool Open() const { return open_; }
  boost::system::error_code LastError() const { return lastErr_; }

 private:
  int port_;
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  boost::system::error_code lastErr_;
  json hello_;
  bool open_ = false;
};
// A plain HTTP request, for answers that never become a WebSocket.
inline HTTPAnswer Get(int port, const std::string& target) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  setRecvTimeout(s, 20s);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, b, res, ec);
  return {static_cast<int>(res.result_int()), res.body(), ""};
}

// Records what the design state tells its listeners about images.
class ImageRecorder final : public sync::Listener, public sync::ToolImageListener {
 public:
  void OnActiveArtboardChanged(const std::string&) override {}
  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override {}
  void OnImageChanged(const sync::ImagePtr&) override {}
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
