// The LAN server driven over real loopback sockets by the tools' WebSocket client.
#include "transport/lan_server.h"

#include <filesystem>
#include <future>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server_fixture.h"
#include "viewer.h"
#include "sync/frame.h"
#include "sync/predecoded.h"
#include "sync/tile_png.h"
#ifndef _WIN32
#include "testutil/netns.h"
#endif
#include "base/websocket_stream.h"

namespace ovelis::transport {
namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Msg;
using testing::RawDevice;
using testing::RawHTTP;
using testing::ServerFixture;
using testing::Viewer;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(LANServerHTTP, EveryPlainRequestGetsThePreviewPage) {
  ServerFixture f;
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /some/other/path?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req);
    std::string res = RawHTTP(f.Port(), req);
    EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(res.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(res.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(res.find("<title>Ovelis — Preview</title>"), std::string::npos);
  }
}

TEST(LANServerHTTP, QRCodeOfThePageOnlyForThisMachine) {
  const std::string get = "GET /qr.svg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>";
  auto isCode = [&](const std::string& res) {
    return res.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && res.find("Content-Type: image/svg+xml\r\n") != std::string::npos &&
           res.size() > svg.size() && res.compare(res.size() - svg.size(), svg.size(), svg) == 0;
  };
  {
    ServerFixture f;
    EXPECT_EQ(RawHTTP(f.Port(), get).rfind("HTTP/1.1 404", 0), 0u) << "no LAN address yet";
    f.server->SetPreviewQR(svg);
    std::string res = RawHTTP(f.Port(), get);
    EXPECT_TRUE(isCode(res)) << res;
    f.server->SetPreviewQR("");
    EXPECT_EQ(RawHTTP(f.Port(), get).rfind("HTTP/1.1 404", 0), 0u);
  }
#ifndef _WIN32
  // A device on the network asking for it gets nothing, though the page itself is served. The
  // network is a namespace of the test's own (Linux-only).
  testutil::NetNS ns("qr");
  if (!ns.Ok() || !ns.AddLAN("10.77.0.2")) GTEST_SKIP() << "needs a network namespace (root)";
  ASSERT_TRUE(ns.Run([&] {
    ServerFixture f(LANServerOptions{}, true, true);
    f.server->SetPreviewQR(svg);
    std::string remote = RawHTTP(f.Port(), get, false, "10.77.0.2");
    EXPECT_EQ(remote.rfind("HTTP/1.1 404", 0), 0u) << remote;
    EXPECT_EQ(remote.find("<svg"), std::string::npos);
    EXPECT_EQ(RawHTTP(f.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "10.77.0.2")
                  .rfind("HTTP/1.1 200 OK\r\n", 0),
              0u);
    EXPECT_TRUE(isCode(RawHTTP(f.Port(), get)));
  }));
#endif
}

#ifndef _WIN32
// Inside a namespace of the test's own, where 10.77.0.2 is this host's LAN address (Linux-only).
TEST(LANServerHTTP, ListensOnlyOnTheAddressItIsGiven) {
  testutil::NetNS ns("listen");
  if (!ns.Ok() || !ns.AddLAN("10.77.0.2")) GTEST_SKIP() << "needs a network namespace (root)";
  auto dial = [](const std::string& host, int port) {
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address(host), static_cast<unsigned short>(port)), ec);
    return !ec;
  };
  ASSERT_TRUE(ns.Run([&] {
    {
      ServerFixture f;  // loopback, as every other test here
      EXPECT_TRUE(dial("127.0.0.1", f.Port()));
      EXPECT_FALSE(dial("10.77.0.2", f.Port())) << "the LAN must not reach a loopback-only server";
    }
    {
      ServerFixture f(LANServerOptions{}, true, true);  // the product's default: every address
      EXPECT_TRUE(dial("10.77.0.2", f.Port()));
      EXPECT_TRUE(dial("127.0.0.1", f.Port()));
    }
  }));
}
#endif

TEST(LANServerHTTP, AnAddressThatIsNotOneFailsToBind) {
  LANServerOptions opts;
  opts.listenAddress = "not-an-address";
  testing::ServerFixture f(opts, false, true);
  auto err = f.server->Start(f.stop);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("bind lan server not-an-address:0: ", 0), 0u) << err.Text();
}

