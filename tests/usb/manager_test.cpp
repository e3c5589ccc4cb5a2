// The link manager against phones that serve "/ws" on loopback (in-process WebSocket servers), the
// scripted usbmux service splicing tunnels to them, and a fake adb.
#include "usb/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/websocket_stream.h"
#include "logging/logger.h"
#include "testutil/fake_vendor.h"
#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "usb/fake_mux.h"
#include "usb/real_peers.h"

namespace ovelis::usb {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using fakes::FakeMux;

// Waits in a coroutine until `cond` holds (bounded).
asio::awaitable<bool> until(std::function<bool()> cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Polls at most 3000 times, 10ms apart (about 30s), on a coroutine timer so the executor thread
  // is not blocked. It then returns the condition's last value, so the caller can tell a timeout
  // from success.
  for (int i = 0; i < 3000 && !cond(); ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return cond();
}

// The app's side: a WebSocket server at "/ws" that a link dials.
class Phone {
 public:
  // Port 0 lets the OS choose a free port, which Port() reads back from the bound acceptor.
  Phone(asio::any_io_executor ex, const std::string& addr = "127.0.0.1", int port = 0)
      : ex_(ex), acc_(ex, tcp::endpoint(asio::ip::make_address(addr), static_cast<unsigned short>(port))) {}
  // Close first asks any live session to end. The acceptor is then closed on the executor, and the
  // promise makes the destructor wait for that. Closing ends a pending accept with an error. Last,
  // the bounded wait for serving_ to clear keeps a running serve from touching a destroyed object.
  ~Phone() {
    Close();
    std::promise<void> closed;
    asio::post(ex_, [this, &closed] {
      boost::system::error_code e;
      acc_.close(e);
      closed.set_value();
    });
    closed.get_future().wait();
    testutil::WaitUntil([&] { return !serving_.load(); });
  }

  int Port() const { return acc_.local_endpoint().port(); }

  // Answers one dial; `answerWhen` holds the upgrade's answer back until it is true.
  void Serve(std::function<bool()> answerWhen = {}) {
    {
      // Resetting closeWanted_ and the previous ws_ under the lock stops a Close aimed at an
      // earlier session from closing this one.
      std::lock_guard l(mu_);
      closeWanted_ = false;
      ws_.reset();
    }
    serving_ = true;
    // Each call answers exactly one accepted connection; a test that expects another dial must
    // call Serve or Refuse again.
    asio::co_spawn(ex_, serve(std::move(answerWhen), false), asio::detached);
  }
  // Answers one dial with 404, as something that is not the app would.
  void Refuse() {
    serving_ = true;
    asio::co_spawn(ex_, serve({}, true), asio::detached);
  }
  // Ends the session from the phone's side, at once or as soon as its upgrade is done (the
  // service may see the upgrade answered before this side has finished sending it).
  void Close() {
    std::shared_ptr<base::WebSocket> ws;
    {
      std::lock_guard l(mu_);
      // closeWanted_ is set even when no socket exists yet. serve checks it under the same lock
      // right after storing ws_, so a Close racing the upgrade still takes effect.
      closeWanted_ = true;
      ws = ws_;
    }
    // The close runs on the WebSocket's own executor, which serializes it with the session's
    // reads.
    if (ws) asio::co_spawn(ws->Executor(), closeWS(ws), asio::detached);
  }

  // Tests poll these from other threads, hence atomics. closeCode stays 0 while the session lives,
  // then holds the peer's close code, or -1 when the read ended any other way.
  std::atomic<int> accepted{0};
  std::atomic<int> requested{0};  // the dialler's upgrade request has arrived
  std::atomic<int> upgraded{0};
  std::atomic<int> closeCode{0};
  std::string CloseReason() const {
    std::lock_guard l(mu_);
    return closeReason_;
  }

 private:
  static asio::awaitable<void> closeWS(std::shared_ptr<base::WebSocket> ws) {
    std::string reason = "bye";
    co_await ws->Close(1000, reason);
  }

  asio::awaitable<void> serve(std::function<bool()> answerWhen, bool refuse) {
    boost::system::error_code ec;
    // Accepting onto a fresh strand gives each connection its own serialized executor, which the
    // later co_spawn calls on ws->Executor() share.
    auto sock = co_await acc_.async_accept(asio::make_strand(ex_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      serving_ = false;
      co_return;
    }
    ++accepted;
    // Waiting for readability before counting `requested` means the dialler has sent bytes (its
    // upgrade request), not just connected. A wait error is ignored and still counted.
    co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    ++requested;
    if (refuse) {
      char buf[4096];
      // The request is read (up to 4096 bytes) before the 404 is written, so the answer follows
      // the request; I/O errors along the way are ignored.
      co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      static const std::string no = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(no), asio::redirect_error(asio::use_awaitable, ec));
      sock.close(ec);
      serving_ = false;
      co_return;
    }
    // Holding the handshake lets a test decide which of two dials completes first. If `until`
    // times out, the handshake proceeds anyway.
    if (answerWhen) co_await until(answerWhen);
    base::ByteStream stream(std::move(sock));
    base::WSAcceptOptions opts;
    auto a = co_await base::AcceptWebSocket(std::move(stream), opts);
    // A failed handshake ends serving without counting an upgrade or storing a socket.
    if (!a.ws) {
      serving_ = false;
      co_return;
    }
    std::shared_ptr<base::WebSocket> ws(std::move(a.ws));
    bool closeNow = false;
    {
      // Storing ws_ and reading closeWanted_ in one critical section means a concurrent Close
      // either finds ws_ or leaves the flag for this check; it is never lost between them.
      std::lock_guard l(mu_);
      ws_ = ws;
      closeNow = closeWanted_;
    }
    ++upgraded;
    if (closeNow) asio::co_spawn(ws->Executor(), closeWS(ws), asio::detached);
    // serve waits for readAll, so serving_ stays true for the whole session; the destructor
    // depends on this.
    co_await asio::co_spawn(ws->Executor(), readAll(ws), asio::use_awaitable);
    serving_ = false;
  }

  asio::awaitable<void> readAll(std::shared_ptr<base::WebSocket> ws) {
    std::vector<std::uint8_t> buf;
    bool text = false;
    for (;;) {
      auto ec = co_await ws->Read(buf, text);
      // Incoming messages are thrown away; the loop only exists to notice how the session ends.
      if (!ec) continue;
      if (base::IsPeerClose(ec)) {
        std::lock_guard l(mu_);
        // The reason is written under mu_ because CloseReason reads it from the test thread.
        closeReason_ = ws->PeerClose().reason;
        closeCode = ws->PeerClose().code;
      } else {
        closeCode = -1;
      }
      co_return;
    }
  }

  asio::any_io_executor ex_;
  tcp::acceptor acc_;
  // True from Serve or Refuse until the spawned coroutine returns, on every exit path.
  std::atomic<bool> serving_{false};
  mutable std::mutex mu_;
  std::shared_ptr<base::WebSocket> ws_;
  bool closeWanted_ = false;
  std::string closeReason_;
};

// What the sink was handed; each session lives until its peer closes.
struct Sessions {
  // mu guards both started and ended, which the sink's coroutines and the test threads touch.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> started;  // session id, nonce
  int ended = 0;

  // Like the LAN server's, a session also ends when the stop fires.
  ConnSink Sink(base::Stop stop) {
    // The id and nonce are recorded before draining, so Started() counts a session as soon as it
    // is handed over.
    return [this, stop](std::unique_ptr<base::WebSocket> c, std::string id, std::string nonce) -> asio::awaitable<void> {
      {
        std::lock_guard l(mu);
        started.emplace_back(id, nonce);
      }
      std::shared_ptr<base::WebSocket> ws(std::move(c));
      // When the stop fires, the socket is dropped on its executor, which fails the pending read
      // so drain returns. reg stays alive for the whole coroutine.
      auto reg = base::PostOnFire(stop, ws->Executor(), [ws] { ws->Drop(); });
      co_await asio::co_spawn(ws->Executor(), drain(ws), asio::use_awaitable);
      std::lock_guard l(mu);
      // ended counts a session only after drain returns, meaning the peer closed or the stop
      // fired.
      ++ended;
    };
  }
  static asio::awaitable<void> drain(std::shared_ptr<base::WebSocket> ws) {
    std::vector<std::uint8_t> buf;
    bool text = false;
    // Reads until the first error; the message contents are ignored.
    while (!co_await ws->Read(buf, text)) {
    }
  }
  std::size_t Started() {
    std::lock_guard l(mu);
    return started.size();
  }
  int Ended() {
    std::lock_guard l(mu);
    return ended;
  }
  // at() throws std::out_of_range for a session not yet started, so tests wait on Started() first.
  std::pair<std::string, std::string> At(std::size_t i) {
    std::lock_guard l(mu);
    return started.at(i);
  }
};

// A manager on its own runtime, with a clock the test moves and its log in memory. Start makes the
// manager, so that a test can first open the phones whose ports it names.
struct LinkFixture {
  LinkFixture() : log(std::make_shared<logging::MemoryWriter>()) {}
  ~LinkFixture() {
    // Firing the stop first drops every live session through the sink's registrations; only then
    // is the manager destroyed.
    stop.Fire();
    mgr.reset();
  }
  Manager& Start(ManagerOptions o = {}) {
    // The manager reads time from the fixture's atomic clock, so a test moves time by storing into
    // `clock`.
    o.now = [this] { return clock.load(); };
    // Without a FakeMux the manager gets a socket path that does not exist, so no running usbmuxd
    // is ever reached.
    if (o.mux.address.empty()) o.mux.address = "UNIX:/nonexistent/usbmuxd";
    // Scripted adb programs, never an adb server that happens to run here.
    if (o.adb.server.empty()) o.adb.server = "none";
    // The manager logs at debug level into memory and hands sessions to a sink tied to this
    // fixture's stop.
    mgr = std::make_unique<Manager>(logging::Logger(log, logging::Level::kDebug), rt.Exec(), sessions.Sink(stop), o);
    return *mgr;
  }
  // A manager that dials the ports of `first` and `second` for a typed-in address.
  Manager& StartIP(const Phone& first, const Phone& second) {
    ManagerOptions o;
    // The ports are dialled for the typed-in address in this order: `first`, then `second`.
    o.ipPorts = {first.Port(), second.Port()};
    return Start(o);
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine finishes on the runtime's io executor, then
    // returns its value or rethrows its exception.
    return asio::co_spawn(rt.Exec().io, std::move(a), asio::use_future).get();
  }
  bool Logged(const std::string& msg) const { return !Records(msg).empty(); }
  // Matches the "msg" field exactly; records without it never match.
  std::vector<nlohmann::ordered_json> Records(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : log->Records())
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }

  base::Runtime rt{base::Runtime::Sizes{2, 1, 2, 1}};
  base::Stop stop = rt.NewStop();
  // Starts an hour past the clock's epoch and moves only when a test stores a new value.
  std::atomic<std::chrono::steady_clock::time_point> clock{std::chrono::steady_clock::time_point{} + 1h};
  std::shared_ptr<logging::MemoryWriter> log;
  Sessions sessions;
  std::unique_ptr<Manager> mgr;
};

// Each device is a triple [id, connection type, serial]. For example, {12, "USB",
// "00008030-001A2B3C4D5E"} becomes an Attached entry with DeviceID 12 and those properties, inside
// a DeviceList reply.
json listReply(const json& devices) {
  json list = json::array();
  for (const auto& d : devices) {
    list.push_back({{"DeviceID", d[0]},
                    {"MessageType", "Attached"},
                    {"Properties", {{"ConnectionType", d[1]}, {"DeviceID", d[0]}, {"SerialNumber", d[2]}}}});
  }
  return {{"reply", {{"DeviceList", list}}}};
}

// A successful Result reply (Number 0) plus a "splice" target on loopback, to which the scripted
// service joins the tunnel.
json splice(int port) { return {{"reply", {{"MessageType", "Result"}, {"Number", 0}}}, {"splice", "127.0.0.1:" + std::to_string(port)}}; }

// An adb that lists what the test says and accepts forwards, logging its arguments.
std::string fakeADB(const testutil::TempDir& dir, const std::string& devicesOutput) {
  std::string path = dir.Join("adb");
  // The script appends its arguments to adb.log. Only for `devices` does it print devicesOutput as
  // given; every command exits 0. devicesOutput sits inside single quotes, so it must not contain
  // one.
  testutil::WriteFile(path, "#!/bin/sh\necho \"$@\" >> " + dir.Join("adb.log") +
                                "\nif [ \"$1\" = devices ]; then printf '%s' '" + devicesOutput + "'; fi\nexit 0\n");
  ::chmod(path.c_str(), 0755);
  return path;
}


TEST(LinkNames, ShortIDDescribeAndHostPort) {
  // Short serials stay whole (8 characters still do). The long iOS serial keeps its last 8
  // characters after an ellipsis, and IPv6 hosts get brackets.
  EXPECT_EQ(shortID("R58M123"), "R58M123");
  EXPECT_EQ(shortID("12345678"), "12345678");
  EXPECT_EQ(shortID("00008030-001A2B3C4D5E"), "…2B3C4D5E");
  EXPECT_EQ(describe({}), "none");
  EXPECT_EQ(describe({{"12", "abc", "ios", "usb"}, {"R5", "R5", "android", "usb"}}), "ios:abc,android:R5");
  EXPECT_EQ(joinHostPort("10.0.0.2", 9527), "10.0.0.2:9527");
  EXPECT_EQ(joinHostPort("fe80::1", 54330), "[fe80::1]:54330");
}

TEST(LinkNames, FilterDialableKeepsOnlyRemoteAddresses) {
  std::set<std::string> local = {"192.168.1.5", "fe80::1"};
  // Dropped: loopback, unspecified, this host's own addresses (IPv4-mapped forms too) and names.
  // The remaining addresses keep their input order.
  auto got = filterDialable({"127.0.0.1", "0.0.0.0", "::", "::1", "192.168.1.5", "fe80::1", "phone.local",
                             "::ffff:127.0.0.1", "::ffff:192.168.1.5", "192.168.1.9", "10.0.0.7", "fd00::7"},
                            local);
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.9", "10.0.0.7", "fd00::7"}));
}

TEST(ManagerIP, SessionOnTheAnsweringPortOneAtATimeAndAgainAfterItEnds) {
  LinkFixture f;
  Phone other(f.rt.Exec().io), phone(f.rt.Exec().io);
  auto& mgr = f.StartIP(other, phone);
  mgr.NonceForIP = [](const std::string& ip) { return ip == "127.0.0.1" ? "n0nce" : ""; };
  // `other` answers 404, so only `phone`'s port can yield the session.
  other.Refuse();
  phone.Serve();

  auto err = f.Run(mgr.ConnectIP(f.stop, "127.0.0.1"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Started() == 1; }));
  EXPECT_EQ(f.sessions.At(0).first, "wifi2:127.0.0.1:" + std::to_string(phone.Port()));
  EXPECT_EQ(f.sessions.At(0).second, "n0nce");
  auto est = f.Records("manual-ip session established");
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0].value("authenticated", false), true);

  // A second connect to the same address is refused while its session lives.
  EXPECT_EQ(f.Run(mgr.ConnectIP(f.stop, "127.0.0.1")).Text(), "already connected to 127.0.0.1");

  // The phone ends the session: the address may be connected again.
  phone.Close();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Ended() == 1; }));
  // Both phones are re-armed because each Serve or Refuse answers only one dial.
  phone.Serve();
  other.Refuse();
  err = f.Run(mgr.ConnectIP(f.stop, "127.0.0.1"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Started() == 2; }));
}

