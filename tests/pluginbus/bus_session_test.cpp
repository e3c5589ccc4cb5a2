// Sessions over their life: the handshake, the registry, the heartbeat and shutdown.
#include "bus_fixture.h"

#ifndef _WIN32
#include "testutil/process.h"
#endif

namespace ovelis::pluginbus {
namespace {

using namespace bustest;

// The independent client is Python's websockets, run as a Linux program: Linux-only.
#ifndef _WIN32
TEST_F(BusTest, IndependentClientCompletesHandshake) {
  // A fresh token is written under dir_ as helper.token, which the script reads. The server is
  // built directly so its build string is empty.
  auto tok = lifecycle::NewToken(dir_.Path());
  ASSERT_FALSE(tok.err);
  server_ = std::make_unique<Server>("4.0.25", "", 0, std::vector<int>{}, [this](int p) { bound_ = p; },
                                     tok.value, auth_, settings_, state_, logging::Logger(log_, logging::Level::kDebug),
                                     rt_.Exec());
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
  // timeout stops Python after 30 seconds, inside the 40 seconds Wait allows, so a hung script
  // fails the test instead of stalling it.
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
  // An empty build string leaves helperBuild out of the hello.
  EXPECT_FALSE(hello["payload"].contains("helperBuild"));
  EXPECT_EQ(hello["payload"]["supportedProtocolVersions"], json::array({"1.0"}));
  EXPECT_EQ(hello["payload"]["sessionId"].get<std::string>().size(), 36u);
  EXPECT_GT(hello["ts"].get<std::int64_t>(), 1600000000000);
  const auto& ready = out["ready"]["payload"];
  EXPECT_EQ(out["ready"]["type"], "ready");
  EXPECT_EQ(ready["auth"], json({{"isLoggedIn", false}}));
  EXPECT_EQ(ready["devices"], json::array());
  EXPECT_EQ(ready["discoveryState"], "idle");
  EXPECT_FALSE(ready.contains("qrPayload"));
  // Both sides are parsed from text so they compare as the same JSON type.
  EXPECT_EQ(ready["settings"], json::parse(settings::ToJSON(settings_->Snapshot()).dump()));
  EXPECT_EQ(out["pong"]["id"], "p1");
  EXPECT_TRUE(Logged("plugin identified"));
  EXPECT_TRUE(Logged("plugin handshake complete"));
}
#endif

TEST_F(BusTest, ReadyCarriesSignedInUserDevicesAndQR) {
  auth::Credentials c;
  c.User.ID = "u1";
  c.User.Email = "u1@example.com";
  c.Token = "tok";
  ASSERT_FALSE(auth_->SetCredentials(c));
  Make();
  StartBus();
  // The empty resolution is left out of the ready payload, while the 2.5 pixelRatio is kept.
  server_->UpdateDevices({Device{"d1", "Pixel", "android", "usb", "", "", 2.5}});
  server_->SetQRPayload("ovelis://connect?x=1");
  Plugin p(Port());
  ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
  auto ready = p.Handshake();
  ASSERT_FALSE(ready.is_null());
  const auto& pl = ready["payload"];
  EXPECT_EQ(pl["auth"]["isLoggedIn"], true);
  EXPECT_EQ(pl["auth"]["user"]["id"], "u1");
  EXPECT_EQ(pl["devices"], json::parse(R"([{"id":"d1","name":"Pixel","platform":"android","transport":"usb","pixelRatio":2.5}])"));
  EXPECT_EQ(pl["qrPayload"], "ovelis://connect?x=1");
  // This is the build string Make passes to the server.
  EXPECT_EQ(p.Hello()["payload"]["helperBuild"], "abc123 2024-01-01");
}


// ---- handshake ----

TEST_F(BusTest, StrayFramesBeforeHelloAck) {
  Make();
  StartBus();
  Plugin p(Port());
  ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
  ASSERT_FALSE(p.ReadType("hello").is_null());
  p.Send("ping", "x1", json::object());
  // A stray ping is answered with a pong, then the hello is sent again.
  auto pong = p.Read();
  EXPECT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong["id"], "x1");
  EXPECT_EQ(p.Read()["type"], "hello");  // re-sent for the first three stray frames
  p.Send("client_log", "", {{"level", "warn"}, {"source", "ui"}, {"msg", "early"}});
  EXPECT_EQ(p.Read()["type"], "hello");
  p.Send("cursor", "", json::object());
  EXPECT_EQ(p.Read()["type"], "hello");
  p.Send("ping", "x4", json::object());
  // The fourth stray frame still gets its pong but no hello. The last log record below counts 4
  // stray frames.
  EXPECT_EQ(p.Read()["id"], "x4");  // pong, and no fourth hello
  p.Send("hello_ack", "", {{"pluginVersion", "1"}});
  EXPECT_EQ(p.Read()["type"], "ready");
  auto early = Records("plugin: early");
  ASSERT_EQ(early.size(), 1u);
  // A client_log sent before hello_ack is still logged, prefixed "plugin:", at the level the
  // plug-in gave.
  EXPECT_EQ(early[0]["level"], "WARN");
  EXPECT_EQ(early[0]["source"], "ui");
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
    // 40 frames exceed the 32 allowed before hello_ack. The session then ends without a close
    // frame, so the read gives -1.
    for (int i = 0; i < 40; ++i) p.Send("cursor", "", json::object());
    EXPECT_EQ(p.ReadUntilClosed(), -1);
  }
  {  // binary before hello_ack
    Plugin p(Port());
    ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
    p.SendBinary({1, 2, 3});
    EXPECT_EQ(p.ReadUntilClosed(), -1);
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return Records("hello_ack failed").size() == 2; }));
  auto f = Records("hello_ack failed");
  std::vector<std::string> errs;
  for (auto& r : f) errs.push_back(r.value("err", ""));
  // The two sessions fail on their own threads, so their records can arrive in either order.
  EXPECT_THAT(errs, ::testing::UnorderedElementsAre("no hello_ack after 32 frames",
                                                     "read hello_ack: expected text frame, got MessageBinary"));
  EXPECT_TRUE(state_.ConnectedTools().empty());
  EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(BusTest, SilentPluginRunsOutOfHandshakeTime) {
  Make();
  // Only this test shortens the handshake limit, since nothing the plug-in sends ends this
  // session.
  server_->timing.handshakeTimeout = 300ms;
  StartBus();
  Plugin p(Port());
  ASSERT_EQ(p.Connect(Query("sketch")).status, 101);
  EXPECT_EQ(p.ReadUntilClosed(), -1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Records("hello_ack failed").size() == 1; }));
  EXPECT_EQ(Records("hello_ack failed")[0].value("err", ""), "read hello_ack: context deadline exceeded");
  EXPECT_TRUE(state_.ConnectedTools().empty());
  EXPECT_EQ(server_->SessionCount(), 0u);
}


