// The signaling client and manager against the signaling simulator on loopback, with waits the
// test lets pass (fake_sleep.h).
#include "tests/signaling/fixture.h"

namespace ovelis::signaling {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ms = std::chrono::milliseconds;
using testing::Board;
using testing::FakeSleep;
using testing::kKey;
using testing::SignalingFixture;

// Two tools register: the control client and the figma client. Clearing `nat` and holding
// `natReady` false makes each client block in its probe. The P2P handler is set, and the test
// expects only the figma registration to add "p2p" to its capabilities.
TEST(SignalingRegistration, ControlAndToolClientsSayWhoTheyAreAndLearnTheNATVerdictLater) {
  SignalingFixture f;
  f.p2p = [](base::Stop, P2PRequest) -> asio::awaitable<base::Result<P2PAnswer>> { co_return base::Error::New("none"); };
  f.state.RegisterTool("figma");
  f.state.SetArtboards("figma", {Board("a1", "Home", 390, 844), Board("a2", "Menu", 390, 700)}, "a1");
  // An empty cached verdict makes each client call ensureNAT, and ensureNAT waits on natCV until
  // the test sets natReady.
  f.nat = "";
  f.natReady = false;
  f.StartManager();
  int control = f.Registered("_control");
  int figma = f.Registered("figma");
  ASSERT_TRUE(control && figma);

  auto first = f.Got("register_plugin", control).at(0).payload;
  // localIPs keep the Advertised order from Opts, not the Candidates order. Port 9999 is the one
  // StartManager passes. The control client always sends an empty artboard list.
  EXPECT_EQ(first, json::parse(R"({"tool":"_control","toolVersion":"","localIPs":["192.168.1.20","10.0.0.5"],
      "port":9999,"artboards":[],"protocolVersion":4,"capabilities":["oss_relay"]})"));
  auto tool = f.Got("register_plugin", figma).at(0).payload;
  // The selected artboard "a1" does not change the list order; both boards go out with their sizes
  // as given to SetArtboards.
  EXPECT_EQ(tool["artboards"], json::parse(R"([{"id":"a1","name":"Home","width":390,"height":844},
      {"id":"a2","name":"Menu","width":390,"height":700}])"));
  EXPECT_EQ(tool["capabilities"], json::parse(R"(["oss_relay","p2p"])"));
  // The simulator numbers clients from 1, so client id n is entry n-1. The subject comes from the
  // token that Cfg signs for "user-1".
  EXPECT_EQ(f.sim->Clients().at(control - 1).subject, "user-1");

  // Without a verdict at first, each client probes, and registers again once the probe has one.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard l(f.mu);
    // Two probes are running, one per client, and both are held before any verdict exists.
    return f.probing == 2;
  }));
  {
    std::lock_guard l(f.mu);
    f.natReady = true;
    f.natCV.notify_all();
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Got("register_plugin", figma).size() >= 2; }));
  // The second registration carries `probed` ("cone"), which ensureNAT copies into `nat` once
  // natReady is true.
  EXPECT_EQ(f.Got("register_plugin", figma).at(1).payload["nat"], "cone");
  // The token travels in the query and nowhere in the log.
  for (const auto& line : f.log->Lines()) EXPECT_EQ(line.find("token="), std::string::npos) << line;
}

