// The plug-in bus driven over real loopback sockets: a Beast client for most cases and Debian's
// python3-websockets as an independent peer.
#include "pluginbus/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "auth/store.h"
#include "sync/codec.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::pluginbus {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fixed token passed to every Server built by Make. Query appends it, and the admission cases
// alter or drop it to provoke refusals.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// SO_RCVTIMEO makes blocking reads on this socket fail after d instead of waiting for ever. The
// synchronous Beast reads then return an error, which ReadRaw turns into "".
void setRecvTimeout(tcp::socket& s, std::chrono::seconds d) {
  timeval tv{static_cast<time_t>(d.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Status stays 0 when the TCP connect failed and no HTTP answer arrived.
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
    // The TCP socket under the WebSocket stream. Connecting it first lets a refused connection
    // return early without a handshake.
    tcp::socket& sock = beast::get_lowest_layer(ws_);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    // A refused TCP connect returns status 0; the shutdown test depends on this once the bus has
    // stopped listening.
    if (ec) return {};
    setRecvTimeout(sock, 20s);
    websocket::response_type res;
    // The decorator runs on the upgrade request, so the subprotocol header is offered only when
    // asked for.
    ws_.set_option(websocket::stream_base::decorator([offerSubprotocol](websocket::request_type& r) {
      if (offerSubprotocol) r.set(http::field::sec_websocket_protocol, "ovelis-plugin.v1");
    }));
    // For a non-101 answer the handshake fails, but res is still filled, so the server's status
    // and body text can be checked.
    ws_.handshake(res, "127.0.0.1", "/plugin?" + query, ec);
    HTTPAnswer a;
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    a.subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    open_ = !ec;
    // With Beast, zero removes the client's own message size limit, so large server frames such as
    // a 256 KiB QR payload are read rather than failing here.
    ws_.read_message_max(0);
    return a;
  }

  // Next text frame as sent (key order intact); "" for a binary frame, a close or a timeout.
  std::string ReadRaw() {
    beast::flat_buffer b;
    ws_.read(b, lastErr_);
    // A binary frame is read and thrown away, so callers see "" exactly as for a timeout or close.
    if (lastErr_ || !ws_.got_text()) return "";
    return beast::buffers_to_string(b.data());
  }
  // Next text frame as JSON; null where ReadRaw gives "".
  json Read() {
    auto text = ReadRaw();
    if (text.empty()) return nullptr;
    // Parsing without exceptions keeps a bad frame from throwing inside the test.
    return json::parse(text, nullptr, false);
  }
  // Next frame of the type, skipping others (pings of the heartbeat, status, ...).
  json ReadType(const std::string& type, int limit = 200) {
    // The limit bounds how many unrelated frames are skipped; the first empty read (timeout, close
    // or binary frame) ends the search early with null.
    for (int i = 0; i < limit; ++i) {
      auto j = Read();
      if (j.is_null()) return nullptr;
      if (j.value("type", "") == type) return j;
    }
    return nullptr;
  }
  // Reads until the connection ends; the close status the server sent, or -1.
  int ReadUntilClosed() {
    // Frames are drained until a read fails. The cap only guards against a peer that keeps sending
    // for ever.
    for (int i = 0; i < 100000; ++i) {
      beast::flat_buffer b;
      ws_.read(b, lastErr_);
      if (lastErr_) break;
    }
    // Only a received close frame yields websocket::error::closed, and with it the server's code.
    // A reset, EOF or timeout gives -1, which the handshake-failure tests expect.
    if (lastErr_ == websocket::error::closed) return ws_.reason().code;
    return -1;
  }
  std::string CloseReason() const { return std::string(ws_.reason().reason.c_str()); }

  void Send(const std::string& type, const std::string& id, const json& payload) {
    // ts is always 1, and "id" is added only when non-empty, in the same way the encoder leaves
    // out an empty id.
    json j = {{"type", type}, {"ts", 1}, {"payload", payload}};
    if (!id.empty()) j["id"] = id;
    SendRaw(j.dump());
  }
  void SendRaw(const std::string& text) {
    // The stream remembers text or binary mode from the last setting, so it is set before each
    // write because SendBinary switches it.
    ws_.text(true);
    boost::system::error_code ec;
    // Write errors are ignored, so sending to a session the server has already closed does
    // nothing; the flood test depends on this.
    ws_.write(boost::asio::buffer(text), ec);
  }
  void SendBinary(const std::vector<std::uint8_t>& bytes) {
    ws_.binary(true);
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(bytes), ec);
  }

  // hello, hello_ack, ready; returns "ready" (null on failure).
  json Handshake(const std::string& build = "") {
    // Other frames before hello are skipped. Its reply carries host details, and a build only when
    // one is given; the heartbeat tests show that the server pings only sessions whose hello_ack
    // carried a build.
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
  // Only synchronous operations are used, so this context is never run. It is declared before ws_,
  // so it is built first and destroyed last.
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  boost::system::error_code lastErr_;
  json hello_;
  bool open_ = false;
};

// A plain HTTP request, for answers that never become a WebSocket.
HTTPAnswer Get(int port, const std::string& target) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  setRecvTimeout(s, 20s);
  // A plain HTTP/1.1 GET without upgrade headers, used both for unknown paths and for /plugin
  // requests that must fail to upgrade.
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
  // Only tool images are recorded, with the tool name, in arrival order; the other notifications
  // are ignored.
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
  // APPDATA points at the temporary directory, so settings and auth load and store there. Vault
  // keys live in the same directory and the secret service is off, so the tests use no system
  // keyring.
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
  // Stopping in the destructor joins the server thread even when an ASSERT ended the test early.
  // The body runs before any member is destroyed.
  ~BusTest() override { StopBus(); }

  // Builds the server (not started); port 0 lets the system pick one, which onBound reports.
  Server& Make(int port = 0, std::vector<int> fallbacks = {}) {
    // The onBound hook writes the chosen port into the atomic bound_, which the test thread polls.
    // Every server gets the same token, auth store, settings, state and in-memory log.
    server_ = std::make_unique<Server>("4.0.25", "abc123 2024-01-01", port, std::move(fallbacks),
                                       [this](int p) { bound_ = p; }, lifecycle::Token(kToken), auth_, settings_,
                                       state_, logging::Logger(log_, logging::Level::kDebug));
    // Limits how long shutdown waits for sessions, so a test that leaves sessions open cannot hold
    // up teardown for long.
    server_->timing.shutdownGrace = 3s;
    return *server_;
  }
  // Starts it on a thread of its own and waits until it listens. The bound-port hook runs after
  // Addr() is set, so it is the hook's port that is waited for.
  void StartBus() {
    thread_ = std::thread([this] {
      // Start blocks until stop_ fires, or returns early with the bind error; either way returned_
      // is set afterwards.
      startErr_ = server_->Start(stop_);
      returned_ = true;
    });
    // Waiting for either flag stops a failed bind from hanging the wait.
    ASSERT_TRUE(testutil::WaitUntil([&] { return bound_.load() != 0 || returned_.load(); }));
    // If Start returned before any port was reported, the bind failed and its error text is shown.
    ASSERT_FALSE(returned_.load()) << startErr_.Text();
  }
  void StopBus() {
    stop_.Fire();
    // The joinable check lets this run twice: once from a test that already joined the thread and
    // again from the destructor.
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return bound_.load(); }
  std::string Query(const std::string& tool, bool token = true) const {
    // The tool is inserted unescaped, and version 1.0 matches the server's supported protocol
    // version.
    return "tool=" + tool + (token ? std::string("&token=") + kToken : "") + "&version=1.0";
  }
  // A plug-in past its handshake and registered.
  std::unique_ptr<Plugin> Ready(const std::string& tool, const std::string& build = "") {
    auto p = std::make_unique<Plugin>(Port());
    // Counted before connecting, so the first wait can tell that this plug-in's session was added.
    auto before = server_->SessionCount();
    EXPECT_EQ(p->Connect(Query(tool)).status, 101);
    EXPECT_FALSE(p->Handshake(build).is_null());
    // A superseding session does not raise the count above its earlier value, so a tool that is
    // already listed also ends the wait.
    EXPECT_TRUE(testutil::WaitUntil([&] { return server_->SessionCount() > before || HasTool(tool); }));
    // The ready frame can arrive before the tool appears in the state, so registration is polled
    // separately.
    EXPECT_TRUE(testutil::WaitUntil([&] { return HasTool(tool); }));
    return p;
  }
  bool HasTool(const std::string& tool) const {
    auto t = state_.ConnectedTools();
    return std::find(t.begin(), t.end(), tool) != t.end();
  }
  // Messages must match exactly; these helpers search every record the in-memory writer holds.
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

  // dir_ comes before appdata_ because the guard uses its path. server_ comes after the stores and
  // state it is handed, so it is destroyed before them.
  testutil::TempDir dir_;
  testutil::EnvGuard appdata_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  sync::State state_;
  ImageRecorder recorder_;
  std::shared_ptr<settings::Store> settings_;
  std::shared_ptr<auth::Store> auth_;
  std::unique_ptr<Server> server_;
  base::Stop stop_;
  std::thread thread_;
  // Written by the server thread's hook and read by the test thread.
  std::atomic<int> bound_{0};
  std::atomic<bool> returned_{false};
  base::Error startErr_;
};