TEST(ManagerIP, BothPortsAnswerOneSessionTheLaterClosedAsDuplicate) {
  LinkFixture f;
  Phone first(f.rt.Exec().io), late(f.rt.Exec().io);
  // `late` is passed first, so its port is first in ipPorts.
  auto& mgr = f.StartIP(late, first);
  // The first phone answers once the other has the dial's upgrade request (a dial that has only
  // connected is dropped when another wins); the other answers once a session runs.
  first.Serve([&] { return late.requested.load() == 1; });
  late.Serve([&] { return f.sessions.Started() == 1; });
  auto err = f.Run(mgr.ConnectIP(f.stop, "127.0.0.1"));
  ASSERT_FALSE(err) << err.Text();
  // The manager closes the losing candidate with 1000 and "duplicate candidate", leaving exactly
  // one session, on `first`'s port.
  ASSERT_TRUE(testutil::WaitUntil([&] { return late.closeCode.load() != 0; }));
  EXPECT_EQ(late.closeCode.load(), 1000);
  EXPECT_EQ(late.CloseReason(), "duplicate candidate");
  EXPECT_EQ(f.sessions.Started(), 1u);
  EXPECT_EQ(f.sessions.At(0).first, "wifi2:127.0.0.1:" + std::to_string(first.Port()));
}