// The manager keeps one client per registered tool, plus "_control". Each of these clients is
// rebuilt when RefreshAuth sees a new token subject.
TEST(SignalingManager, ClientsFollowTheConnectedToolsAndTheAccount) {
  SignalingFixture f;
  auto& m = f.StartManager();
  int control = f.Registered("_control");
  EXPECT_EQ(m.Tools(), std::vector<std::string>{"_control"});

  f.state.RegisterTool("sketch");
  int sketch = f.Registered("sketch");
  f.state.RegisterTool("xd");
  f.Registered("xd");
  EXPECT_EQ(m.Tools(), (std::vector<std::string>{"_control", "sketch", "xd"}));

  // A new artboard list re-registers only the selected tool.
  f.state.SelectTool("sketch");
  // Messages recorded from this point on are checked, so that only traffic caused by the artboard
  // change is counted.
  auto before = f.sim->Messages().size();
  f.state.SetArtboards("sketch", {Board("b1", "Board", 100, 100)}, "b1");
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Got("register_plugin", sketch).size() >= 2; }));
  // Every message after the change must come from the sketch client; the control and xd clients
  // send nothing.
  for (std::size_t i = before; i < f.sim->Messages().size(); ++i) EXPECT_EQ(f.sim->Messages()[i].client, sketch);

  f.state.UnregisterTool("sketch");
  // Unregistering closes that tool's connection while the others stay open; the control connection
  // is checked right after.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.sim->Clients().at(sketch - 1).open; }));
  EXPECT_EQ(m.Tools(), (std::vector<std::string>{"_control", "xd"}));
  EXPECT_TRUE(f.sim->Clients().at(control - 1).open);

  // A sign-in change replaces every client with one presenting the new subject.
  {
    std::lock_guard l(f.mu);
    // The token function reads `subject` under `mu` on each call, so this change shows up at the
    // next token fetch.
    f.subject = "user-2";
  }
  m.RefreshAuth();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    int n = 0;
    // Only open connections with a tool name and the new subject are counted: "_control" plus "xd"
    // makes 2.
    for (auto& c : f.sim->Clients()) n += c.open && c.subject == "user-2" && !c.tool.empty();
    return n == 2;
  }));
  for (auto& c : f.sim->Clients()) {
    // Every connection that presented the old subject must close, not just lose its tool.
    if (c.subject != "user-1") continue;
    EXPECT_TRUE(testutil::WaitUntil([&] { return !f.sim->Clients().at(c.id - 1).open; }));
  }
}

// Ten sessions each end in a different way, one after another. The expected wait doubles each time
// and never starts over after a session that did register.
TEST(SignalingConnection, BackoffGrowsAcrossSessionsAndIsNeverReset) {
  SignalingFixture f;
  f.StartClient("_control");
  std::vector<ms> waits;
  for (int session = 1; session <= 10; ++session) {
    // Each reconnect is a new simulator client with the next id, so session n is client n.
    int id = session;
    ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Got("register_plugin", id).empty(); })) << session;
    // Every way a session ends counts the same: a drop, a restart, an oversized message.
    if (session % 3 == 0) {
      f.sim->SendMessage(id, "server_restart", nullptr);
    } else if (session % 3 == 1) {
      f.sim->Drop(id);
    } else {
      f.sim->SendOversized(id, 262145);
    }
    // next is min(1000 << (n-1), 300000) ms. Session 1 gives 1 s and session 9 gives 256 s.
    // Session 10 would give 512 s but is capped at 300 s.
    ms next = std::min(ms(1000 << (session - 1)), ms(300000));
    // The client must be parked on exactly that back-off before the test lets it pass.
    ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(next) == 1; })) << session;
    waits.push_back(next);
    f.sleep.Pass(next);
  }
  auto asked = f.sleep.Asked();
  std::vector<ms> backoffs;
  // The 25 s waits are the keep-alive ping intervals, so they are dropped to leave only the
  // back-offs.
  for (auto d : asked)
    if (d != 25s) backoffs.push_back(d);
  EXPECT_EQ(backoffs, (std::vector<ms>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s}));
  auto ended = f.Records("signaling session ended");
  ASSERT_GE(ended.size(), 3u);
  // Entry 2 is session 3 (3 % 3 == 0), which was ended by server_restart. Entry 1 is session 2,
  // whose oversized message ended it with a read error.
  EXPECT_EQ(ended.at(2)["err"], "server restarting; will reconnect");
  EXPECT_NE(ended.at(1)["err"].get<std::string>().find("read"), std::string::npos);
}

