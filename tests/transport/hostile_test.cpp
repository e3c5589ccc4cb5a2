// Devices that misbehave on purpose: floods of requests, piles of idle connections, oversized
// messages before the handshake, peers that stop answering. None may cost the others anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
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
using testing::RawDevice;
using testing::ServerFixture;
using testing::Viewer;

// A server with one tool, one artboard and an image, whose plug-in hooks only count.
struct Scene {
  explicit Scene(LANServerOptions opts) : f(opts, false) {
    f.server->OnRequestCapture = [this](const std::string&) { captures++; };
    f.server->OnSelectArtboard = [this](const std::string&) { selects++; };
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

  sync::DecodedImage image = testing::Pattern(256, 256);
  std::atomic<int> captures{0};
  std::atomic<int> selects{0};
  ServerFixture f;
};

TEST(LANServerFlood, NacksAndRefreshesCollapseAndCostOthersNothing) {
  LANServerOptions opts;
  opts.captureFloor = 1h;  // nothing held back may go out during the test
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
  // The other device keeps getting every edit while the flood is handled.
  for (int step = 1; step <= 3; ++step) ASSERT_TRUE(sc.Delivers(*good, step)) << step;
  ASSERT_TRUE(good->Sync());

  // The plug-in was asked once; every later request for the same artboard is one held copy.
  EXPECT_EQ(sc.captures.load(), 1);
  EXPECT_EQ(sc.f.CountLogs("requesting fresh capture from plugin"), 1);
  EXPECT_GE(sc.f.CountLogs("device over its message budget; repeats collapse"), 1);
}

TEST(LANServerFlood, FloodingDeviceStillGetsItsPongAndHeldRequestsFollowTheFloor) {
  LANServerOptions opts;
  opts.captureFloor = 200ms;
  Scene sc(opts);
  auto bad = sc.Watcher("bad");
  sc.Publish({bad.get()});
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.captures.load() == 1; }));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) bad->Send(i % 2 ? R"({"type":"refresh_capture"})" : R"({"type":"frame_nack"})");
  EXPECT_TRUE(bad->Sync());
  // The held request goes out once the floor has passed; at most one per floor ever does.
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.captures.load() >= 2; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.f.CountLogs("device back within its message budget") >= 1; }));
  auto floors = (std::chrono::steady_clock::now() - start) / opts.captureFloor;
  EXPECT_LE(sc.captures.load(), 2 + floors);
}

TEST(LANServerFlood, SelectionsKeepTheNewestAndUploadsAreBounded) {
  LANServerOptions opts;
  opts.selectFloor = 1h;
  Scene sc(opts);
  sc.f.server->OnImageUpload = [](const ImageUpload&) { return true; };  // the design tool never answers
  auto bad = sc.Watcher("bad");
  auto good = sc.Watcher("good");
  auto uploader = sc.Watcher("uploader");
  sc.Publish({bad.get(), good.get(), uploader.get()});

  for (int i = 0; i < 300; ++i) {
    bad->Send(R"({"type":"artboard_select","payload":{"artboardId":")" + std::string(i % 2 ? "a1" : "a2") + "\"}}");
  }
  bad->Send(R"({"type":"artboard_select","payload":{"artboardId":"a2"}})");
  ASSERT_TRUE(bad->Sync());
  // The last choice wins, however many were collapsed on the way; the plug-in heard one.
  // (The pong overtakes what is held back, but the newest choice was read before it.)
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.f.state.Snapshot().ActiveArtboard == "a2"; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.f.CountLogs("device back within its message budget") >= 1; }));
  EXPECT_EQ(sc.f.state.Snapshot().ActiveArtboard, "a2");
  EXPECT_EQ(sc.selects.load(), 1);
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
  std::vector<int> idle;
  auto open = [&](const std::string& from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(sc.f.Port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connect from " << from << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    idle.push_back(fd);
  };
  auto closedByServer = [&] {
    int n = 0;
    for (int fd : idle) {
      char c;
      n += ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
    return n;
  };

  // One address: past 16 the server hangs up.
  for (int i = 0; i < 20; ++i) open("127.0.9.9");
  ASSERT_TRUE(testutil::WaitUntil([&] { return closedByServer() == 4; })) << closedByServer();
  for (int fd : idle) ::close(fd);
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
  for (int fd : idle) ::close(fd);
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

  RawDevice silent(sc.f.Port());  // it never reads, so it never answers a ping
  ASSERT_TRUE(silent.upgraded);
  ASSERT_TRUE(silent.SendText(R"({"type":"session_ack","payload":{"deviceName":"Silent","deviceId":"silent"}})"));

  auto paused = sc.Watcher("paused");
  paused->Send(R"({"type":"pause_preview"})");
  ASSERT_TRUE(paused->Sync());

  // The silent one is dropped after its idle limit; the paused one answers every ping.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto d = sc.f.server->currentDevices();
    return d.size() == 1 && d[0].Name == "Phone";
  }));
  std::this_thread::sleep_for(10 * opts.idleTimeout);  // many idle periods, no message from the viewer
  EXPECT_TRUE(paused->Sync());
  ASSERT_EQ(sc.f.server->currentDevices().size(), 1u);
  EXPECT_EQ(sc.f.server->currentDevices()[0].Status, "paused");
}

}  // namespace
}  // namespace ovelis::transport