// ---- admission ----

TEST_F(BusTest, AdmissionFollowsToolAndToken) {
  Make();
  StartBus();
  // An invalid tool gives 400 whatever the token. A tool outside the sandboxed set needs the exact
  // token (missing, altered or empty gives 401). Sandboxed tools are let in without a token or
  // with a wrong one, and a version mismatch is still accepted.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"tool=Photoshop&token=" + std::string(kToken) + "&version=1.0", 400, "invalid tool"},
      {"token=" + std::string(kToken), 400, "invalid tool"},
      {"tool=sketch&version=1.0", 401, "unauthorized"},
      {"tool=sketch&token=" + std::string(kToken).substr(1) + "x&version=1.0", 401, "unauthorized"},
      {"tool=photoshop&token=&version=1.0", 401, "unauthorized"},
      {"tool=sketch&token=" + std::string(kToken) + "&version=1.0", 101, ""},
      {"tool=figma&version=1.0", 101, ""},
      {"tool=mastergo&token=wrong&version=1.0", 101, ""},
      {"tool=illustrator&token=" + std::string(kToken) + "&version=2.0", 101, ""},
      {"tool=xd", 101, ""},
  };
  for (const auto& c : cases) {
    // Each case uses a connection of its own, and accepted ones must receive hello.
    Plugin p(Port());
    auto a = p.Connect(c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status != 101) {
      EXPECT_THAT(a.body, HasSubstr(c.body)) << c.query;
      continue;
    }
    // The offered subprotocol is echoed back on every accepted connection.
    EXPECT_EQ(a.subprotocol, "ovelis-plugin.v1");
    EXPECT_EQ(p.ReadType("hello").value("type", ""), "hello") << c.query;
  }
  // What was logged for the refused, the sandboxed and the mismatched.
  auto refused = Records("rejecting unauthenticated connection");
  // The three refusals are the missing, the altered and the empty token, logged in that order.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["tool"], "sketch");
  EXPECT_THAT(refused[0].value("remote", ""), HasSubstr("127.0.0.1:"));
  // The three sandboxed cases without a valid token are each logged but let through.
  EXPECT_EQ(Records("sandboxed plugin connected without token").size(), 3u);
  auto mism = Records("protocol version mismatch");
  ASSERT_EQ(mism.size(), 2u);
  // A version of 2.0 is logged as got 2.0; a query with no version at all is logged with got as
  // "".
  EXPECT_EQ(mism[0]["got"], "2.0");
  EXPECT_EQ(mism[0]["want"], "1.0");
  EXPECT_EQ(mism[1]["got"], "");

  // No subprotocol offered: still accepted, none chosen.
  Plugin bare(Port());
  // Without an offered subprotocol the upgrade still succeeds, but the answer names none.
  auto a = bare.Connect(Query("sketch"), false);
  EXPECT_EQ(a.status, 101);
  EXPECT_EQ(a.subprotocol, "");
  // Other paths and plain requests.
  EXPECT_EQ(Get(Port(), "/nothing").status, 404);
  // "/login" is the sign-in page; it answers only for the address it was reached on (account_test).
  EXPECT_EQ(Get(Port(), "/login").status, 421);
  // A GET on the plug-in path without WebSocket headers fails with an error status, and the server
  // logs the failed accept.
  auto plain = Get(Port(), "/plugin?" + Query("sketch"));
  EXPECT_GE(plain.status, 400);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Logged("ws accept failed"); }));
}