// A client without a token waits 30 s and asks again, without opening any connection.
TEST(SignalingConnection, NoTokenMeansNoDialUntilThereIsOne) {
  SignalingFixture f;
  f.signedIn = false;
  f.StartClient("_control");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(30s) == 1; }));
    // Accepted plus Refused being zero means no connection attempt reached the simulator.
    EXPECT_EQ(f.sim->Accepted() + f.sim->Refused(), 0u);
    f.sleep.Pass(30s);
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(30s) == 1; }));
  {
    std::lock_guard l(f.mu);
    // The flag is set while the client sits in its fourth 30 s wait, so the dial happens only once
    // that wait passes.
    f.signedIn = true;
  }
  f.sleep.Pass(30s);
  EXPECT_NE(f.Registered("_control"), 0);
  // One pause record is expected for each of the three waits that passed without a token.
  EXPECT_GE(f.Records("signaling paused; no auth token").size(), 3u);
  // The pause left the back-off where it was.
  for (auto d : f.sleep.Asked()) {
    if (d != 25s) {  // 25 s: the connection's keep-alive
      EXPECT_EQ(d, 30s);
    }
  }
}

// The server's ping and pong are handled here, and the client's own keep-alive ping is tested too.
// A ping that gets no pong costs a reconnect.
TEST(SignalingConnection, PingsAreAnsweredAndAMissingPongReconnects) {
  SignalingFixture f;
  f.StartClient("_control");
  int id = f.Registered("_control");
  // The server's ping gets exactly {"type":"pong"}; its pong gets nothing.
  f.sim->SendMessage(id, "pong", nullptr);
  f.sim->SendMessage(id, "ping", nullptr);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Got("pong", id).empty(); }));
  // The reply must match the raw text exactly, with no payload field.
  EXPECT_EQ(f.Got("pong", id).at(0).raw, R"({"type":"pong"})");

  // Our ping: answered, so the next one is scheduled.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(25s) == 1; }));
  f.sleep.Pass(25s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(25s) == 1; }));
  // An answered ping keeps the same connection: there is still only one accepted connection.
  EXPECT_EQ(f.sim->Accepted(), 1u);

  // A server that stops reading sends no pong: the connection is given up and dialled again.
  f.sim->Silence(id);
  f.sleep.Pass(25s);
  // After the silenced ping, the test expects a 10 s wait for the pong.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(10s) == 1; }))
      << "accepted " << f.sim->Accepted() << ", ping failures " << f.Records("signaling ping failed").size()
      << ", waits pending 25 s " << f.sleep.Pending(25s);
  f.sleep.Pass(10s);
  // With the pong missed, the connection ends and the first back-off wait of 1 s follows.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(1s) == 1; }));
  EXPECT_EQ(f.Records("signaling ping failed").size(), 1u);
  f.sleep.Pass(1s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sim->Accepted() == 2; }));
}

TEST(SignalingMessages, MalformedAndUnknownMessagesAreSkipped) {
  SignalingFixture f;
  f.StartClient("_control");
  int id = f.Registered("_control");
  // Each case pairs a message text with whether reading it should log a WARN. Bad JSON, a
  // non-object, a malformed error payload and a peer_list with the wrong shape all warn. Unknown
  // types, including ones that only start with a known name, are skipped without a warning.
  struct Case {
    std::string text;
    bool warned;
  } cases[] = {
      {"not json", true},
      {R"(["a"])", true},
      {R"({"type":"error","payload":"x"})", true},
      {R"({"type":"error","payload":{"code":7}})", true},
      {R"({"type":"peer_list","payload":{"apps":{}}})", true},
      {R"({"type":"nope"})", false},
      {R"({"type":"abc"})", false},
      {R"({"type":"request_reverse_connectX"})", false},
      {R"({"type":"relay_need_keyframe_now"})", false},
  };
  for (const auto& c : cases) {
    auto warns = f.log->Records().size();
    f.sim->Send(id, c.text);
    // A ping behind it: once its pong is back, the case has been read.
    auto pongs = f.Got("pong", id).size();
    f.sim->SendMessage(id, "ping", nullptr);
    ASSERT_TRUE(testutil::WaitUntil([&] { return f.Got("pong", id).size() == pongs + 1; }));
    auto records = f.log->Records();
    bool warned = false;
    // Only records written since this case was sent are checked, starting at the count taken
    // before it.
    for (auto i = warns; i < records.size(); ++i) warned |= records[i]["level"] == "WARN";
    EXPECT_EQ(warned, c.warned) << c.text;
  }
  // Keys match without regard to case; the error is logged with its fields.
  f.sim->Send(id, R"({"TYPE":"error","Payload":{"CODE":"E1","message":"bad"}})");
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Records("signaling error").empty(); }));
  EXPECT_EQ(f.Records("signaling error").at(0)["code"], "E1");
  // No case closed the connection.
  EXPECT_EQ(f.sim->Accepted(), 1u);
}