TEST(LANServerHTTP, UpgradeHeadersAreMatchedWithoutRegardToCase) {
  ServerFixture f;
  std::string res = RawHTTP(f.Port(),
                            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\n"
                            "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                            true);
  EXPECT_EQ(res.rfind("HTTP/1.1 101", 0), 0u) << res;
}

TEST(LANServerLifecycle, PortBindFailureAndShutdown) {
  ServerFixture f(LANServerOptions{}, false);
  EXPECT_EQ(f.Port(), 0);
  f.Start();
  ASSERT_NE(f.Port(), 0);

  // A second server on the same port fails with the bind error.
  sync::State other;
  LANServer clash(other, f.Port(), logging::Logger(), f.Exec());
  base::Stop stop2;
  auto err = clash.Start(stop2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("bind lan server 0.0.0.0:" + std::to_string(f.Port()) + ": ", 0), 0u) << err.Text();

  Viewer v(f.Port());
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.NextOfType("session_init"));
  auto res = f.Stop();
  EXPECT_TRUE(res.Is(base::ErrCanceled));
  ASSERT_TRUE(v.WaitClosed());
  EXPECT_EQ(v.CloseCode(), 1001);
  EXPECT_EQ(v.CloseReason(), "helper shutting down");
}

TEST(LANServerOrigin, OnlyAppsTheServerItselfAndAllowedSitesMayConnect) {
  LANServerOptions opts;
  opts.allowedOrigins = {"https://viewer.example.com"};
  ServerFixture f(opts);
  std::string self = "http://127.0.0.1:" + std::to_string(f.Port());
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {self, true},
      {"https://viewer.example.com", true},
      {"https://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    Viewer v(f.Port(), "/", c.origin);
    EXPECT_EQ(v.ok(), c.accepted);
    if (!c.accepted) { EXPECT_EQ(v.status(), 403); }
  }
}

TEST(LANServerOrigin, SameHostCountsOnlyForNamesNoOutsideSiteCanRebind) {
  struct Case {
    std::string origin, host;
    bool ok;
  } cases[] = {
      {"http://192.168.1.5:9527", "192.168.1.5:9527", true},
      {"http://my-pc:9527", "my-pc:9527", true},
      {"http://my-pc.local:9527", "my-pc.local:9527", true},
      {"http://[::1]:9527", "[::1]:9527", true},
      {"http://attacker.example:9527", "attacker.example:9527", false},
      {"http://192.168.1.5:9527", "192.168.1.6:9527", false},
      {"ftp://192.168.1.5:9527", "192.168.1.5:9527", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::OriginAllowed(c.origin, c.host, {}), c.ok) << c.origin;
  }
}

TEST(LANServerSession, InitPingAndUnknownMessages) {
  ServerFixture f;
  Viewer v(f.Port());
  ASSERT_TRUE(v.ok());
  auto init = v.Next();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->data,
            R"({"payload":{"activeArtboard":"","artboards":[],"protocolVersion":4,"tool":"","toolVersion":"","tools":[]},"type":"session_init"})");
  v.Send(R"({"type":"PING"})");
  v.Send("not json");
  v.Send(R"({"type":"ping"})");
  auto pong = v.Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, R"({"type":"pong"})");
}

TEST(LANServerSession, ToolSelectionArtboardsAndPinning) {
  std::vector<std::string> captures;
  std::mutex mu;
  ServerFixture f;
  f.server->OnRequestCapture = [&](const std::string& a) {
    std::lock_guard l(mu);
    captures.push_back(a);
  };
  f.state.RegisterTool("photoshop");
  f.state.SetArtboards("photoshop", {testing::Board("a1", "One", 100, 50)}, "");
  Viewer unpinned(f.Port());
  Viewer pinned(f.Port(), "/?tool=%20Sketch%20");
  auto init = pinned.NextOfType("session_init");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Json()["payload"]["tool"], "sketch");
  ASSERT_TRUE(unpinned.NextOfType("session_init"));

  unpinned.SendJSON({{"type", "select_tool"}, {"payload", {{"tool", "figma"}}}});
  auto st = unpinned.NextOfType("tool_status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->data, R"({"payload":{"status":"waiting","tool":"figma","tools":["photoshop"]},"type":"tool_status"})");

  unpinned.SendJSON({{"type", "select_tool"}, {"payload", {{"tool", "photoshop"}}}});
  st = unpinned.NextOfType("tool_status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Json()["payload"]["status"], "streaming");
  EXPECT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard l(mu);
    return !captures.empty() && captures.back() == "a1";
  }));

  // The selected tool's list reaches the unpinned viewer; the one pinned to Sketch hears nothing.
  f.state.SetArtboards("photoshop", {}, "");
  auto list = unpinned.NextOfType("artboard_list");
  while (list && list->Json()["payload"]["activeArtboard"] == "a1") list = unpinned.NextOfType("artboard_list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->data, R"({"payload":{"activeArtboard":"","artboards":null},"type":"artboard_list"})");
  ASSERT_TRUE(pinned.Sync());
  for (int i = pinned.Pending(); i > 0; --i) EXPECT_NE(pinned.Next()->Type(), "artboard_list");
}