TEST(ManagerIP, NothingAnswersReleasesTheClaim) {
  LinkFixture f;
  Phone a(f.rt.Exec().io), b(f.rt.Exec().io);
  auto& mgr = f.StartIP(a, b);
  // The second round must fail the same way as the first, which shows the failed attempt did not
  // leave the address claimed.
  for (int round = 0; round < 2; ++round) {
    a.Refuse();
    b.Refuse();
    auto err = f.Run(mgr.ConnectIP(f.stop, "127.0.0.1"));
    std::string want = "device not reachable at 127.0.0.1 (tried :" + std::to_string(a.Port()) + " and :" +
                       std::to_string(b.Port()) + "): ";
    // The error names both tried ports in dial order, then the dial errors, which include the 404.
    EXPECT_EQ(err.Text().substr(0, want.size()), want) << err.Text();
    EXPECT_NE(err.Text().find("404"), std::string::npos) << err.Text();
  }
  EXPECT_EQ(f.sessions.Started(), 0u);
}

TEST(ManagerReverse, RefusedBeforeAnyDial) {
  LinkFixture f;
  ManagerOptions o;
  o.localIPs = [] { return std::set<std::string>{"192.168.7.7"}; };
  auto& mgr = f.Start(o);
  struct Case {
    std::vector<std::string> ips;
    int port;
    std::string nonce;
    std::string want;
  } cases[] = {
      {{"10.1.1.1"}, 0, "n", "reverse connect: no endpoint advertised"},
      {{}, 9527, "n", "reverse connect: no endpoint advertised"},
      {{"10.1.1.1"}, 9527, "", "reverse connect: no connect nonce"},
      {{"127.0.0.1", "192.168.7.7"},
       9527,
       "n",
       "reverse connect: no dialable address in [127.0.0.1 192.168.7.7] (all local to this host?)"},
  };
  for (const auto& c : cases) {
    // Each case fails on validation before any dial: port 0 or no addresses, an empty nonce, or
    // only loopback and local addresses.
    auto err = f.Run(mgr.ConnectReverse(f.stop, "peer-1", c.ips, c.port, c.nonce, "figma", "Pixel", "android"));
    EXPECT_EQ(err.Text(), c.want);
  }
}