// The test sends 30 errors and 5 malformed messages, 35 warnings in all. Only the first 10 are
// logged and the other 25 are counted. The count is reported before the first warning of the next
// minute.
TEST(SignalingMessages, AServerThatFloodsWarningsGetsAFewLinesAndACount) {
  SignalingFixture f;
  f.StartClient("_control");
  int id = f.Registered("_control");
  auto roundTrip = [&] {
    auto pongs = f.Got("pong", id).size();
    f.sim->SendMessage(id, "ping", nullptr);
    return testutil::WaitUntil([&] { return f.Got("pong", id).size() == pongs + 1; });
  };
  for (int i = 0; i < 30; ++i) f.sim->SendMessage(id, "error", {{"code", "E" + std::to_string(i)}});
  for (int i = 0; i < 5; ++i) f.sim->Send(id, "{");
  ASSERT_TRUE(roundTrip());
  // The 30 error warnings came first, so all 10 logged lines are errors.
  EXPECT_EQ(f.Records("signaling error").size(), 10u);
  // The malformed messages arrived after the 10 logged lines, so all five were only counted.
  EXPECT_TRUE(f.Records("malformed signaling message").empty());
  // A minute later the count comes first, then the next warning.
  f.clock.store(f.clock.load() + 60s);
  f.sim->Send(id, "{");
  ASSERT_TRUE(roundTrip());
  ASSERT_EQ(f.Records("signaling warnings suppressed").size(), 1u);
  // 35 warnings minus the 10 logged leaves 25.
  EXPECT_EQ(f.Records("signaling warnings suppressed")[0]["count"], 25);
  EXPECT_EQ(f.Records("malformed signaling message").size(), 1u);
}

// The USB handler fails every request. Its failure is sent back as usb_failed, addressed with the
// requesting peer id.
TEST(SignalingRequests, USBRequestsReportFailuresToTheAppThatAsked) {
  SignalingFixture f;
  f.usb = [](base::Stop, USBRequest r) -> asio::awaitable<void> {
    r.Fail(USBFailure{"no_devices", "Connect your phone", "none attached"});
    co_return;
  };
  f.StartClient("_control");
  int id = f.Registered("_control");
  f.sim->SendMessage(id, "request_usb", {{"peerId", "app-7"}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Got("usb_failed", id).empty(); }));
  EXPECT_EQ(f.Got("usb_failed", id).at(0).payload,
            json::parse(R"({"peerId":"app-7","code":"no_devices","message":"Connect your phone","detail":"none attached"})"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Records("usb failure reported to app").empty(); }));

  // Without a peer id the failure has nowhere to go.
  f.sim->SendMessage(id, "request_usb", {{"peerId", 5}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Records("usb failure not reported: request carried no peer id").empty(); }));
  // The first failure stays the only usb_failed message.
  EXPECT_EQ(f.Got("usb_failed", id).size(), 1u);
}