// A connection the service dialled (to a device listening here) and handed to the server.
struct Adopted {
  Adopted(ServerFixture& f, const std::string& remote, const std::string& transport, const std::string& nonce)
      : acc(devIO, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    auto devSide = std::async(std::launch::async, [&] { return std::make_unique<Viewer>(acc); });
    base::ByteStream helperSide(boost::asio::make_strand(f.IO()));
    helperSide.socket().connect(boost::asio::generic::stream_protocol::endpoint(acc.local_endpoint()));
    base::WSDialOptions dial;
    dial.host = "127.0.0.1";
    auto dialed =
        boost::asio::co_spawn(f.IO(), base::DialWebSocket(std::move(helperSide), dial), boost::asio::use_future).get();
    viewer = devSide.get();
    if (dialed.ec) {
      ADD_FAILURE() << dialed.ec.message();
      return;
    }
    boost::asio::co_spawn(f.IO(), f.server->HandleConnWithOptions(f.stop, std::move(dialed.ws), remote, transport, nonce),
                          boost::asio::detached);
  }
  boost::asio::io_context devIO;
  tcp::acceptor acc;
  std::unique_ptr<Viewer> viewer;
};

TEST(LANServerSession, DeviceListSupersedeAndAdoptedConnections) {
  // Declared before the server, which calls the hook until it is gone.
  std::mutex mu;
  std::vector<MobileDevice> last;
  ServerFixture f;
  f.server->OnDevicesChanged = [&](std::vector<MobileDevice> d) {
    std::lock_guard l(mu);
    last = std::move(d);
  };
  auto devices = [&] {
    std::lock_guard l(mu);
    return last;
  };
  Viewer first(f.Port());
  ASSERT_TRUE(first.NextOfType("session_init"));
  ASSERT_TRUE(first.Sync());
  EXPECT_TRUE(f.server->currentDevices().empty());  // no handshake yet
  first.Ack("dev-1", true, "");
  ASSERT_TRUE(testutil::WaitUntil([&] { return devices().size() == 1; }));
  EXPECT_EQ(devices()[0].Name, "");
  EXPECT_EQ(devices()[0].Transport, "wifi");
  EXPECT_EQ(devices()[0].Resolution, "390x844");
  EXPECT_EQ(devices()[0].Status, "live");

  // A pinned session of the same device does not replace the unpinned one.
  Viewer pinned(f.Port(), "/?tool=sketch");
  ASSERT_TRUE(pinned.NextOfType("session_init"));
  pinned.Ack("dev-1");
  ASSERT_TRUE(testutil::WaitUntil([&] { return devices().size() == 2; }));

  // The same device again, unpinned: the first one is told and closed with 4005.
  Viewer second(f.Port());
  ASSERT_TRUE(second.NextOfType("session_init"));
  second.Ack("dev-1");
  auto sup = first.NextOfType("superseded");
  ASSERT_TRUE(sup);
  EXPECT_EQ(sup->data, R"({"payload":{},"type":"superseded"})");
  ASSERT_TRUE(first.WaitClosed());
  EXPECT_EQ(first.CloseCode(), 4005);
  ASSERT_TRUE(testutil::WaitUntil([&] { return devices().size() == 2; }));
  EXPECT_TRUE(second.Sync());
  EXPECT_TRUE(pinned.Sync());

  // A connection opened elsewhere (here: the helper dials a device) becomes a session too, and
  // counts among the open connections.
  Adopted dev(f, "wifi2:10.0.0.9", "wifi2", "nonce-7");
  ASSERT_TRUE(dev.viewer && dev.viewer->ok());
  Viewer& adopted = *dev.viewer;
  auto init = adopted.NextOfType("session_init");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Json()["payload"]["connectNonce"], "nonce-7");
  adopted.Ack("dev-2");
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (auto& d : devices()) {
      if (d.Transport == "wifi2") return true;
    }
    return false;
  }));
  EXPECT_EQ(f.server->Connections(), 3);  // pinned, second and the adopted one
}