// A phone in a network namespace of its own, reached over a veth pair: its address is neither
// loopback nor this side's.
TEST(ManagerReverse, DialsTheAdvertisedAddressWithTheNonce) {
  testutil::NetNS here("rvh"), there("rvp");
  // Making namespaces needs root; without it the test is skipped, not failed.
  if (!here.Ok() || !there.Ok()) GTEST_SKIP() << "needs root to make network namespaces";
  ASSERT_TRUE(here.Ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}));
  ASSERT_TRUE(here.Ip({"link", "set", "veth1", "netns", there.Name()}));
  ASSERT_TRUE(here.Ip({"addr", "add", "10.66.0.1/24", "dev", "veth0"}) && here.Ip({"link", "set", "veth0", "up"}));
  ASSERT_TRUE(there.Ip({"addr", "add", "10.66.0.2/24", "dev", "veth1"}) && there.Ip({"link", "set", "veth1", "up"}));

  std::unique_ptr<base::Runtime> phoneRT;
  std::unique_ptr<Phone> phone;
  // The phone's runtime and socket are created inside `there`, so it listens only in that
  // namespace.
  ASSERT_TRUE(there.Run([&] {
    phoneRT = std::make_unique<base::Runtime>(base::Runtime::Sizes{1, 1, 1, 1});
    phone = std::make_unique<Phone>(phoneRT->Exec().io, "10.66.0.2", 0);
  }));
  phone->Serve();
  std::unique_ptr<LinkFixture> f;
  // The fixture, and with it the manager's runtime threads, is built inside `here`, so dials leave
  // through veth0.
  ASSERT_TRUE(here.Run([&] { f = std::make_unique<LinkFixture>(); }));
  auto& mgr = f->Start();
  auto err = f->Run(mgr.ConnectReverse(f->stop, "peer-9", {"127.0.0.1", "10.66.0.1", "10.66.0.2"}, phone->Port(),
                                       "nonce-9", "figma", "Pixel 8", "android"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f->sessions.Started() == 1; }));
  // Reverse sessions are named "wifi2r:" followed by the dialled host and port.
  EXPECT_EQ(f->sessions.At(0).first, "wifi2r:10.66.0.2:" + std::to_string(phone->Port()));
  EXPECT_EQ(f->sessions.At(0).second, "nonce-9");
  EXPECT_EQ(f->Run(mgr.ConnectReverse(f->stop, "peer-9", {"10.66.0.2"}, phone->Port(), "nonce-9", "figma", "Pixel 8",
                                      "android"))
                .Text(),
            "reverse connect to peer-9 already in progress");
  // The phone is torn down first, then the manager, both while the namespaces still exist.
  phone.reset();
  f.reset();
}