// A reverse connect request is passed to the handler only if it meets every condition. It must
// name a peer from the last peer_list and share at least one address with it. Its port must be
// non-zero and its nonce non-empty.
TEST(SignalingRequests, ReverseConnectGoesOnlyToAddressesTheAppAnnounced) {
  SignalingFixture f;
  std::mutex mu;
  std::vector<ReverseRequest> got;
  f.reverse = [&](base::Stop, ReverseRequest r) -> asio::awaitable<void> {
    std::lock_guard l(mu);
    got.push_back(r);
    co_return;
  };
  f.StartClient("figma");
  int id = f.Registered("figma");
  f.sim->SendMessage(id, "peer_list", json::parse(R"({"apps":[
      {"peerId":"p1","deviceName":"Pixel","platform":"android","localIPs":["192.168.1.7","10.0.0.3"],"listenPort":9527,"connectNonce":"n1"},
      {"peerId":"p2","deviceName":"Tab","platform":"android","localIPs":[],"listenPort":9527,"connectNonce":""}]})"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Records("peer_list received").empty(); }));
  // NonceForIP maps each address a peer announced to that peer's connectNonce. An address no peer
  // announced gives an empty string.
  EXPECT_EQ(f.client->NonceForIP("10.0.0.3"), "n1");
  EXPECT_EQ(f.client->NonceForIP("10.0.0.4"), "");

  struct Case {
    std::string peer;
    json ips;
    int port;
    std::string nonce;
    std::vector<std::string> passed;  // empty: refused
    // The cases cover, in order: one shared address among two; no shared address; port 0; an empty
    // nonce; p2, which announced no addresses; and a peer that was never listed.
    bool known;
  } cases[] = {
      {"p1", {"192.168.1.7", "172.16.0.9"}, 40000, "n1", {"192.168.1.7"}, true},
      {"p1", {"172.16.0.9"}, 40000, "n1", {}, true},
      {"p1", {"192.168.1.7"}, 0, "n1", {}, true},
      {"p1", {"192.168.1.7"}, 40000, "", {}, true},
      {"p2", {"192.168.1.7"}, 40000, "n2", {}, true},
      {"stranger", {"192.168.1.7", "172.16.0.9"}, 40000, "n3", {}, false},
  };
  std::size_t passed = 0;
  for (const auto& c : cases) {
    auto refusals = f.Records("ignoring request_reverse_connect with no usable endpoint").size();
    f.sim->SendMessage(id, "request_reverse_connect",
                       {{"peerId", c.peer}, {"tool", "figma"}, {"localIPs", c.ips}, {"listenPort", c.port},
                        {"connectNonce", c.nonce}, {"deviceName", "Pixel"}, {"platform", "android"}});
    if (c.passed.empty()) {
      ASSERT_TRUE(testutil::WaitUntil([&] {
        return f.Records("ignoring request_reverse_connect with no usable endpoint").size() == refusals + 1;
      })) << c.peer;
      // A refusal records whether the peer was in the peer_list; only the stranger case is
      // unknown.
      EXPECT_EQ(f.Records("ignoring request_reverse_connect with no usable endpoint").back()["knownPeer"], c.known);
    } else {
      ++passed;
      ASSERT_TRUE(testutil::WaitUntil([&] {
        std::lock_guard l(mu);
        return got.size() == passed;
      }));
      std::lock_guard l(mu);
      EXPECT_EQ(got.back().IPs, c.passed);
      EXPECT_EQ(got.back().Port, c.port);
      EXPECT_EQ(got.back().Nonce, c.nonce);
      EXPECT_EQ(got.back().DeviceName, "Pixel");
    }
  }
  std::lock_guard l(mu);
  // Of all the cases, only the first reached the handler.
  EXPECT_EQ(got.size(), 1u);
}