TEST(LANServerSession, AdoptedSessionsCountAgainstTheConnectionCap) {
  LANServerOptions opts;
  opts.maxConnections = 1;
  ServerFixture f(opts);
  Viewer lan(f.Port());
  ASSERT_TRUE(lan.NextOfType("session_init"));
  Adopted dev(f, "usb:ios:1", "usb", "");
  ASSERT_TRUE(dev.viewer && dev.viewer->ok());
  ASSERT_TRUE(dev.viewer->WaitClosed());
  EXPECT_EQ(dev.viewer->CloseCode(), 1013);
  EXPECT_EQ(f.server->Connections(), 1);
}

// Decodes frames the way a viewer does and checks the result against the source pixels.
struct Screen {
  sync::FrameDecoder dec;
  std::string Apply(const Msg& m) {
    std::string artboard;
    auto err = dec.Apply(Bytes(m.data), &artboard);
    EXPECT_FALSE(err) << err.Text();
    return artboard;
  }
  bool Shows(const std::string& artboard, const sync::DecodedImage& img) const {
    auto c = dec.Current(artboard);
    return c && c->Width == img.Width && c->Height == img.Height && c->Pix == img.Pix;
  }
};

TEST(LANServerFrames, KeyframeThenDeltasWithOneFrameInFlight) {
  LANServerOptions opts;
  opts.ackTimeout = 10s;
  ServerFixture f(opts);
  f.state.RegisterTool("photoshop");
  f.state.SetArtboards("photoshop", {testing::Board("a1", "One", 300, 200)}, "");
  Viewer v(f.Port());
  ASSERT_TRUE(v.NextOfType("session_init"));
  v.Ack("d", true);
  ASSERT_TRUE(v.Sync());

  Screen screen;
  auto img = testing::Pattern(300, 200);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  auto k = v.NextFrame();
  ASSERT_TRUE(k);
  EXPECT_EQ(static_cast<std::uint8_t>(k->data[1]), sync::kFrameKeyframe);
  screen.Apply(*k);
  EXPECT_TRUE(screen.Shows("a1", img));

  // Unacknowledged: the next images are held back ("block"); the ack brings the device to the
  // newest with a delta from the picture it holds, though it never saw the one in between.
  testing::Paint(img, 10, 10, 20, 255, 0, 0);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.CountLogs("frame not sent", "reason", "block") == 1; }));
  testing::Paint(img, 60, 60, 20, 0, 255, 0);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.CountLogs("frame not sent", "reason", "block") == 2; }));
  v.Send(R"({"type":"frame_ack"})");
  k = v.NextFrame();
  ASSERT_TRUE(k);
  EXPECT_EQ(static_cast<std::uint8_t>(k->data[1]), sync::kFrameDelta);
  screen.Apply(*k);
  EXPECT_TRUE(screen.Shows("a1", img));
  v.Send(R"({"type":"frame_ack"})");
  ASSERT_TRUE(v.Sync());
  EXPECT_EQ(v.Pending(), 0);  // nothing else was owed

  // Acknowledged: a small edit travels as a delta of one tile.
  testing::Paint(img, 200, 150, 10, 0, 0, 255);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  auto d = v.NextFrame();
  ASSERT_TRUE(d);
  ASSERT_EQ(static_cast<std::uint8_t>(d->data[1]), sync::kFrameDelta);
  auto deltaBytes = Bytes(d->data);
  auto parsed = sync::ParseFrame(deltaBytes);
  ASSERT_TRUE(parsed.Ok());
  EXPECT_EQ(parsed.value.Tiles.size(), 1u);
  screen.Apply(*d);
  EXPECT_TRUE(screen.Shows("a1", img));
  v.Send(R"({"type":"frame_ack"})");
  ASSERT_TRUE(v.Sync());

  // frame_nack re-sends the current image as a keyframe although nothing changed.
  v.Send(R"({"type":"frame_nack"})");
  k = v.NextFrame();
  ASSERT_TRUE(k);
  EXPECT_EQ(static_cast<std::uint8_t>(k->data[1]), sync::kFrameKeyframe);
  screen.Apply(*k);
  EXPECT_TRUE(screen.Shows("a1", img));
}