TEST_F(BusTest, IndependentClientCompletesHandshake) {
  // NewToken makes a fresh token and a helper.token file in the directory, which the script reads;
  // the server is then built with that token and an empty build.
  auto tok = lifecycle::NewToken(dir_.Path());
  ASSERT_FALSE(tok.err);
  server_ = std::make_unique<Server>("4.0.25", "", 0, std::vector<int>{}, [this](int p) { bound_ = p; },
                                     tok.value, auth_, settings_, state_, logging::Logger(log_, logging::Level::kDebug));
  StartBus();
  std::string script = dir_.Join("plugin.py");
  testutil::WriteFile(script, R"PY(
import asyncio, json, sys
import websockets

async def main():
    port, token_file = sys.argv[1], sys.argv[2]
    token = open(token_file).read().strip()
    url = "ws://127.0.0.1:%s/plugin?tool=photoshop&token=%s&version=1.0" % (port, token)
    async with websockets.connect(url, subprotocols=["ovelis-plugin.v1"], open_timeout=20) as ws:
        hello = json.loads(await asyncio.wait_for(ws.recv(), 20))
        await ws.send(json.dumps({"type": "hello_ack", "ts": 0, "payload": {
            "pluginVersion": "py-1", "host": {"tool": "photoshop", "toolVersion": "25", "os": "linux", "osVersion": "6"}}}))
        ready = json.loads(await asyncio.wait_for(ws.recv(), 20))
        await ws.send(json.dumps({"type": "ping", "id": "p1", "ts": 0, "payload": {}}))
        pong = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print(json.dumps({"subprotocol": ws.subprotocol, "hello": hello, "ready": ready, "pong": pong}))

asyncio.run(main())
)PY");
  // The timeout wrapper kills the script after 30 s, before the 40 s wait here runs out.
  testutil::Process py({"/usr/bin/timeout", "30", "/usr/bin/python3", script, std::to_string(Port()),
                        dir_.Join("helper.token")},
                       {}, dir_.Path());
  ASSERT_EQ(py.Wait(40s), 0) << py.Stderr();
  auto out = json::parse(py.Stdout(), nullptr, false);
  ASSERT_TRUE(out.is_object()) << py.Stdout();
  EXPECT_EQ(out["subprotocol"], "ovelis-plugin.v1");
  const auto& hello = out["hello"];
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["payload"]["helperVersion"], "4.0.25");
  // An empty build string leaves helperBuild out of hello.
  EXPECT_FALSE(hello["payload"].contains("helperBuild"));
  EXPECT_EQ(hello["payload"]["supportedProtocolVersions"], json::array({"1.0"}));
  // Only the length of the session id is checked.
  EXPECT_EQ(hello["payload"]["sessionId"].get<std::string>().size(), 36u);
  EXPECT_GT(hello["ts"].get<std::int64_t>(), 1600000000000);
  const auto& ready = out["ready"]["payload"];
  EXPECT_EQ(out["ready"]["type"], "ready");
  // Without stored credentials, auth holds only isLoggedIn false, and qrPayload is absent because
  // none was set.
  EXPECT_EQ(ready["auth"], json({{"isLoggedIn", false}}));
  EXPECT_EQ(ready["devices"], json::array());
  EXPECT_EQ(ready["discoveryState"], "idle");
  EXPECT_FALSE(ready.contains("qrPayload"));
  // The settings are compared after a round trip through text, so only their content is compared,
  // not the JSON type the server used.
  EXPECT_EQ(ready["settings"], json::parse(settings::ToJSON(settings_->Snapshot()).dump()));
  EXPECT_EQ(out["pong"]["id"], "p1");
  EXPECT_TRUE(Logged("plugin identified"));
  EXPECT_TRUE(Logged("plugin handshake complete"));
}

// Credentials stored before Make, and devices and QR payload set after start but before
// connecting, must all show up in this plug-in's ready frame.
TEST_F(BusTest, ReadyCarriesSignedInUserDevicesAndQR) {
  auth::Credentials c;
  c.User.ID = "u1";
  c.User.Email = "u1@example.com";
  c.Token = "tok";
  ASSERT_FALSE(auth_->SetCredentials(c));
  Make();
  StartBus();
  server_->UpdateDevices({Device{"d1", "Pixel", "android", "usb", "", "", 2.5}});
  server_->SetQRPayload("ovelis://connect?x=1");
  Plugin p(Port());
  ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
  auto ready = p.Handshake();
  ASSERT_FALSE(ready.is_null());
  const auto& pl = ready["payload"];
  EXPECT_EQ(pl["auth"]["isLoggedIn"], true);
  EXPECT_EQ(pl["auth"]["user"]["id"], "u1");
  // The empty resolution and status are left out; the 2.5 pixel ratio is kept.
  EXPECT_EQ(pl["devices"], json::parse(R"([{"id":"d1","name":"Pixel","platform":"android","transport":"usb","pixelRatio":2.5}])"));
  EXPECT_EQ(pl["qrPayload"], "ovelis://connect?x=1");
  // A non-empty build string is sent in hello as helperBuild.
  EXPECT_EQ(p.Hello()["payload"]["helperBuild"], "abc123 2024-01-01");
}

// ---- binding ----