TEST(ManagerUSB, ConnectFirstTunnelsToTheFirstCabledDevice) {
  LinkFixture f;
  Phone phone(f.rt.Exec().io);
  phone.Serve();
  // The Network entry is skipped; only the USB-attached iOS device (ID 12) is connected.
  FakeMux mux({{"ListDevices", {listReply({{7, "Network", "WIFI-PHONE"}, {12, "USB", "00008030-001A2B3C4D5E"}})}},
               {"Connect", {splice(phone.Port())}}});
  testutil::TempDir dir;
  ManagerOptions o;
  o.mux = mux.Opts();
  o.adb.dataDir = dir.Path();
  // OV_ADB_PATH names a file that does not exist, so adb is reported unavailable.
  testutil::EnvGuard noADB("OV_ADB_PATH", dir.Join("no-adb-here"));
  auto& mgr = f.Start(o);

  std::atomic<bool> ended{false};
  // ConnectFirst returns once the session is handed to the sink; the callback fires when the
  // session ends.
  auto ce = f.Run(mgr.ConnectFirst(f.stop, [&] { ended = true; }));
  ASSERT_FALSE(ce) << ce->Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Started() == 1; }));
  EXPECT_EQ(f.sessions.At(0).first, "usb:ios:12");
  EXPECT_FALSE(ended.load()) << "returned once handed over, not at the session's end";
  // USB sessions carry an empty nonce.
  EXPECT_EQ(f.sessions.At(0).second, "");
  auto en = f.Records("usb devices enumerated");
  ASSERT_EQ(en.size(), 1u);
  EXPECT_EQ(en[0].value("count", 0), 1);
  EXPECT_EQ(en[0].value("devices", ""), "ios:…2B3C4D5E");
  EXPECT_TRUE(f.Logged("adb unavailable"));
  EXPECT_EQ(mux.Count("Connect"), 1);
  phone.Close();
  EXPECT_TRUE(testutil::WaitUntil([&] { return ended.load(); }));
}