// The image work hands the encoder the decoded form that came with the image, and the encoder takes
// its pixels for the file's: a forged one (an edit the file lacks) shows up on the device's screen.
TEST(LANServerFrames, TheEncoderTakesThePixelsThatCameWithTheImage) {
  LANServerOptions opts;
  opts.ackTimeout = 10s;
  ServerFixture f(opts);
  f.state.RegisterTool("photoshop");
  f.state.SetArtboards("photoshop", {testing::Board("a1", "One", 300, 200)}, "");
  Viewer v(f.Port());
  ASSERT_TRUE(v.NextOfType("session_init"));
  v.Ack("d", true);
  ASSERT_TRUE(v.Sync());

  Screen screen;
  auto img = testing::Pattern(300, 200);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  auto k = v.NextFrame();
  ASSERT_TRUE(k);
  screen.Apply(*k);
  v.Send(R"({"type":"frame_ack"})");
  ASSERT_TRUE(v.Sync());

  auto edited = img;
  testing::Paint(edited, 200, 150, 10, 0, 0, 255);
  auto px = std::make_shared<sync::Predecoded>();
  ASSERT_FALSE(sync::DecodeAndHash(*px, "png", testing::PNGImage("a1", edited)->Bytes, sync::kMaxDecodePixels, false));
  // Another file of the unedited pixels, so it is not taken for the one already sent.
  auto file = std::make_shared<sync::ImageData>(*testing::PNGImage("a1", img));
  auto plain = sync::EncodePlainRasterPNG(sync::RgbaView{img.Pix.data(), img.Width, img.Height, std::size_t(img.Width) * 4});
  ASSERT_TRUE(plain.Ok());
  ASSERT_NE(plain.value, file->Bytes);
  file->Bytes = std::move(plain.value);
  f.state.UpdateImage("photoshop", file, px);
  auto d = v.NextFrame();
  ASSERT_TRUE(d);
  ASSERT_EQ(static_cast<std::uint8_t>(d->data[1]), sync::kFrameDelta);
  screen.Apply(*d);
  EXPECT_TRUE(screen.Shows("a1", edited));
}

// A device that acknowledges late skips pictures; it still gets deltas, from the picture it
// holds, while a prompt device gets every delta, and both end up showing the newest exactly.
TEST(LANServerFrames, SlowDeviceGetsDeltasFromThePictureItHolds) {
  LANServerOptions opts;
  opts.ackTimeout = 60s;  // late acknowledgements, never timed out
  ServerFixture f(opts);
  f.state.RegisterTool("photoshop");
  f.state.SetArtboards("photoshop", {testing::Board("a1", "One", 1024, 256)}, "");
  Viewer fast(f.Port()), slow(f.Port());
  Screen fastScreen, slowScreen;
  for (auto* v : {&fast, &slow}) {
    ASSERT_TRUE(v->NextOfType("session_init"));
    v->Ack(v == &fast ? "fast" : "slow", true);
    ASSERT_TRUE(v->Sync());
  }
  auto img = testing::Pattern(1024, 256);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  for (auto [v, screen] : {std::pair{&fast, &fastScreen}, std::pair{&slow, &slowScreen}}) {
    auto k = v->NextFrame();
    ASSERT_TRUE(k);
    EXPECT_EQ(static_cast<std::uint8_t>(k->data[1]), sync::kFrameKeyframe);
    screen->Apply(*k);
    v->Send(R"({"type":"frame_ack"})");
    ASSERT_TRUE(v->Sync());
  }

  // The slow device acknowledges every third picture only, the first of each three in flight.
  int blocked = 0;
  for (int i = 1; i <= 9; ++i) {
    testing::Paint(img, (i % 8) * 128 + 20, (i / 8) * 128 + 20, 12, std::uint8_t(i * 25), 0, 0);
    f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
    auto d = fast.NextFrame();
    ASSERT_TRUE(d);
    EXPECT_EQ(static_cast<std::uint8_t>(d->data[1]), sync::kFrameDelta) << i;
    fastScreen.Apply(*d);
    fast.Send(R"({"type":"frame_ack"})");
    ASSERT_TRUE(fast.Sync());
    if (i % 3 == 1) {
      auto s1 = slow.NextFrame();
      ASSERT_TRUE(s1);
      EXPECT_EQ(static_cast<std::uint8_t>(s1->data[1]), sync::kFrameDelta) << i;
      slowScreen.Apply(*s1);
      continue;
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return f.CountLogs("frame not sent", "reason", "block") == blocked + 1; }));
    ++blocked;
    if (i % 3 != 0) continue;
    // The late acknowledgement: one delta of the two tiles changed since the picture it holds.
    slow.Send(R"({"type":"frame_ack"})");
    auto c = slow.NextFrame();
    ASSERT_TRUE(c);
    ASSERT_EQ(static_cast<std::uint8_t>(c->data[1]), sync::kFrameDelta) << i;
    auto catchUpBytes = Bytes(c->data);
    auto parsed = sync::ParseFrame(catchUpBytes);
    ASSERT_TRUE(parsed.Ok());
    EXPECT_EQ(parsed.value.Tiles.size(), 2u) << i;
    slowScreen.Apply(*c);
    EXPECT_TRUE(slowScreen.Shows("a1", img)) << i;
    slow.Send(R"({"type":"frame_ack"})");
    ASSERT_TRUE(slow.Sync());
  }
  EXPECT_TRUE(fastScreen.Shows("a1", img));
  EXPECT_TRUE(slowScreen.Shows("a1", img));
  EXPECT_EQ(blocked, 6);
}