TEST_F(BusTest, TakenPortFallsBackAndReportsTheBoundPort) {
  boost::asio::io_context io;
  // Two acceptors hold two ports, so the preferred port and the first fallback are both in use.
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor takenToo(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  int main = taken.local_endpoint().port(), second = takenToo.local_endpoint().port();
  // The last fallback is port 0: the system's pick cannot be taken by a parallel test meanwhile.
  Make(main, {second, 0});
  StartBus();
  const int picked = bound_.load();
  EXPECT_NE(picked, 0);
  EXPECT_NE(picked, main);
  EXPECT_NE(picked, second);
  EXPECT_EQ(server_->Addr(), "127.0.0.1:" + std::to_string(picked));
  // Exactly one record describes the switch from the wanted port to the bound one, with the bind
  // error.
  auto fb = Records("plugin bus: default port unavailable, using a fallback port");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["wanted"], "127.0.0.1:" + std::to_string(main));
  EXPECT_EQ(fb[0]["addr"], "127.0.0.1:" + std::to_string(picked));
  EXPECT_THAT(fb[0].value("err", ""), HasSubstr("address already in use"));
  // The failed fallback is logged once, naming the second port.
  auto skipped = Records("plugin bus: fallback port unavailable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["addr"], "127.0.0.1:" + std::to_string(second));
  // The bound port serves plug-ins; IPv6 loopback was tried on the same port.
  auto p = Ready("sketch");
  EXPECT_TRUE(Logged("plugin bus listening"));
  // Either the IPv6 loopback listener failed and was logged, or it also bound, giving a second
  // listening record.
  EXPECT_TRUE(Logged("plugin bus: no IPv6 loopback listener") || Records("plugin bus listening").size() == 2);
}

// Start is called on the test thread here because with every port taken it returns at once with
// the error. The text counts the fallbacks tried, the hook is never called and Addr stays empty.
TEST_F(BusTest, NoPortGivesTheBindErrorAndNoBoundCall) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  int main = taken.local_endpoint().port();
  struct Case {
    std::vector<int> fallbacks;
    std::string want;
  } cases[] = {
      {{}, "bind 127.0.0.1:" + std::to_string(main) + ": address already in use"},
      {{main}, "bind 127.0.0.1:" + std::to_string(main) + " (and 1 fallback ports): address already in use"},
  };
  for (const auto& c : cases) {
    // Each case builds a new server, and bound_ is reset so that a stray hook call would show.
    Make(main, c.fallbacks);
    bound_ = 0;
    auto err = server_->Start(stop_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(bound_.load(), 0);
    EXPECT_EQ(server_->Addr(), "");
  }
}

// ---- registry ----

TEST_F(BusTest, NewerSessionSupersedesTheOlderOne) {
  // Two ready sessions of one tool: the older gets a "superseded" frame with an empty payload,
  // then close code 4005.
  Make();
  StartBus();
  auto first = Ready("figma");
  auto second = Ready("figma");
  auto sup = first->ReadType("superseded");
  ASSERT_FALSE(sup.is_null());
  EXPECT_EQ(sup["payload"], json::object());
  EXPECT_EQ(first->ReadUntilClosed(), 4005);
  EXPECT_EQ(first->CloseReason(), "superseded by newer session");
  EXPECT_TRUE(Logged("superseding earlier session for tool"));
  // The older session's end leaves the newer one current, and the tool connected.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server_->SessionCount() == 1; }));
  EXPECT_EQ(state_.ConnectedTools(), std::vector<std::string>{"figma"});
  // The request goes to the newer session. This tool is sandboxed, so the payload carries the
  // data.
  EXPECT_TRUE(server_->OpenImage("figma", "up1", "a.png", "image/png", "/tmp/a.png", "QUJD"));
  auto open = second->ReadType("open_image");
  ASSERT_FALSE(open.is_null());
  EXPECT_EQ(open["payload"].dump(),
            R"({"data":"QUJD","fileName":"a.png","mimeType":"image/png","path":"/tmp/a.png","uploadId":"up1"})");
}

// OpenImage returns false while no session exists. A session of a tool outside the sandboxed set
// gets path and names but no data.
TEST_F(BusTest, OpenImageGivesDataOnlyToSandboxedTools) {
  Make();
  StartBus();
  EXPECT_FALSE(server_->OpenImage("photoshop", "u0", "a.png", "image/png", "/p", "QQ=="));
  auto ps = Ready("photoshop");
  EXPECT_TRUE(server_->OpenImage("photoshop", "u1", "a.png", "image/png", "/p/a.png", "QQ=="));
  auto open = ps->ReadType("open_image");
  EXPECT_EQ(open["payload"].dump(), R"({"fileName":"a.png","mimeType":"image/png","path":"/p/a.png","uploadId":"u1"})");
  // No session of the asked tool: any session gets it.
  EXPECT_TRUE(server_->OpenImage("xd", "u2", "b.jpg", "image/jpeg", "/p/b.jpg", "QQ=="));
  EXPECT_EQ(ps->ReadType("open_image")["payload"]["uploadId"], "u2");
}

// ---- heartbeat ----

TEST_F(BusTest, HeartbeatClosesSilentSessionAndSparesOnesWithoutBuild) {
  // Pings every 50 ms with a 300 ms idle limit. The 60 s stall gap keeps ordinary tick delays from
  // counting as stalls.
  Make();
  server_->timing.heartbeatInterval = 50ms;
  server_->timing.idleLimit = 300ms;
  server_->timing.stallGap = 60s;
  StartBus();
  // Connected without a build, this session gets no heartbeat and must be neither pinged nor
  // closed.
  auto quiet = Ready("sketch");            // no build: no heartbeat
  auto silent = Ready("photoshop", "b1");  // heartbeat on, never answers
  EXPECT_EQ(silent->ReadType("ping")["payload"], json::object());
  // A session that never answers is closed with 1008 and removed from the connected tools.
  EXPECT_EQ(silent->ReadUntilClosed(), 1008);
  EXPECT_EQ(silent->CloseReason(), "heartbeat timeout");
  EXPECT_TRUE(Logged("plugin session unresponsive — closing zombie session"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !HasTool("photoshop"); }));
  // The other one got no ping at all and still answers.
  quiet->Send("ping", "q1", json::object());
  // The next frame is the pong, which shows that no heartbeat ping reached this session.
  auto next = quiet->Read();
  EXPECT_EQ(next["type"], "pong");
  EXPECT_EQ(next["id"], "q1");
}

