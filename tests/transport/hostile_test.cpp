// Devices that misbehave on purpose: floods of requests, piles of idle connections, oversized
// messages before the handshake, peers that stop answering. None may cost the others anything.
#include <atomic>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "sync/frame.h"
#include "transport/lan_server.h"
#include "viewer.h"

namespace ovelis::transport {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using testing::RawDevice;
using testing::ServerFixture;
using testing::Viewer;

// A server with one tool, one artboard and an image, whose plug-in hooks only record. Its clock
// moves only when the test moves it, so what the request floors let through is exact.
struct Scene {
  explicit Scene(LANServerOptions opts) : f(opts, false) {
    f.server->OnRequestCapture = [this](const std::string&) { captures++; };
    f.server->OnSelectArtboard = [this](const std::string& a) {
      std::lock_guard l(mu);
      selected.push_back(a);
    };
    f.Start();
    f.state.RegisterTool("photoshop");
    f.state.SetArtboards("photoshop", {testing::Board("a1", "One", 256, 256), testing::Board("a2", "Two", 256, 256)}, "a1");
  }
  // A viewer that has finished its handshake (before there is an image, so it holds no frame).
  std::unique_ptr<Viewer> Watcher(const std::string& id) {
    auto v = std::make_unique<Viewer>(f.Port());
    EXPECT_TRUE(v->ok());
    EXPECT_TRUE(v->NextOfType("session_init"));
    v->Ack(id);
    EXPECT_TRUE(v->Sync());
    return v;
  }
  // The first image: every viewer gets it as its one keyframe and acknowledges it.
  void Publish(std::initializer_list<Viewer*> viewers) {
    f.state.UpdateImage("photoshop", testing::PNGImage("a1", image));
    for (auto* v : viewers) {
      auto k = v->NextFrame();
      ASSERT_TRUE(k);
      EXPECT_EQ(static_cast<std::uint8_t>(k->data[1]), sync::kFrameKeyframe);
      v->Send(R"({"type":"frame_ack"})");
      ASSERT_TRUE(v->Sync());
    }
  }
  // Edits the image and expects `v` to receive it.
  bool Delivers(Viewer& v, int step) {
    testing::Paint(image, (step * 16) % 240, 8, 8, static_cast<std::uint8_t>(step), 0, 0);
    f.state.UpdateImage("photoshop", testing::PNGImage("a1", image));
    auto m = v.NextFrame(30s);
    if (!m) return false;
    v.Send(R"({"type":"frame_ack"})");
    return true;
  }

  // Every message `device` sent has been handled, including those held back by its message
  // budget (each time over it ends with being back within it).
  bool Settled(Viewer& device) {
    if (!device.Sync()) return false;
    return testutil::WaitUntil([&] {
      int over = f.CountLogs("device over its message budget; repeats collapse");
      return over >= 1 && f.CountLogs("device back within its message budget") == over;
    });
  }
  // Moves the clock and lets the requests held for the plug-ins out if their floor has passed.
  void Advance(std::chrono::milliseconds d) {
    f.clock.Advance(d);
    f.server->FlushHeldRequests();
  }
  std::vector<std::string> Selected() {
    std::lock_guard l(mu);
    return selected;
  }

  sync::DecodedImage image = testing::Pattern(256, 256);
  std::atomic<int> captures{0};
  std::mutex mu;
  std::vector<std::string> selected;  // guarded by mu
  ServerFixture f;
};

TEST(LANServerFlood, NacksAndRefreshesCollapseAndCostOthersNothing) {
  LANServerOptions opts;
  opts.captureFloor = 250ms;
  Scene sc(opts);
  auto good = sc.Watcher("good");
  sc.Publish({good.get()});
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.captures.load() == 1; }));  // the handshake's own request

  RawDevice bad(sc.f.Port());
  ASSERT_TRUE(bad.upgraded);
  ASSERT_TRUE(bad.SendText(R"({"type":"session_ack","payload":{"deviceName":"Bad","deviceId":"bad"}})"));
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(bad.SendText(i % 2 ? R"({"type":"refresh_capture"})" : R"({"type":"frame_nack"})")) << i;
  }
  // Its last message waits behind everything it sent before; the plug-in hears this choice at
  // once (the first), so by then the whole flood has been handled.
  ASSERT_TRUE(bad.SendText(R"({"type":"artboard_select","payload":{"artboardId":"a1"}})"));
  // The other device keeps getting every edit while the flood is handled.
  for (int step = 1; step <= 3; ++step) ASSERT_TRUE(sc.Delivers(*good, step)) << step;
  ASSERT_TRUE(good->Sync());
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.Selected().size() == 1; }));
  EXPECT_GE(sc.f.CountLogs("device over its message budget; repeats collapse"), 1);

  // The plug-in was asked once; every later request for the same artboard became one held copy,
  // which goes out when the floor has passed, and nothing after it.
  EXPECT_EQ(sc.captures.load(), 1);
  sc.Advance(249ms);
  EXPECT_EQ(sc.captures.load(), 1);
  sc.Advance(1ms);
  EXPECT_EQ(sc.captures.load(), 2);
  sc.Advance(1h);
  EXPECT_EQ(sc.captures.load(), 2);
  EXPECT_EQ(sc.f.CountLogs("requesting fresh capture from plugin"), 2);
  EXPECT_EQ(sc.Selected(), std::vector<std::string>{"a1"});
}