TEST(LANServerFrames, SilentDeviceGetsOneFramePerAckTimeoutAndPauseStopsFrames) {
  LANServerOptions opts;
  opts.ackTimeout = 10s;
  ServerFixture f(opts);
  f.state.RegisterTool("photoshop");
  f.state.SetArtboards("photoshop", {testing::Board("a1", "One", 256, 128)}, "");
  Viewer v(f.Port());
  ASSERT_TRUE(v.NextOfType("session_init"));
  v.Ack("d", true);
  ASSERT_TRUE(v.Sync());
  auto img = testing::Pattern(256, 128);
  int frames = 0;
  Screen screen;
  for (int i = 0; i < 6; ++i) {
    testing::Paint(img, i * 5, 0, 4, 255, 255, 0);
    f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
    // Every image is either sent or logged as held back; only then does the clock move.
    ASSERT_TRUE(testutil::WaitUntil([&] { return v.Pending() + frames + f.CountLogs("frame not sent") >= i + 1; }));
    while (v.Pending() > 0) {
      auto m = v.Next();
      if (!m->text) {
        ++frames;
        screen.Apply(*m);
      }
    }
    if (i % 2 == 1) f.clock.Advance(10s);
  }
  EXPECT_EQ(frames, 3);  // images 0, 2 and 4: one per time-out, never acknowledged

  // The late acknowledgement brings the device to image 5, which it missed.
  v.Send(R"({"type":"frame_ack"})");
  auto c = v.NextFrame();
  ASSERT_TRUE(c);
  screen.Apply(*c);
  EXPECT_TRUE(screen.Shows("a1", img));
  v.Send(R"({"type":"frame_ack"})");
  v.Send(R"({"type":"pause_preview"})");
  ASSERT_TRUE(v.Sync());
  testing::Paint(img, 100, 100, 4, 1, 2, 3);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.CountLogs("frame not sent", "reason", "paused") == 1; }));
  EXPECT_EQ(f.server->currentDevices().at(0).Status, "paused");
  v.Send(R"({"type":"resume_preview"})");
  auto k = v.NextFrame();
  ASSERT_TRUE(k);
  EXPECT_EQ(static_cast<std::uint8_t>(k->data[1]), sync::kFrameKeyframe);
  Screen s;
  s.Apply(*k);
  EXPECT_TRUE(s.Shows("a1", img));
}