TEST(ManagerUSB, AndroidIsForwardedThenDialled) {
  LinkFixture f;
  Phone phone(f.rt.Exec().io);
  phone.Serve();
  testutil::TempDir dir;
  // adb lists one device, with CRLF line endings.
  testutil::EnvGuard adb("OV_ADB_PATH", fakeADB(dir, "List of devices attached\r\nR58M12345678X\tdevice\r\n"));
  ManagerOptions o;
  o.androidLocalPort = phone.Port();  // the fake adb forwards nothing: the phone listens there itself
  auto& mgr = f.Start(o);
  auto ce = f.Run(mgr.ConnectFirst(f.stop));
  ASSERT_FALSE(ce) << ce->Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Started() == 1; }));
  EXPECT_EQ(f.sessions.At(0).first, "usb:android:R58M12345678X");
  // The forward maps the local port to the device's tcp:9527, for the serial adb listed.
  EXPECT_NE(testutil::ReadFile(dir.Join("adb.log"))
                .find("-s R58M12345678X forward tcp:" + std::to_string(phone.Port()) + " tcp:9527"),
            std::string::npos);
  // While it lives the device is not connected twice.
  EXPECT_EQ(f.Run(mgr.Connect(f.stop, "R58M12345678X", "…345678X", "android", "usb")).Text(),
            "device R58M12345678X already connected");
}