TEST(LANServerFlood, FloodingDeviceStillGetsItsPongAndHeldRequestsFollowTheFloor) {
  LANServerOptions opts;
  opts.captureFloor = 200ms;
  Scene sc(opts);
  auto bad = sc.Watcher("bad");
  sc.Publish({bad.get()});
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.captures.load() == 1; }));
  for (int i = 0; i < 5000; ++i) bad->Send(i % 2 ? R"({"type":"refresh_capture"})" : R"({"type":"frame_nack"})");
  ASSERT_TRUE(sc.Settled(*bad));  // its pong came back through the flood
  EXPECT_EQ(sc.captures.load(), 1);

  // The held request waits for the floor on the server's clock, then the server's own timer
  // sends it: one copy for the whole flood.
  sc.Advance(199ms);
  EXPECT_EQ(sc.captures.load(), 1);
  sc.f.clock.Advance(1ms);
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.captures.load() >= 2; }));
  sc.Advance(1h);
  EXPECT_EQ(sc.captures.load(), 2);

  // Once a floor has passed quietly, a request goes out at once.
  bad->Send(R"({"type":"refresh_capture"})");
  ASSERT_TRUE(bad->Sync());
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.captures.load() >= 3; }));
  sc.Advance(1h);
  EXPECT_EQ(sc.captures.load(), 3);
  EXPECT_EQ(sc.f.CountLogs("requesting fresh capture from plugin"), 3);
}

TEST(LANServerFlood, SelectionsKeepTheNewestAndUploadsAreBounded) {
  LANServerOptions opts;
  opts.selectFloor = 100ms;
  Scene sc(opts);
  sc.f.server->OnImageUpload = [](const ImageUpload&) { return true; };  // the design tool never answers
  auto bad = sc.Watcher("bad");
  auto good = sc.Watcher("good");
  auto uploader = sc.Watcher("uploader");
  sc.Publish({bad.get(), good.get(), uploader.get()});

  for (int i = 0; i < 300; ++i) {
    bad->Send(R"({"type":"artboard_select","payload":{"artboardId":")" + std::string(i % 2 ? "a2" : "a1") + "\"}}");
  }
  bad->Send(R"({"type":"artboard_select","payload":{"artboardId":"a2"}})");
  ASSERT_TRUE(sc.Settled(*bad));
  // The last choice wins, however many were collapsed on the way. The plug-in heard the first at
  // once and hears the newest when the floor has passed; none of those in between.
  EXPECT_EQ(sc.f.state.Snapshot().ActiveArtboard, "a2");
  EXPECT_EQ(sc.Selected(), std::vector<std::string>{"a1"});
  sc.Advance(99ms);
  EXPECT_EQ(sc.Selected().size(), 1u);
  sc.Advance(1ms);
  EXPECT_EQ(sc.Selected(), (std::vector<std::string>{"a1", "a2"}));
  sc.Advance(1h);
  EXPECT_EQ(sc.Selected().size(), 2u);
  ASSERT_TRUE(good->Sync());

  // Uploads waiting for the design tool are limited per device; the rest are answered at once.
  const std::string png = "iVBORw0KGgo=";
  for (int i = 0; i < 6; ++i) {
    uploader->Send(R"({"type":"image_upload","payload":{"uploadId":"u)" + std::to_string(i) +
              R"(","fileName":"a.png","mimeType":"image/png","data":")" + png + "\"}}");
  }
  int refused = 0;
  for (int i = 0; i < 2; ++i) {
    auto m = uploader->NextOfType("image_upload_ack");
    ASSERT_TRUE(m);
    auto j = m->Json();
    EXPECT_EQ(j["payload"]["status"], "error");
    refused += j["payload"]["message"] == "too many uploads in progress";
  }
  EXPECT_EQ(refused, 2);
}

TEST(LANServerFlood, AKeyframeOneDeviceAsksForLeavesTheOthersTheirDeltas) {
  Scene sc(LANServerOptions{});
  auto good = sc.Watcher("good");
  auto other = sc.Watcher("other");
  sc.Publish({good.get(), other.get()});
  for (int i = 0; i < 3; ++i) {
    other->Send(R"({"type":"frame_nack"})");
    auto k = other->NextFrame();
    ASSERT_TRUE(k);
    EXPECT_EQ(static_cast<std::uint8_t>(k->data[1]), sync::kFrameKeyframe);
  }
  other->Send(R"({"type":"frame_ack"})");
  ASSERT_TRUE(other->Sync());
  testing::Paint(sc.image, 40, 40, 8, 0, 0, 255);
  sc.f.state.UpdateImage("photoshop", testing::PNGImage("a1", sc.image));
  for (auto* v : {good.get(), other.get()}) {
    auto d = v->NextFrame(30s);
    ASSERT_TRUE(d);
    EXPECT_EQ(static_cast<std::uint8_t>(d->data[1]), sync::kFrameDelta) << (v == good.get() ? "good" : "other");
  }
}