TEST_F(BusTest, HeartbeatAfterStallSparesTheSession) {
  // The fake clock starts at one hour, so its time points are clearly positive. The server reads
  // it through timing.now, and the test moves it forward at will.
  std::atomic<std::int64_t> fake{std::chrono::duration_cast<std::chrono::nanoseconds>(1h).count()};
  Make();
  server_->timing.heartbeatInterval = 20ms;
  server_->timing.now = [&] { return base::Clock::time_point(std::chrono::nanoseconds(fake.load())); };
  StartBus();
  auto p = Ready("xd", "b2");
  ASSERT_FALSE(p->ReadType("ping").is_null());
  // The helper "slept" for ten minutes: the next tick is a stall, not a silent plug-in.
  fake += std::chrono::duration_cast<std::chrono::nanoseconds>(10min).count();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("heartbeat resumed after a stall; not counting the gap against the plugin"); }));
  auto rec = Records("heartbeat resumed after a stall; not counting the gap against the plugin")[0];
  // The gap is formatted as minutes and seconds, here "10m0s".
  EXPECT_EQ(rec["gap"], "10m0s");
  ASSERT_FALSE(p->ReadType("ping").is_null());
  p->Send("ping", "s1", json::object());
  // The session still answers after the stall, and no zombie close was logged.
  EXPECT_EQ(p->ReadType("pong")["id"], "s1");
  EXPECT_FALSE(Logged("plugin session unresponsive — closing zombie session"));
  EXPECT_TRUE(HasTool("xd"));
}

// ---- handshake ----

TEST_F(BusTest, StrayFramesBeforeHelloAck) {
  // Before hello_ack, a ping is still answered with a pong, and client_log is still logged. Each
  // of the first three stray frames of any type also brings hello again; the fourth brings none.
  Make();
  StartBus();
  Plugin p(Port());
  ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
  ASSERT_FALSE(p.ReadType("hello").is_null());
  p.Send("ping", "x1", json::object());
  auto pong = p.Read();
  EXPECT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong["id"], "x1");
  EXPECT_EQ(p.Read()["type"], "hello");  // re-sent for the first three stray frames
  p.Send("client_log", "", {{"level", "warn"}, {"source", "ui"}, {"msg", "early"}});
  EXPECT_EQ(p.Read()["type"], "hello");
  p.Send("cursor", "", json::object());
  EXPECT_EQ(p.Read()["type"], "hello");
  p.Send("ping", "x4", json::object());
  EXPECT_EQ(p.Read()["id"], "x4");  // pong, and no fourth hello
  p.Send("hello_ack", "", {{"pluginVersion", "1"}});
  EXPECT_EQ(p.Read()["type"], "ready");
  // The relayed client log is recorded under "plugin: " plus its message, with the level in upper
  // case and the source kept.
  auto early = Records("plugin: early");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]["level"], "WARN");
  EXPECT_EQ(early[0]["source"], "ui");
  // The last record of the waiting message counts every stray frame, here 4.
  EXPECT_EQ(Records("frame before hello_ack — waiting for the plugin to identify itself").back()["stray"], 4);
}

// The frame-driven failures keep the product's handshake limit: a short one could run out first
// on a loaded machine and end the session for the wrong reason.
TEST_F(BusTest, HandshakeFailuresEndTheSessionUnregistered) {
  Make();
  StartBus();
  {  // 32 stray frames
    Plugin p(Port());
    ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
    // 40 frames exceed the 32-frame limit before hello_ack.
    for (int i = 0; i < 40; ++i) p.Send("cursor", "", json::object());
    // The server ends the connection without a close frame the client sees as closed, so -1.
    EXPECT_EQ(p.ReadUntilClosed(), -1);
  }
  {  // binary before hello_ack
    Plugin p(Port());
    ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
    p.SendBinary({1, 2, 3});
    EXPECT_EQ(p.ReadUntilClosed(), -1);
  }
  // Both sessions run concurrently, so the two errors are awaited and then compared in any order.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Records("hello_ack failed").size() == 2; }));
  auto f = Records("hello_ack failed");
  std::vector<std::string> errs;
  for (auto& r : f) errs.push_back(r.value("err", ""));
  EXPECT_THAT(errs, ::testing::UnorderedElementsAre("no hello_ack after 32 frames",
                                                     "read hello_ack: expected text frame, got MessageBinary"));
  // Neither failed session was registered or left behind.
  EXPECT_TRUE(state_.ConnectedTools().empty());
  EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(BusTest, SilentPluginRunsOutOfHandshakeTime) {
  Make();
  // Only this test shortens the handshake limit, since no frame arrives that could end the session
  // earlier.
  server_->timing.handshakeTimeout = 300ms;
  StartBus();
  Plugin p(Port());
  ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
  EXPECT_EQ(p.ReadUntilClosed(), -1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Records("hello_ack failed").size() == 1; }));
  // The error text reports a read that ran out of time.
  EXPECT_EQ(Records("hello_ack failed")[0].value("err", ""), "read hello_ack: context deadline exceeded");
  EXPECT_TRUE(state_.ConnectedTools().empty());
  EXPECT_EQ(server_->SessionCount(), 0u);
}

// ---- content ----

struct PixmapCase {
  std::string format;
  bool transparent;
  std::string wantFormat;
};