TEST(ManagerUSB, NothingAttachedIsDiagnosed) {
  LinkFixture f;
  testutil::TempDir dir;
  // adb lists nothing and the mux address is the fixture's missing socket.
  testutil::EnvGuard adb("OV_ADB_PATH", fakeADB(dir, "List of devices attached\n\n"));
  auto& mgr = f.Start();
  auto ce = f.Run(mgr.ConnectFirst(f.stop));
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->Code, "usbmuxd_unreachable");
  // The detail ends with adb's status, "adb ok".
  EXPECT_EQ(ce->Detail.substr(ce->Detail.size() - 6), "adb ok") << ce->Detail;
  EXPECT_TRUE(f.Logged("usb connect: nothing to connect to"));
  // Connect checks its arguments before dialling: the iOS id "x1" and the platform "symbian" are
  // both rejected.
  EXPECT_EQ(f.Run(mgr.Connect(f.stop, "x1", "x1", "ios", "usb")).Text(), "bad ios device id \"x1\"");
  EXPECT_EQ(f.Run(mgr.Connect(f.stop, "1", "1", "symbian", "usb")).Text(), "unknown platform \"symbian\"");
}

// The watch connects a device once, not again while its session lives, and after it ends only
// once the retry interval has passed on the manager's clock.
TEST(ManagerWatch, ConnectsOnceAndRetriesAfterTheInterval) {
  LinkFixture f;
  Phone phone(f.rt.Exec().io);
  phone.Serve();
  FakeMux mux({{"ListDevices", {listReply({{3, "USB", "SERIAL3"}})}},
               {"Connect", {splice(phone.Port())}}});
  testutil::TempDir dir;
  testutil::EnvGuard adb("OV_ADB_PATH", dir.Join("no-adb-here"));
  ManagerOptions o;
  o.mux = mux.Opts();
  // A 5ms watch interval makes ListDevices polls frequent enough for the counts below.
  o.watchInterval = 5ms;
  auto& mgr = f.Start(o);
  std::atomic<bool> enabled{false}, wanted{true};
  // Watch starts with `enabled` false and is switched on after it is spawned.
  auto done = asio::co_spawn(f.rt.Exec().io,
                             mgr.Watch(f.stop, [&] { return enabled.load(); }, [&] { return wanted.load(); }),
                             asio::use_future);
  enabled = true;
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Started() == 1; }));
  EXPECT_EQ(f.sessions.At(0).first, "usb:ios:3");
  ASSERT_EQ(f.Records("usb device attached").size(), 1u);
  EXPECT_EQ(f.Records("usb device attached")[0].value("device", ""), "ios:3");
  int lists = mux.Count("ListDevices");
  // Three more polls pass with one Connect, so a live session is not connected again.
  ASSERT_TRUE(testutil::WaitUntil([&] { return mux.Count("ListDevices") >= lists + 3; }));
  EXPECT_EQ(mux.Count("Connect"), 1);

  phone.Close();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Ended() == 1; }));
  phone.Serve();
  lists = mux.Count("ListDevices");
  ASSERT_TRUE(testutil::WaitUntil([&] { return mux.Count("ListDevices") >= lists + 3; }));
  EXPECT_EQ(mux.Count("Connect"), 1) << "retried before the interval";
  // Moving the manager's clock 12s ahead lets the next poll retry, giving a second session and
  // Connect.
  f.clock = f.clock.load() + 12s;
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sessions.Started() == 2; }));
  EXPECT_EQ(mux.Count("Connect"), 2);
  f.stop.Fire();
  // After the stop fires, Watch finishes and returns false.
  EXPECT_FALSE(done.get());
}