TEST(LANServerFrames, PinnedSessionsAndMatting) {
  ServerFixture f;
  f.state.RegisterTool("photoshop");
  f.state.RegisterTool("sketch");
  f.state.SetArtboards("sketch", {testing::Board("s1", "S", 64, 64)}, "");
  Viewer withAlpha(f.Port(), "/?tool=sketch");
  Viewer opaque(f.Port(), "/?tool=sketch");
  Viewer unpinned(f.Port());
  for (auto* v : {&withAlpha, &opaque, &unpinned}) ASSERT_TRUE(v->NextOfType("session_init"));
  withAlpha.Ack("a", true);
  opaque.Ack("b", false);
  unpinned.Ack("c", true);
  for (auto* v : {&withAlpha, &opaque, &unpinned}) ASSERT_TRUE(v->Sync());

  auto img = testing::Pattern(64, 64);
  img.Pix[3] = 0;  // one transparent pixel
  f.state.UpdateImage("sketch", testing::PNGImage("s1", img));
  auto a = withAlpha.NextFrame();
  auto b = opaque.NextFrame();
  ASSERT_TRUE(a && b);
  auto ba = Bytes(a->data), bb = Bytes(b->data);
  auto pa = sync::ParseFrame(ba);
  auto pb = sync::ParseFrame(bb);
  ASSERT_TRUE(pa.Ok() && pb.Ok());
  EXPECT_EQ(std::string(pa.value.Image.begin(), pa.value.Image.begin() + 4), "\x89PNG");
  EXPECT_EQ(static_cast<std::uint8_t>(pb.value.Image[0]), 0xFF);  // JPEG matted onto white
  // Sketch is not the selected tool: the unpinned viewer gets nothing.
  ASSERT_TRUE(unpinned.Sync());
  for (int i = unpinned.Pending(); i > 0; --i) EXPECT_TRUE(unpinned.Next()->text);
}