TEST_F(BusTest, PixmapsReachTheStateAsImages) {
  Make();
  StartBus();
  auto p = Ready("photoshop");
  // The image is 37x21 RGBA. Red varies per pixel, green and blue are fixed, and alpha is opaque.
  const int w = 37, h = 21;
  sync::DecodedImage src{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4))};
  for (int i = 0; i < w * h; ++i) {
    src.Pix[i * 4 + 0] = static_cast<std::uint8_t>(i * 7);
    src.Pix[i * 4 + 1] = 200;
    src.Pix[i * 4 + 2] = 30;
    src.Pix[i * 4 + 3] = 255;
  }
  auto png = sync::EncodePNG(src);
  auto jpg = sync::EncodeJPEG(src, 90);
  ASSERT_FALSE(png.err);
  ASSERT_FALSE(jpg.err);
  auto bgra = src.Pix;
  // Swapping channels 0 and 2 of every pixel gives the same picture in BGRA order.
  for (int i = 0; i < w * h; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);
  auto translucent = src.Pix;
  // Only the first pixel's alpha drops to 10; that single pixel is enough to make the image count
  // as transparent.
  translucent[3] = 10;

  struct Case {
    std::string format;
    std::vector<std::uint8_t> bytes;
    std::string wantFormat;
    bool passThrough;
    bool alpha;
  } cases[] = {
      {"png", png.value, "png", true, false},   {"jpeg", jpg.value, "jpeg", true, false},
      {"rgba8", src.Pix, "jpeg", false, false}, {"bgra8", bgra, "jpeg", false, false},
      {"rgba8", translucent, "png", false, true},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    std::string art = "art-" + std::to_string(n);
    // The metadata precedes each binary frame with a matching byteLength, and each case uses its
    // own artboard id so the result can be told apart.
    p->Send("pixmap_meta", "", {{"seq", n}, {"artboardId", art}, {"width", w}, {"height", h}, {"scale", 1},
                                {"format", c.format}, {"byteLength", c.bytes.size()}});
    p->SendBinary(c.bytes);
    ++n;
    // The nth image must arrive before the checks, since the server handles frames on its own
    // thread.
    ASSERT_TRUE(testutil::WaitUntil([&] { return recorder_.Images().size() == n; })) << c.format;
    auto [tool, img] = recorder_.Images().back();
    EXPECT_EQ(tool, "photoshop");
    EXPECT_EQ(img->ArtboardID, art);
    EXPECT_EQ(img->Format, c.wantFormat) << c.format;
    EXPECT_EQ(img->Width, w);
    EXPECT_EQ(img->Height, h);
    EXPECT_EQ(img->HasAlpha, c.alpha) << c.format;
    EXPECT_GT(img->CapturedAt.time_since_epoch().count(), 0);
    if (c.passThrough) { EXPECT_EQ(img->Bytes, c.bytes) << c.format; }
    // The pixels survive, channel order included (JPEG within its loss).
    auto dec = sync::DecodeBytes(img->Bytes, img->Format);
    ASSERT_FALSE(dec.err) << c.format;
    // The decoded first and third channels of pixel 5 are compared within 24, which allows for
    // JPEG loss.
    EXPECT_NEAR(dec.value.Pix[4 * 5 + 0], src.Pix[4 * 5 + 0], 24) << c.format;
    EXPECT_NEAR(dec.value.Pix[4 * 5 + 2], src.Pix[4 * 5 + 2], 24) << c.format;
  }
  auto rec = Records("pixmap received from plugin");
  // One "pixmap received" record per image, with the size logged as WxH.
  ASSERT_EQ(rec.size(), n);
  EXPECT_EQ(rec[0]["size"], "37x21");
  EXPECT_EQ(rec[0]["format"], "png");
}

TEST_F(BusTest, PixmapPairingEdgeCases) {
  Make();
  StartBus();
  // The frames below are handled in order, so the final ping's pong shows that all of them were
  // processed.
  auto p = Ready("sketch");
  sync::DecodedImage src{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 255)};
  auto png = sync::EncodePNG(src).value;
  // A binary frame without metadata is dropped.
  p->SendBinary(png);
  // Two metadata records: the second wins. The length is off by one and the size is wrong.
  p->Send("pixmap_meta", "", {{"artboardId", "first"}, {"format", "png"}, {"width", 8}, {"height", 8}});
  // This second metadata replaces the first. Its byteLength is one too many and its width 9 is
  // wrong, yet the following PNG is still accepted: the mismatch is logged and the size corrected
  // to 8x8.
  p->Send("pixmap_meta", "", {{"artboardId", "second"}, {"format", "png"}, {"width", 9}, {"height", 8},
                              {"byteLength", png.size() + 1}});
  p->SendBinary(png);
  p->SendBinary(png);  // no metadata left
  // Metadata without artboardId is dropped, and a string payload is logged as malformed; neither
  // leaves metadata pending.
  p->Send("pixmap_meta", "", {{"format", "png"}});
  p->Send("pixmap_meta", "", "nonsense");
  // The tiff metadata pairs with the three bytes that follow, and encoding them fails.
  p->Send("pixmap_meta", "", {{"artboardId", "bad"}, {"format", "tiff"}, {"width", 1}, {"height", 1}});
  p->SendBinary({1, 2, 3});
  p->Send("ping", "done", json::object());
  ASSERT_EQ(p->ReadType("pong")["id"], "done");
  ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("encode pixmap failed"); }));
  auto imgs = recorder_.Images();
  // Of all these frames, only the one with the corrected metadata became an image.
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(imgs[0].second->ArtboardID, "second");
  // Two binary frames had no pending metadata: the very first one and the one sent right after the
  // accepted image.
  EXPECT_EQ(Records("binary frame with no pending pixmap_meta").size(), 2u);
  auto mm = Records("pixmap byteLength mismatch");
  ASSERT_GE(mm.size(), 1u);
  EXPECT_EQ(mm[0]["expected"], png.size() + 1);
  EXPECT_EQ(mm[0]["actual"], png.size());
  auto corr = Records("pixmap size corrected");
  ASSERT_EQ(corr.size(), 1u);
  EXPECT_EQ(corr[0]["reported"], "9x8");
  EXPECT_EQ(corr[0]["actual"], "8x8");
  EXPECT_TRUE(Logged("pixmap_meta missing artboardId"));
  EXPECT_TRUE(Logged("pixmap_meta malformed"));
}

TEST_F(BusTest, ArtboardMessagesFeedTheState) {
  Make();
  StartBus();
  auto p = Ready("sketch");
  // A list of two artboards, then three current_artboard updates and several bad frames; the ping
  // only acts as a barrier.
  p->Send("artboard_list", "",
          {{"documentId", "doc1"},
           {"documentName", "Shop"},
           {"artboards", json::array({{{"id", "a1"}, {"name", "Home"}, {"width", 375}, {"height", 812}},
                                      {{"id", "a2"}, {"name", "Cart"}, {"width", 375}, {"height", 700}}})}});
  p->Send("current_artboard", "", {{"artboardId", "a2"}});
  // An unknown id is appended as a new artboard with zero size and becomes active. The empty id is
  // ignored, the number payload is logged as malformed, the broken JSON as a malformed envelope,
  // and the unknown type as unhandled.
  p->Send("current_artboard", "", {{"artboardId", "ghost"}});
  p->Send("current_artboard", "", {{"artboardId", ""}});
  p->Send("current_artboard", "", 17);
  p->SendRaw("{not json");
  p->Send("no_such_type", "", json::object());
  p->Send("ping", "sync", json::object());
  ASSERT_EQ(p->ReadType("pong")["id"], "sync");
  auto snap = state_.SnapshotForTool("sketch");
  ASSERT_EQ(snap.Artboards.size(), 3u);
  EXPECT_EQ(snap.Artboards[1].Name, "Cart");
  EXPECT_EQ(snap.Artboards[2].ID, "ghost");
  EXPECT_EQ(snap.Artboards[2].Width, 0);
  EXPECT_EQ(snap.ActiveArtboard, "ghost");
  auto upd = Records("artboard list updated");
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_EQ(upd[0]["count"], 2);
  EXPECT_EQ(upd[0]["document"], "Shop");
  // The log lists each artboard as name(WxH), in list order.
  EXPECT_EQ(upd[0]["artboards"], nlohmann::ordered_json::parse(R"J(["Home(375x812)","Cart(375x700)"])J"));
  EXPECT_TRUE(Logged("current_artboard malformed"));
  EXPECT_TRUE(Logged("malformed envelope"));
  EXPECT_TRUE(Logged("ignoring unhandled message"));
  // A second document resets the selection.
  p->Send("artboard_list", "", {{"documentId", "doc2"}, {"artboards", json::array({{{"id", "b1"}}})}});
  p->Send("ping", "sync2", json::object());
  ASSERT_EQ(p->ReadType("pong")["id"], "sync2");
  EXPECT_TRUE(Logged("document switched — resetting artboard selection"));
  EXPECT_EQ(state_.SnapshotForTool("sketch").ActiveArtboard, "b1");
}