// Both real peers with nothing attached: usbmuxd answers an empty list, adb lists no device.
TEST(ManagerUSB, RealUsbmuxdAndAdbWithNothingAttachedSayNoDevices) {
  fakes::RealMux real;
  // Skipped unless the real usbmuxd can be run; its output explains why.
  if (!real.Ok()) GTEST_SKIP() << "needs root and Debian's usbmuxd: " << real.Output();
  testutil::NetNS ns("rmx");
  if (!ns.Ok()) GTEST_SKIP() << "needs root for a network namespace";
  fakes::RealAdbServer adb(ns);
  ASSERT_TRUE(adb.Ok()) << adb.Output();
  std::vector<std::unique_ptr<testutil::EnvGuard>> env;
  // The guards live in the vector until the test ends, so adb's environment holds for the
  // manager's calls.
  for (const auto& [k, v] : adb.Env()) env.push_back(std::make_unique<testutil::EnvGuard>(k, v));
  // The manager's threads, adb's client among their children, live in the namespace.
  std::unique_ptr<LinkFixture> fp;
  ASSERT_TRUE(ns.Run([&] { fp = std::make_unique<LinkFixture>(); }));
  LinkFixture& f = *fp;
  ManagerOptions o;
  o.mux = MuxOptions{real.Address(), 5s};
  o.probe.mux = o.mux;
  // The adb server the manager talks to runs inside the same namespace.
  o.adb.server = "127.0.0.1:5037";
  auto& mgr = f.Start(o);
  auto ce = f.Run(mgr.ConnectFirst(f.stop));
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->Code, "no_devices") << ce->Detail << real.Output();
  // rfind(…, 0) == 0 checks that the detail starts with this prefix.
  EXPECT_EQ(ce->Detail.rfind("no USB devices detected (usbmuxd=reachable", 0), 0u) << ce->Detail;
  EXPECT_NE(ce->Detail.find("; adb ok)"), std::string::npos) << ce->Detail;
  // no_devices maps to this fixed user advice text.
  EXPECT_EQ(UserAdvice(ce->Code),
            "电脑没有检测到已连接的手机。请换一根支持传输数据的线（充电线不行），换一个 USB 口，并在手机解锁后点「信任此电脑」。");
  auto en = f.Records("usb devices enumerated");
  ASSERT_EQ(en.size(), 1u);
  EXPECT_EQ(en[0].value("devices", ""), "none");
  // The log summarizes usbmuxd's reply as DeviceList with 0 entries.
  EXPECT_EQ(en[0].value("muxReply", ""), "DeviceList=0");
}

}  // namespace
}  // namespace ovelis::usb