// Sends uploads from one viewer and collects what the design tool side receives.
struct UploadRig {
  explicit UploadRig(LANServerOptions opts) : f(opts), v((install(), f.Port())) {}
  void install() {
    f.server->OnImageUpload = [this](const ImageUpload& u) {
      std::lock_guard l(mu);
      got.push_back(u);
      return accept.load();
    };
  }
  void Upload(const std::string& id, const std::string& name, const std::string& data) {
    v.SendJSON({{"type", "image_upload"},
                {"payload", {{"uploadId", id}, {"fileName", name}, {"mimeType", "image/png"}, {"data", data}}}});
  }
  ImageUpload Last() {
    std::lock_guard l(mu);
    return got.back();
  }
  std::size_t Count() {
    std::lock_guard l(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<ImageUpload> got;
  std::atomic<bool> accept{true};
  ServerFixture f;
  Viewer v;
};

TEST(LANServerUploads, StagedAnsweredAndRemoved) {
  UploadRig r(LANServerOptions{});
  ASSERT_TRUE(r.v.NextOfType("session_init"));
  r.Upload("u1", "Photo.HEIC", "aGVsbG8=");
  ASSERT_TRUE(testutil::WaitUntil([&] { return r.Count() == 1; }));
  auto u = r.Last();
  EXPECT_EQ(u.DataBase64, "aGVsbG8=");
  EXPECT_EQ(u.Path.substr(u.Path.size() - 5), ".heic");
  EXPECT_EQ(testutil::ReadFile(u.Path), "hello");
#ifndef _WIN32
  // Permission bits are POSIX's; on Windows the profile's ACL guards the user's temporary folder.
  EXPECT_EQ(testutil::Mode(u.Path), 0600);
  EXPECT_EQ(testutil::Mode(std::filesystem::path(u.Path).parent_path()), 0700);
#endif

  // The same id again before an answer: the first staging is not leaked.
  r.Upload("u1", "again.png", "aGVsbG8=");
  ASSERT_TRUE(testutil::WaitUntil([&] { return r.Count() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(u.Path));
  u = r.Last();
  r.f.server->CompleteUpload("u1", true, "opened");
  auto ack = r.v.NextOfType("image_upload_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, R"({"payload":{"message":"opened","status":"ok","uploadId":"u1"},"type":"image_upload_ack"})");
  EXPECT_FALSE(std::filesystem::exists(u.Path));

  struct Case {
    std::string data;
    bool accept;
    std::string message;
  } cases[] = {
      {"", true, "image data could not be decoded"},
      {"not base64!", true, "image data could not be decoded"},
      {"aGVsbG8=", false, "no design tool is connected"},
  };
  for (const auto& c : cases) {
    r.accept = c.accept;
    r.Upload("u3", "a.jpg", c.data);
    ack = r.v.NextOfType("image_upload_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Json()["payload"]["status"], "error");
    EXPECT_EQ(ack->Json()["payload"]["message"], c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(r.Last().Path));

  // A malformed payload gets no answer at all.
  r.v.Send(R"({"type":"image_upload","payload":{"fileName":"a.png"}})");
  ASSERT_TRUE(r.v.Sync());
  EXPECT_EQ(r.v.Pending(), 0);
}

TEST(LANServerUploads, TimeOutAnswersForTheDesignTool) {
  LANServerOptions opts;
  opts.uploadTimeout = 300ms;
  UploadRig r(opts);
  ASSERT_TRUE(r.v.NextOfType("session_init"));
  r.Upload("u2", "x.png", "aGVsbG8=");
  auto ack = r.v.NextOfType("image_upload_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Json()["payload"]["message"], "the design tool did not respond");
  EXPECT_FALSE(std::filesystem::exists(r.Last().Path));
  r.f.server->CompleteUpload("u2", true, "late");
  ASSERT_TRUE(r.v.Sync());
  EXPECT_EQ(r.v.Pending(), 0);
}

TEST(LANServerUploads, WithoutAHandlerTheDeviceIsToldAtOnce) {
  ServerFixture f;
  Viewer v(f.Port());
  ASSERT_TRUE(v.NextOfType("session_init"));
  v.SendJSON({{"type", "image_upload"}, {"payload", {{"uploadId", "u"}, {"data", "aGk="}}}});
  auto ack = v.NextOfType("image_upload_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Json()["payload"]["message"], "this design tool cannot open uploaded images");
}

}  // namespace
}  // namespace ovelis::transport

namespace ovelis::transport {
namespace {

// A device that completes its handshake and then never reads: a raw socket with a tiny receive
// buffer, so the server's writes to it block almost at once.
TEST(LANServerHostile, DeviceThatNeverReadsDelaysNobodyAndIsBounded) {
  // The write limit drops the device by closing its socket. Windows' closesocket aborts the send
  // that is stuck; wine's leaves it pending for ever, so the device is never let go there.
  if (testutil::UnderWine()) GTEST_SKIP() << "wine's closesocket does not abort a pending overlapped send";
  LANServerOptions opts;
  opts.writeLimit = 15s;
  ServerFixture f(opts);
  f.state.RegisterTool("photoshop");
  f.state.SetArtboards("photoshop", {testing::Board("a1", "One", 2048, 2048)}, "");
  RawDevice stuck(f.Port());
  stuck.SendText(R"({"type":"session_ack","payload":{"deviceName":"Stuck","deviceId":"stuck","alpha":true}})");
  ASSERT_TRUE(stuck.upgraded);
  Viewer good(f.Port());
  ASSERT_TRUE(good.NextOfType("session_init"));
  good.Ack("good", true);
  ASSERT_TRUE(good.Sync());
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.server->currentDevices().size() == 2; }));

  // An incompressible keyframe far larger than the socket buffers wedges the stuck device's writer.
  auto img = testing::Pattern(2048, 2048);
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < img.Pix.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (i % 4 != 3) img.Pix[i] = static_cast<std::uint8_t>(x >> 32);
  }
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  auto k = good.NextFrame(30s);
  ASSERT_TRUE(k);
  good.Send(R"({"type":"frame_ack"})");

  // Control messages pile up for the stuck device only; past 64 they are dropped, not queued.
  for (int i = 0; i < 80; ++i) {
    f.state.SetArtboards("photoshop", {testing::Board("a1", "One " + std::to_string(i), 2048, 2048)}, "");
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.CountLogs("control message dropped; writer backed up") >= 1; }))
      << "frames sent " << f.CountLogs("frame sent to device") << ", not sent " << f.CountLogs("frame not sent")
      << ", send failed " << f.CountLogs("send frame failed") << ", devices " << f.server->currentDevices().size();
  // The healthy device keeps reading; on a loaded machine its own queue may skip some lists too,
  // but it always ends up with the last one.
  bool sawLast = false;
  for (auto m = good.NextOfType("artboard_list"); m && !sawLast; m = good.NextOfType("artboard_list")) {
    sawLast = m->data.find("\"One 79\"") != std::string::npos;
  }
  ASSERT_TRUE(sawLast);

  // The healthy device still gets the next edit at once, as a delta.
  testing::Paint(img, 10, 10, 8, 0, 0, 0);
  f.state.UpdateImage("photoshop", testing::PNGImage("a1", img));
  auto d = good.NextFrame(30s);
  ASSERT_TRUE(d);
  EXPECT_EQ(static_cast<std::uint8_t>(d->data[1]), sync::kFrameDelta);

  // The write limit cuts the stuck device off; it leaves the device list.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.server->currentDevices().size() == 1; }, 60s));
  EXPECT_EQ(f.server->currentDevices().at(0).Name, "Phone");
}

}  // namespace
}  // namespace ovelis::transport