TEST_F(BusTest, SetSettingsUpdatesAndTellsEverySession) {
  Make();
  StartBus();
  auto a = Ready("sketch");
  auto b = Ready("figma");
  // Invalid values leave the stored scale as it was. 3 sets 3; 2.5 is invalid, so 3 stays; 0 sets
  // 0; 5, -1 and "x" keep 0; 4 sets 4. Every request still broadcasts settings_changed to both
  // sessions.
  struct Case {
    json payload;
    int wantScale;
  } cases[] = {
      {{{"exportScale", "3"}}, 3}, {{{"exportScale", 2.5}}, 3}, {{{"exportScale", 0}}, 0},
      {{{"exportScale", 5}}, 0},   {{{"exportScale", -1}}, 0},  {{{"exportScale", "x"}}, 0},
      {{{"exportScale", 4}}, 4},
  };
  for (const auto& c : cases) {
    a->Send("set_settings", "", c.payload);
    auto got = a->ReadType("settings_changed");
    ASSERT_FALSE(got.is_null()) << c.payload.dump();
    EXPECT_EQ(got["payload"]["exportScale"], c.wantScale) << c.payload.dump();
    EXPECT_EQ(b->ReadType("settings_changed")["payload"]["exportScale"], c.wantScale);
    EXPECT_EQ(settings_->Snapshot().ExportScale, c.wantScale);
  }
  auto before = settings_->Snapshot();
  // A numeric quality and the unknown key are ignored, while the language is applied.
  a->Send("set_settings", "", {{"quality", 1}, {"language", "de"}, {"bogus", true}});
  EXPECT_EQ(a->ReadType("settings_changed")["payload"]["quality"], before.Quality);
  EXPECT_EQ(settings_->Snapshot().Language, "de");
  a->Send("set_settings", "", "nope");
  a->Send("ping", "s", json::object());
  // A string payload is logged as malformed and broadcasts nothing, so the very next frame is the
  // pong.
  EXPECT_EQ(a->Read()["type"], "pong");  // nothing broadcast for the malformed one
  EXPECT_TRUE(Logged("set_settings malformed"));
}

TEST_F(BusTest, DeviceRequestsReachTheHooks) {
  Make();
  std::mutex mu;
  std::vector<std::string> ips;
  std::vector<bool> usb;
  std::vector<std::tuple<std::string, bool, std::string>> uploads;
  // The hooks are set before StartBus. The add-IP hook fails for one address, and that error text
  // becomes the answer's error field.
  server_->OnAddDeviceIP = [&](const std::string& ip) {
    std::lock_guard<std::mutex> l(mu);
    ips.push_back(ip);
    return ip == "10.0.0.9" ? base::Error::New("dial 10.0.0.9: connection refused") : base::Error{};
  };
  server_->OnUSBEnable = [&](bool on) {
    std::lock_guard<std::mutex> l(mu);
    usb.push_back(on);
  };
  server_->OnImageUploadResult = [&](const std::string& id, bool ok, const std::string& msg) {
    std::lock_guard<std::mutex> l(mu);
    uploads.emplace_back(id, ok, msg);
  };
  StartBus();
  auto p = Ready("photoshop");
  struct Case {
    json payload;
    std::string want;
  } cases[] = {
      {{{"ip", "192.168.1.5 "}}, R"({"error":"","ok":true})"},
      {{{"ip", "::ffff:192.168.1.6"}}, R"({"error":"","ok":true})"},
      {{{"ip", "::1"}}, R"({"error":"invalid ip","ok":false})"},
      {{{"ip", 12}}, R"({"error":"invalid ip","ok":false})"},
      {"text", R"({"error":"malformed payload","ok":false})"},
      {{{"ip", "10.0.0.9"}}, R"({"error":"dial 10.0.0.9: connection refused","ok":false})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    p->Send("add_device_ip", id, c.payload);
    auto r = p->ReadType("add_device_ip_result");
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["payload"].dump(), c.want) << c.payload.dump();
  }
  // The third request is malformed and never reaches the USB hook.
  p->Send("set_usb_enabled", "", {{"enabled", true}});
  p->Send("set_usb_enabled", "", {{"enabled", false}});
  p->Send("set_usb_enabled", "", 3);
  // A status of "ok" becomes true and anything else false; the request without uploadId is logged
  // as malformed and reaches no hook.
  p->Send("image_upload_result", "", {{"uploadId", "u1"}, {"status", "ok"}, {"message", "imported"}});
  p->Send("image_upload_result", "", {{"uploadId", "u2"}, {"status", "error"}, {"message", "too big"}});
  p->Send("image_upload_result", "", {{"status", "ok"}});
  p->Send("ping", "z", json::object());
  ASSERT_EQ(p->ReadType("pong")["id"], "z");
  // The pong above arrives after all the preceding frames were handled, so the lists are complete
  // when read under the lock.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.5", "192.168.1.6", "10.0.0.9"}));
  EXPECT_EQ(usb, (std::vector<bool>{true, false}));
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0], std::make_tuple(std::string("u1"), true, std::string("imported")));
  EXPECT_EQ(uploads[1], std::make_tuple(std::string("u2"), false, std::string("too big")));
  EXPECT_TRUE(Logged("image_upload_result: malformed payload"));
  EXPECT_TRUE(Logged("set_usb_enabled malformed"));
  EXPECT_TRUE(Logged("add_device_ip failed"));
}