// Three requests are sent. One has no nonce, one fails in the handler, and one gets an answer.
// Only the last one sends a p2p_answer.
TEST(SignalingRequests, P2PAnswersEchoTheRequestAndFailuresSendNothing) {
  SignalingFixture f;
  f.p2p = [](base::Stop, P2PRequest r) -> asio::awaitable<base::Result<P2PAnswer>> {
    // A device named "broken" makes the handler fail, which must not send an answer.
    if (r.DeviceName == "broken") co_return base::Error::New("no route");
    co_return P2PAnswer{{"203.0.113.5:4000"}, "AB:CD"};
  };
  f.StartClient("figma");
  int id = f.Registered("figma");
  f.sim->SendMessage(id, "p2p_request", {{"peerId", "app-1"}, {"candidates", {"198.51.100.2:5000"}}, {"deviceName", "iPad"}});
  f.sim->SendMessage(id, "p2p_request", {{"peerId", "app-1"}, {"nonce", "n9"}, {"deviceName", "broken"}});
  f.sim->SendMessage(id, "p2p_request", {{"peerId", "app-1"}, {"candidates", {"198.51.100.2:5000"}}, {"nonce", "n7"}, {"deviceName", "iPad"}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Got("p2p_answer", id).empty(); }));
  // The failed request and the answer are awaited separately, since their order is not fixed.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !f.Records("p2p setup failed").empty(); }));
  EXPECT_EQ(f.Got("p2p_answer", id).at(0).payload,
            json::parse(R"({"peerId":"app-1","candidates":["203.0.113.5:4000"],"fingerprint":"AB:CD","nonce":"n7"})"));
  EXPECT_EQ(f.Records("p2p_request received").size(), 2u);  // the one without a nonce is not even logged
  EXPECT_EQ(f.Got("p2p_answer", id).size(), 1u);
}

// 200 USB requests arrive while each running handler blocks. Only 4 may start and the rest are
// dropped. Once the handlers finish, a new request starts again.
TEST(SignalingRequests, AFloodOfRequestsRunsAtMostTheCapAndRecovers) {
  SignalingFixture f;
  std::atomic<int> started{0};
  base::Stop release = f.rt.NewStop();
  f.usb = [&](base::Stop stop, USBRequest) -> asio::awaitable<void> {
    ++started;
    // The handler ignores its own stop and holds its slot until the test fires `release`.
    co_await base::WaitStop(release);
    (void)stop;
  };
  f.StartClient("_control");
  int id = f.Registered("_control");
  for (int i = 0; i < 200; ++i) f.sim->SendMessage(id, "request_usb", {{"peerId", "p" + std::to_string(i)}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Records("request_usb received from paired app").size() == 200; }));
  // All 200 are received, but only 4 handlers start.
  EXPECT_EQ(started.load(), 4);
  // Even with 196 requests dropped, the test expects a single drop record.
  EXPECT_EQ(f.Records("signaling request dropped: too many in progress").size(), 1u);
  // Releasing ends all four handlers, which frees their slots for the late request.
  release.Fire();
  f.sim->SendMessage(id, "request_usb", {{"peerId", "late"}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return started.load() == 5; }));
}

// Log collection is rate-limited by the injected clock. At t=0 the first request uploads and the
// second is dropped. At t=9s another is dropped. At t=11s the request uploads, which gives 2
// uploads and 2 drops.
TEST(SignalingManager, LogCollectionRunsAtMostOnceInTenSeconds) {
  SignalingFixture f;
  std::atomic<int> uploads{0};
  f.collect = [&](base::Stop) -> asio::awaitable<void> {
    ++uploads;
    co_return;
  };
  f.state.RegisterTool("figma");
  f.StartManager();
  int control = f.Registered("_control");
  int figma = f.Registered("figma");
  f.sim->SendMessage(control, "collect_logs", nullptr);
  f.sim->SendMessage(figma, "collect_logs", nullptr);
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Records("collect_logs received from server; uploading helper logs").size() == 2; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return uploads.load() >= 1; }));
  // 9 s after the first upload is still inside the 10 s window, so this request is dropped.
  f.clock.store(f.clock.load() + 9s);
  f.sim->SendMessage(figma, "collect_logs", nullptr);
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Records("collect_logs received from server; uploading helper logs").size() == 3; }));
  // The clock is now 11 s after the first upload, past the window, so the next request uploads.
  f.clock.store(f.clock.load() + 2s);
  f.sim->SendMessage(control, "collect_logs", nullptr);
  ASSERT_TRUE(testutil::WaitUntil([&] { return uploads.load() == 2; }));
  EXPECT_EQ(f.Records("collect_logs dropped: an upload ran moments ago").size(), 2u);
}

}  // namespace
}  // namespace ovelis::signaling