TEST(LANServerLimits, IdleConnectionsAreCappedInAllAndPerAddress) {
  LANServerOptions opts;
  opts.readHeaderTimeout = 120s;  // the idle ones stay until the test closes them
  Scene sc(opts);
  auto good = sc.Watcher("good");
  sc.Publish({good.get()});

  // Open TCP connections that never send a byte, from many loopback addresses.
  boost::asio::io_context io;
  std::vector<tcp::socket> idle;
  auto open = [&](const std::string& from) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0), ec);
    if (!ec) s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sc.f.Port())), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) {
      ADD_FAILURE() << "connect from " << from << ": " << ec.message();
      return;
    }
    idle.push_back(std::move(s));
  };
  // One the server hung up on reads its end (or a reset) at once; one it keeps would block.
  auto closedByServer = [&] {
    int n = 0;
    for (auto& s : idle) {
      char c;
      boost::system::error_code ec;
      s.receive(boost::asio::buffer(&c, 1), tcp::socket::message_peek, ec);
      n += ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
    return n;
  };

  // One address: past 16 the server hangs up.
  for (int i = 0; i < 20; ++i) open("127.0.9.9");
  ASSERT_TRUE(testutil::WaitUntil([&] { return closedByServer() == 4; })) << closedByServer();
  idle.clear();
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.f.server->Connections() == 1; }));

  // 2,000 from 125 addresses: the server keeps 256 connections in all, the viewer's among them.
  for (int a = 0; a < 125; ++a) {
    for (int i = 0; i < 16; ++i) open("127.0.1." + std::to_string(a + 1));
  }
  ASSERT_EQ(idle.size(), 2000u);
  ASSERT_TRUE(testutil::WaitUntil([&] { return closedByServer() == 2000 - 255; }, 60s)) << closedByServer();
  EXPECT_GE(sc.f.CountLogs("connection refused; too many open"), 1);
  EXPECT_LE(sc.f.CountLogs("connection refused; too many open"), 30);  // not a line per refusal

  // The viewer that was there keeps its frames; a newcomer is turned away while the cap is full.
  ASSERT_TRUE(sc.Delivers(*good, 1));
  {
    Viewer late(sc.f.Port());
    EXPECT_FALSE(late.ok());
  }
  idle.clear();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    Viewer v(sc.f.Port());
    return v.ok() && v.NextOfType("session_init", 5s).has_value();
  }));
  ASSERT_TRUE(sc.Delivers(*good, 2));
}

TEST(LANServerLimits, BigMessagesOnlyAfterTheHandshake) {
  Scene sc(LANServerOptions{});
  const std::string big = R"({"type":"ping","pad":")" + std::string(100 << 10, 'x') + "\"}";

  RawDevice early(sc.f.Port());
  ASSERT_TRUE(early.upgraded);
  early.SendText(big);
  EXPECT_TRUE(early.WaitClosed(20s));

  auto v = sc.Watcher("ok");
  v->Send(big);
  auto pong = v->NextOfType("pong");
  EXPECT_TRUE(pong);
}

TEST(LANServerLimits, SilentPeersAreClosedAndPausedViewersThatAnswerPingsStay) {
  LANServerOptions opts;
  opts.idleTimeout = 300ms;
  Scene sc(opts);

  RawDevice silent(sc.f.Port());  // it never answers a ping
  ASSERT_TRUE(silent.upgraded);
  ASSERT_TRUE(silent.SendText(R"({"type":"session_ack","payload":{"deviceName":"Silent","deviceId":"silent"}})"));
  RawDevice paused(sc.f.Port());  // it sends nothing after pausing, but answers every ping
  ASSERT_TRUE(paused.upgraded);
  ASSERT_TRUE(paused.SendText(R"({"type":"session_ack","payload":{"deviceName":"Paused","deviceId":"paused"}})"));
  ASSERT_TRUE(paused.SendText(R"({"type":"pause_preview"})"));
  std::atomic<int> pings{0};
  std::atomic<bool> done{false};
  auto answering = std::async(std::launch::async, [&] { return paused.AnswerPings(pings, done, 120s); });

  // The silent one is dropped after its idle limit.
  EXPECT_TRUE(silent.WaitClosed(20s));
  // A ping comes after half an idle limit of silence, so ten answered pings are five idle limits
  // in which the paused viewer sent nothing else; it is still there, paused.
  bool pinged = testutil::WaitUntil([&] { return pings.load() >= 10; }, 60s);
  bool listed = testutil::WaitUntil([&] {
    auto d = sc.f.server->currentDevices();
    return d.size() == 1 && d[0].Name == "Paused" && d[0].Status == "paused";
  });
  done = true;
  EXPECT_TRUE(answering.get()) << "the paused viewer was closed after " << pings.load() << " pings";
  EXPECT_TRUE(pinged) << pings.load();
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace ovelis::transport