// ---- registry ----

TEST_F(BusTest, NewerSessionSupersedesTheOlderOne) {
  Make();
  StartBus();
  auto first = Ready("figma");
  auto second = Ready("figma");
  // The older session is told it was superseded before being closed with 4005.
  auto sup = first->ReadType("superseded");
  ASSERT_FALSE(sup.is_null());
  EXPECT_EQ(sup["payload"], json::object());
  EXPECT_EQ(first->ReadUntilClosed(), 4005);
  EXPECT_EQ(first->CloseReason(), "superseded by newer session");
  EXPECT_TRUE(Logged("superseding earlier session for tool"));
  // The older session's end leaves the newer one current, and the tool connected.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server_->SessionCount() == 1; }));
  EXPECT_EQ(state_.ConnectedTools(), std::vector<std::string>{"figma"});
  EXPECT_TRUE(server_->OpenImage("figma", "up1", "a.png", "image/png", "/tmp/a.png", "QUJD"));
  auto open = second->ReadType("open_image");
  ASSERT_FALSE(open.is_null());
  EXPECT_EQ(open["payload"].dump(),
            R"({"data":"QUJD","fileName":"a.png","mimeType":"image/png","path":"/tmp/a.png","uploadId":"up1"})");
}


// ---- heartbeat ----

TEST_F(BusTest, HeartbeatClosesSilentSessionAndSparesOnesWithoutBuild) {
  Make();
  server_->timing.heartbeatInterval = 50ms;
  server_->timing.idleLimit = 300ms;
  // A 60-second stall gap keeps real 50 ms ticks from ever counting as a stall.
  server_->timing.stallGap = 60s;
  StartBus();
  auto quiet = Ready("sketch");            // no build: no heartbeat
  auto silent = Ready("photoshop", "b1");  // heartbeat on, never answers
  EXPECT_EQ(silent->ReadType("ping")["payload"], json::object());
  // The plug-in answers none of the pings, so after the 300 ms idle limit it is closed with 1008.
  EXPECT_EQ(silent->ReadUntilClosed(), 1008);
  EXPECT_EQ(silent->CloseReason(), "heartbeat timeout");
  EXPECT_TRUE(Logged("plugin session unresponsive — closing zombie session"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !HasTool("photoshop"); }));
  // The other one got no ping at all and still answers.
  quiet->Send("ping", "q1", json::object());
  auto next = quiet->Read();
  EXPECT_EQ(next["type"], "pong");
  EXPECT_EQ(next["id"], "q1");
}

TEST_F(BusTest, HeartbeatAfterStallSparesTheSession) {
  // The fake clock starts at 1 hour and only moves when the test adds to it. Every tick before
  // that sees no time pass at all.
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
  // The gap is logged in Go-style duration text.
  EXPECT_EQ(rec["gap"], "10m0s");
  ASSERT_FALSE(p->ReadType("ping").is_null());
  p->Send("ping", "s1", json::object());
  EXPECT_EQ(p->ReadType("pong")["id"], "s1");
  EXPECT_FALSE(Logged("plugin session unresponsive — closing zombie session"));
  EXPECT_TRUE(HasTool("xd"));
}


// ---- shutdown ----

TEST_F(BusTest, ShutdownClosesEveryPluginWith4003) {
  Make();
  StartBus();
  auto a = Ready("sketch");
  auto b = Ready("figma", "b9");
  Plugin early(Port());
  ASSERT_EQ(early.Connect(Query("xd")).status, 101);
  ASSERT_FALSE(early.ReadType("hello").is_null());
  stop_.Fire();
  for (auto* p : {a.get(), b.get(), &early}) {
    // Fully registered sessions, one with heartbeat on, and a session still in its handshake all
    // get the same close code and reason.
    EXPECT_EQ(p->ReadUntilClosed(), 4003);
    EXPECT_EQ(p->CloseReason(), "helper shutting down");
  }
  thread_.join();
  EXPECT_FALSE(startErr_) << startErr_.Text();
  EXPECT_TRUE(state_.ConnectedTools().empty());
  Plugin late(Port());
  // The listener is gone after Start returns, so the TCP connect fails and Connect reports status
  // 0.
  EXPECT_EQ(late.Connect(Query("sketch")).status, 0);
}

}  // namespace
}  // namespace ovelis::pluginbus