TEST_F(BusTest, BroadcastsAndRequestsReachEverySession) {
  Make();
  StartBus();
  // With no sessions, the request is only logged.
  server_->RequestCapture("a1");
  EXPECT_TRUE(Logged("request_capture: no plugin sessions to ask"));
  auto a = Ready("sketch");
  auto b = Ready("xd");
  // The six frames each session must get, in order: a status with an empty payload for the empty
  // device list; one QR frame, since the repeated equal value sends nothing; the new device list
  // without its empty status; a capture request without artboardId; one with a7; and the a3
  // selection. The empty selection sends nothing.
  server_->UpdateDevices({});
  server_->SetQRPayload("qr-1");
  server_->SetQRPayload("qr-1");
  server_->UpdateDevices({Device{"d9", "Tab", "android", "lan", "1600x2560", "", 0}});
  server_->RequestCapture("");
  server_->RequestCapture("a7");
  server_->SelectArtboard("");
  server_->SelectArtboard("a3");
  for (auto* p : {a.get(), b.get()}) {
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i) got.push_back(p->ReadRaw());
    EXPECT_THAT(got[0], HasSubstr(R"("type":"status")"));
    EXPECT_THAT(got[0], HasSubstr(R"("payload":{})"));
    EXPECT_THAT(got[1], HasSubstr(R"("payload":{"qrPayload":"qr-1"})"));
    EXPECT_THAT(got[2], HasSubstr(R"("payload":{"devices":[{"id":"d9","name":"Tab","platform":"android","transport":"lan","resolution":"1600x2560"}]})"));
    EXPECT_THAT(got[3], HasSubstr(R"("payload":{"reason":"device_request"})"));
    EXPECT_THAT(got[4], HasSubstr(R"("payload":{"artboardId":"a7","reason":"device_request"})"));
    EXPECT_THAT(got[5], HasSubstr(R"("type":"select_artboard")"));
    EXPECT_THAT(got[5], HasSubstr(R"("payload":{"artboardId":"a3"})"));
  }
  // A later plug-in finds the empty-list rule and the stored values in "ready".
  server_->UpdateDevices({});
  Plugin c(Port());
  ASSERT_EQ(c.Connect(Query("figma")).status, 101);
  auto ready = c.Handshake();
  EXPECT_EQ(ready["payload"]["devices"], json::array());
  EXPECT_EQ(ready["payload"]["qrPayload"], "qr-1");
}

// ---- hostile peers ----

TEST_F(BusTest, OversizedMessageIsRefusedWith1009) {
  Make();
  StartBus();
  auto p = Ready("sketch");
  // Only the header of a 1 GiB + 1 frame: the limit is checked before any payload is buffered.
  std::vector<std::uint8_t> hdr = {0x82, 0xFF};
  std::uint64_t len = (std::uint64_t{1} << 30) + 1;
  // The announced length is written as eight bytes, most significant first.
  for (int i = 7; i >= 0; --i) hdr.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i) hdr.push_back(0x11);
  boost::asio::write(p->Socket(), boost::asio::buffer(hdr));
  // The server closes with 1009 on the length alone and unregisters the tool.
  EXPECT_EQ(p->ReadUntilClosed(), 1009);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !HasTool("sketch"); }));
}

TEST_F(BusTest, PeerThatDoesNotReadIsCutOffWithoutStallingOthers) {
  Make();
  // A short write timeout and a 16-frame queue, so a peer whose socket buffer is full is dropped
  // quickly.
  server_->timing.writeTimeout = 1s;
  server_->limits.maxQueuedFrames = 16;
  StartBus();
  auto good = Ready("sketch");
  auto hog = Ready("figma");
  // The hog floods pings and never reads its pongs or anything else.
  std::thread flood([&] {
    // Every ping makes the server queue a pong for a peer that never reads; once the session is
    // closed, the remaining sends fail without effect.
    for (int i = 0; i < 20000; ++i) hog->Send("ping", "h" + std::to_string(i), json::object());
  });
  std::string big(256 * 1024, 'x');
  // Large QR broadcasts, each with a different value, fill both queues faster until the hog is cut
  // off; the loop stops once the tool is gone.
  for (int i = 0; i < 64 && HasTool("figma"); ++i) server_->SetQRPayload(big + std::to_string(i));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !HasTool("figma"); }));
  flood.join();
  // The reader of the good session was never held up.
  good->Send("ping", "alive", json::object());
  // The good session may first have to skip up to 64 large QR frames, hence the higher skip limit.
  EXPECT_EQ(good->ReadType("pong", 1000)["id"], "alive");
  EXPECT_EQ(server_->SessionCount(), 1u);
}

// ---- shutdown ----

TEST_F(BusTest, ShutdownClosesEveryPluginWith4003) {
  Make();
  StartBus();
  auto a = Ready("sketch");
  // Two ready sessions, one of them with heartbeat, and one session still waiting for its
  // hello_ack.
  auto b = Ready("figma", "b9");
  Plugin early(Port());
  ASSERT_EQ(early.Connect(Query("xd")).status, 101);
  ASSERT_FALSE(early.ReadType("hello").is_null());
  stop_.Fire();
  for (auto* p : {a.get(), b.get(), &early}) {
    // Every session, ready or still in its handshake, gets close code 4003 with the shutdown
    // reason.
    EXPECT_EQ(p->ReadUntilClosed(), 4003);
    EXPECT_EQ(p->CloseReason(), "helper shutting down");
  }
  thread_.join();
  // A stop by stop_ makes Start return no error, and afterwards no tool is left connected.
  EXPECT_FALSE(startErr_) << startErr_.Text();
  EXPECT_TRUE(state_.ConnectedTools().empty());
  Plugin late(Port());
  // The listener is closed, so the TCP connect fails and Connect reports status 0.
  EXPECT_EQ(late.Connect(Query("sketch")).status, 0);
}

}  // namespace
}  // namespace ovelis::pluginbus
