// The signaling server stand-in, in process and as the built program, with real WebSocket clients
// on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "signaling/jwt.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/signaling_sim.h"
#include "tools/signaling_sim_commands.h"
#include "tools/ws_client.h"

namespace ovelis::tools {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A 24-byte signing key, the length the built program demands of a key file in the refused cases
// below. Tokens signed with another key fail the keyed simulator's check.
const std::string kKey = "0123456789abcdef01234567";

// What the service would be: a WebSocket client keeping what it receives and how it ended.
class Peer {
 public:
  explicit Peer(std::chrono::milliseconds keepAlive = 0ms) {
    ws_.KeepAlive = keepAlive;
    // The callbacks run on the client's own thread while the test reads from the main thread,
    // which is why every field they write is guarded by mu_.
    ws_.OnMessage = [this](const WSClient::Message& m) {
      std::lock_guard l(mu_);
      in_.push_back(m.data);
    };
    ws_.OnClose = [this](const WSClient::CloseInfo& c) {
      std::lock_guard l(mu_);
      closed_ = true;
      closeCode_ = c.code;
      // closeErr_ stays empty when the close carried no error.
      closeErr_ = c.err ? c.err.Text() : "";
    };
  }
  // The error is empty only when the upgrade succeeded. On a refusal, Status() still gives the
  // HTTP status the server answered, which the upgrade test relies on.
  base::Error Dial(int port, const std::string& target) { return ws_.Connect("127.0.0.1", port, target, "", 20s); }
  int Status() const { return ws_.UpgradeStatus(); }
  bool Send(std::string s, bool binary = false) { return ws_.Send(std::move(s), binary); }
  std::vector<std::string> Received() const {
    std::lock_guard l(mu_);
    // Returns a copy, so callers can inspect it without holding the lock while more messages
    // arrive.
    return {in_.begin(), in_.end()};
  }
  // The received messages once `n` have come (what came when the wait gave up, otherwise).
  std::vector<std::string> WaitFor(std::size_t n) const {
    // Stops early when the connection closes, since nothing more can arrive; callers compare the
    // size of the result to notice a short count.
    testutil::WaitUntil([&] { return Received().size() >= n || Closed(); });
    return Received();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  int CloseCode() const {
    std::lock_guard l(mu_);
    return closeCode_;
  }
  std::string CloseError() const {
    std::lock_guard l(mu_);
    return closeErr_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> in_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  int closeCode_ = 0;           // guarded by mu_
  std::string closeErr_;        // guarded by mu_
  // Last, so its I/O thread has stopped before the members it calls back into go away.
  WSClient ws_;
};

// A started simulator whose log lines are kept.
struct Sim {
  explicit Sim(std::string key) {
    SignalingSimOptions o;
    o.key = std::move(key);
    // The simulator may call the log from its own threads, so lines are appended under mu.
    o.log = [this](const std::string& line) {
      std::lock_guard l(mu);
      logLines.push_back(line);
    };
    sim = std::make_unique<SignalingSim>(o);
    auto err = sim->Start();
    // The failure is non-fatal, so the Sim still exists and the test goes on to fail at its own
    // checks.
    EXPECT_FALSE(err) << err.Text();
  }
  std::size_t LogLinesStarting(const std::string& prefix) {
    std::lock_guard l(mu);
    std::size_t n = 0;
    // rfind with position 0 only matches at the start, so this counts lines that begin with
    // prefix; each bool adds 0 or 1.
    for (const auto& s : logLines) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> logLines;  // guarded by mu
  std::unique_ptr<SignalingSim> sim;  // last: stopped before what its log reaches
};

// Puts the token in the query of the upgrade path, giving "/ws?token=" followed by the JWT.
std::string tokenTarget(const std::string& token) { return "/ws?token=" + token; }

TEST(SignalingSimTest, UpgradesNeedThePathAndAGoodToken) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name, key, target;
    int status;
    std::string subject;  // recorded when accepted
  };
  // Each case gives the simulator's key (empty for the one without a key), the request target, the
  // HTTP status expected (101 upgraded, 401 refused token, 404 wrong path) and, for an accepted
  // case, the subject that must be recorded.
  const Case cases[] = {
      {"good token", kKey, tokenTarget(signaling::SignalingJWT(kKey, "10086", now)), 101, "10086"},
      {"nobody signed in", kKey, tokenTarget(signaling::SignalingJWT(kKey, "", now)), 101, "frxi-tzka-9"},
      {"other key", kKey, tokenTarget(signaling::SignalingJWT("x23456789abcdef01234567x", "10086", now)), 401, ""},
      {"expired", kKey, tokenTarget(signaling::SignalingJWT(kKey, "10086", now - 48h)), 401, ""},
      {"no token", kKey, "/ws", 401, ""},
      {"empty token", kKey, "/ws?token=", 401, ""},
      {"garbage token", kKey, "/ws?token=abc", 401, ""},
      {"other path", kKey, "/signal?token=" + signaling::SignalingJWT(kKey, "10086", now), 404, ""},
      {"path below /ws", kKey, "/ws/x?token=" + signaling::SignalingJWT(kKey, "10086", now), 404, ""},
      // Without a key every token goes, and its subject is still read.
      {"no key, good token", "", tokenTarget(signaling::SignalingJWT(kKey, "10086", now)), 101, "10086"},
      {"no key, garbage token", "", "/ws?token=abc", 101, ""},
      {"no key, no token", "", "/ws", 101, ""},
      {"no key, other path", "", "/other", 404, ""},
  };
  // Both simulators run side by side. The counters are indexed by keyed, 0 for the simulator
  // without a key and 1 for the one with it.
  Sim withKey(kKey), withoutKey("");
  std::size_t accepted[2] = {0, 0}, refused[2] = {0, 0};
  // Every peer is kept until the end, so accepted clients stay open while Clients() is checked.
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& c : cases) {
    const bool keyed = !c.key.empty();
    SignalingSim& sim = *(keyed ? withKey : withoutKey).sim;
    auto& p = peers.emplace_back(std::make_unique<Peer>());
    auto err = p->Dial(sim.Port(), c.target);
    EXPECT_EQ(p->Status(), c.status) << c.name << ": " << err.Text();
    // A missing error and a 101 status must agree in both directions.
    EXPECT_EQ(!err, c.status == 101) << c.name;
    if (c.status != 101) {
      ++refused[keyed];
      continue;
    }
    ++accepted[keyed];
    // The client is recorded once its upgrade answer is out, a moment after the peer has it.
    ASSERT_TRUE(testutil::WaitUntil([&] { return sim.Clients().size() == accepted[keyed]; })) << c.name;
    auto clients = sim.Clients();
    // Ids start at 1 and count accepted upgrades on that simulator in order, so its nth accepted
    // client has id n; refused dials take no id.
    EXPECT_EQ(clients.back().id, static_cast<int>(accepted[keyed])) << c.name;
    EXPECT_EQ(clients.back().subject, c.subject) << c.name;
    EXPECT_EQ(clients.back().target, c.target) << c.name;
    EXPECT_TRUE(clients.back().open) << c.name;
    // The tool stays empty because no peer here sends a registration.
    EXPECT_EQ(clients.back().tool, "") << c.name;
  }
  for (int keyed : {0, 1}) {
    SignalingSim& sim = *(keyed ? withKey : withoutKey).sim;
    // The refused count is awaited too, since refusals may also be counted a moment after the peer
    // gets its answer; the accepted count was already confirmed case by case.
    EXPECT_TRUE(testutil::WaitUntil([&] { return sim.Refused() == refused[keyed]; })) << sim.Refused();
    EXPECT_EQ(sim.Accepted(), accepted[keyed]);
  }
  // The log names no token.
  std::lock_guard l(withKey.mu);
  // Signed tokens start with this prefix under the JWT encoding, so any logged token would show up
  // here.
  for (const auto& line : withKey.logLines) EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;
}

TEST(SignalingSimTest, MessagesAreRecordedInOrderAndSentOnesArrive) {
  Sim s(kKey);
  auto& sim = *s.sim;
  const auto target = tokenTarget(signaling::SignalingJWT(kKey, "10086"));
  Peer figma;
  ASSERT_FALSE(figma.Dial(sim.Port(), target));
  // A full registration whose payload must come back from Messages() unchanged.
  const std::string reg =
      R"({"type":"register_plugin","payload":{"tool":"figma","toolVersion":"","localIPs":["192.168.1.5"],"port":9527,)"
      R"("artboards":[{"id":"a1","name":"Home","width":300,"height":200}],"protocolVersion":4,)"
      R"("capabilities":["oss_relay","p2p"]}})";
  // The four text messages cover a payload, no payload, text that is not JSON and an explicit null
  // payload. hasPayload tells the null payload apart from a missing one.
  const std::string sent[] = {reg, R"({"type":"pong"})", "not json", R"({"type":"usb_failed","payload":null})"};
  for (const auto& m : sent) ASSERT_TRUE(figma.Send(m));
  // A binary frame, recorded with binary set, an empty type and its bytes kept as they came.
  ASSERT_TRUE(figma.Send("\x01\x02", true));
  // Five messages: four text frames and the binary one.
  ASSERT_TRUE(testutil::WaitUntil([&] { return sim.Messages().size() == 5; })) << sim.Messages().size();
  auto got = sim.Messages();
  struct Want {
    std::string type;
    bool hasPayload;
    json payload;
    bool binary;
  };
  // Messages that are not JSON, and binary frames, are still recorded, with an empty type and no
  // payload.
  const Want want[] = {
      {"register_plugin", true, json::parse(reg)["payload"], false},
      {"pong", false, nullptr, false},
      {"", false, nullptr, false},
      {"usb_failed", true, nullptr, false},
      {"", false, nullptr, true},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].client, 1) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].hasPayload, want[i].hasPayload) << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << i;
    EXPECT_EQ(got[i].binary, want[i].binary) << i;
    // raw holds exactly the bytes sent, whatever was parsed out of them.
    EXPECT_EQ(got[i].raw, i < 4 ? sent[i] : std::string("\x01\x02")) << i;
  }
  EXPECT_EQ(sim.Clients()[0].tool, "figma");
  // An unregistered tool gives 0, which can never be a real client because ids start at 1.
  EXPECT_EQ(sim.ClientForTool("figma"), 1);
  EXPECT_EQ(sim.ClientForTool("sketch"), 0);

  // With a null payload the message is sent without a payload key, as the first expected string
  // shows.
  ASSERT_TRUE(sim.SendMessage(1, "ping", nullptr));
  ASSERT_TRUE(sim.SendMessage(1, "request_usb", json{{"peerId", "P1"}}));
  // Send passes text on without wrapping it in a message.
  ASSERT_TRUE(sim.Send(1, "as it is"));
  EXPECT_EQ(figma.WaitFor(3), (std::vector<std::string>{R"({"type":"ping"})",
                                                        R"({"type":"request_usb","payload":{"peerId":"P1"}})",
                                                        "as it is"}));
  // There is no client 7, so the send fails instead of being dropped silently.
  EXPECT_FALSE(sim.Send(7, "nobody"));
  // One log line for every message either way.
  EXPECT_EQ(s.LogLinesStarting("recv 1 "), 5u);
  // Three sends to client 1 give three log lines, matching the three messages the peer received.
  EXPECT_EQ(s.LogLinesStarting("send 1 "), 3u);

  // A newer client for the same tool is the one the tool's name stands for, while it is open.
  {
    Peer again;
    ASSERT_FALSE(again.Dial(sim.Port(), target));
    ASSERT_TRUE(again.Send(R"({"type":"register_plugin","payload":{"tool":"figma"}})"));
    // The second connection has id 2, and registering the same tool makes the tool's name stand
    // for it.
    ASSERT_TRUE(testutil::WaitUntil([&] { return sim.ClientForTool("figma") == 2; }));
  }
  // When `again` goes out of scope its connection closes, and the name falls back to client 1,
  // which is still open.
  EXPECT_TRUE(testutil::WaitUntil([&] { return sim.ClientForTool("figma") == 1; }));
  // Clients() is in id order, so the entry for id n is at index n - 1.
  EXPECT_FALSE(sim.Clients()[1].open);
}

TEST(SignalingSimTest, OversizeSilenceAndDropDoWhatTheySay) {
  Sim s(kKey);
  auto& sim = *s.sim;
  const auto target = tokenTarget(signaling::SignalingJWT(kKey, "10086"));
  Peer big, dropped;
  // Both ping after 1 s without anything received and give up after 2 s; the healthy one dials
  // first, so without pongs it would be the first to give up.
  Peer healthy(2s), silenced(2s);
  // One at a time, so that their ids follow this order.
  std::size_t n = 0;
  // Each dial waits until the simulator has recorded it before the next one starts, which fixes
  // the ids below at 1 to 4.
  for (Peer* p : {&big, &dropped, &healthy, &silenced}) {
    ASSERT_FALSE(p->Dial(sim.Port(), target));
    ++n;
    ASSERT_TRUE(testutil::WaitUntil([&] { return sim.Clients().size() == n; }));
  }
  const int bigID = 1, droppedID = 2, healthyID = 3, silencedID = 4;

  const std::string reg = R"({"type":"register_plugin","payload":{"tool":"figma"}})";
  ASSERT_TRUE(healthy.Send(reg));
  ASSERT_TRUE(silenced.Send(reg));
  // silenced registered last, so until it is silenced the tool's name stands for it.
  ASSERT_TRUE(testutil::WaitUntil([&] { return sim.ClientForTool("figma") == silencedID; }));
  // Nothing sent to it after this: its pings alone must go unanswered.
  ASSERT_TRUE(sim.Silence(silencedID));
  // A silenced client can no longer be sent to, and the tool's name falls back to the other open
  // client that registered it.
  EXPECT_FALSE(sim.Send(silencedID, R"({"type":"ping"})"));
  EXPECT_EQ(sim.ClientForTool("figma"), healthyID);

  // The oversized message must arrive whole, at exactly the size asked for, and still be valid
  // JSON.
  ASSERT_TRUE(sim.SendOversized(bigID, 300000));
  auto in = big.WaitFor(1);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].size(), 300000u);
  EXPECT_TRUE(json::accept(in[0]));

  ASSERT_TRUE(sim.Drop(droppedID));
  ASSERT_TRUE(testutil::WaitUntil([&] { return dropped.Closed(); }));
  // Code 0 means no close frame arrived: Drop cut the connection instead of closing it.
  EXPECT_EQ(dropped.CloseCode(), 0);  // no closing handshake
  // The simulator notices the drop on its own side a little later, hence the wait.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !sim.Clients()[droppedID - 1].open; }));
  EXPECT_FALSE(sim.Send(droppedID, R"({"type":"ping"})"));

  // Unanswered pings end the silenced client by its own time limit, not by the connection closing.
  ASSERT_TRUE(testutil::WaitUntil([&] { return silenced.Closed(); }));
  // The close error must name the timeout, which tells the peer's own ping limit apart from a
  // connection the simulator closed.
  EXPECT_NE(silenced.CloseError().find("timeout"), std::string::npos) << silenced.CloseError();
  // healthy dialed before silenced and has the same limit, so its still being open shows its pings
  // were answered.
  EXPECT_FALSE(healthy.Closed());
  ASSERT_TRUE(healthy.Send(R"({"type":"pong"})"));
  // Three messages in all: the two registrations and this pong.
  ASSERT_TRUE(testutil::WaitUntil([&] { return sim.Messages().size() == 3; }));
  auto got = sim.Messages();
  EXPECT_EQ(got.back().client, healthyID);
  EXPECT_EQ(got.back().type, "pong");
  auto c = sim.Clients()[silencedID - 1];
  EXPECT_TRUE(c.silenced);
  // Dropping it ends the connection the simulator still holds open for the silenced client.
  ASSERT_TRUE(sim.Drop(silencedID));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !sim.Clients()[silencedID - 1].open; }));
}

TEST(SignalingSimTest, CommandLines) {
  struct Case {
    std::string line;
    SimCommand::Kind kind;
    std::string client, text;  // text: the message, or for a bad line part of the error
  };
  using K = SimCommand::Kind;
  // Each good line must parse to the expected kind, target (an id, a tool name or "all") and, for
  // messages, the exact JSON to send. Extra spaces between message words collapse to one, a
  // missing relay_stop reason becomes an empty string, and reverse without a device name or
  // platform gets the defaults shown.
  const Case good[] = {
      {"", K::none, "", ""},
      {"   # a comment", K::none, "", ""},
      {"clients", K::clients, "", ""},
      {"help", K::help, "", ""},
      {"quit", K::quit, "", ""},
      {"send 2 {\"type\":\"odd\", \"payload\": 1}  ", K::message, "2", R"({"type":"odd", "payload": 1})"},
      {"ping figma", K::message, "figma", R"({"type":"ping"})"},
      {"collect_logs all", K::message, "all", R"({"type":"collect_logs"})"},
      {"server_restart 1", K::message, "1", R"({"type":"server_restart"})"},
      {"relay_need_keyframe 1", K::message, "1", R"({"type":"relay_need_keyframe"})"},
      {"error 1 E42 slow  down please", K::message, "1",
       R"({"type":"error","payload":{"code":"E42","message":"slow down please"}})"},
      {"peer_list 1 [{\"peerId\":\"P1\",\"listenPort\":9527}]", K::message, "1",
       R"({"type":"peer_list","payload":{"apps":[{"peerId":"P1","listenPort":9527}]}})"},
      {"request_usb figma P1", K::message, "figma", R"({"type":"request_usb","payload":{"peerId":"P1"}})"},
      {"reverse 1 P2 sketch 127.0.0.2,10.0.0.3 9527 N1", K::message, "1",
       R"({"type":"request_reverse_connect","payload":{"peerId":"P2","tool":"sketch","localIPs":["127.0.0.2","10.0.0.3"],)"
       R"("listenPort":9527,"connectNonce":"N1","deviceName":"Sim Phone","platform":"android"}})"},
      {"reverse 1 P2 sketch 127.0.0.2 9527 N1 \"Ann's \\\"Pad\\\"\" ios", K::message, "1",
       R"({"type":"request_reverse_connect","payload":{"peerId":"P2","tool":"sketch","localIPs":["127.0.0.2"],)"
       R"("listenPort":9527,"connectNonce":"N1","deviceName":"Ann's \"Pad\"","platform":"ios"}})"},
      {"p2p 1 P3 N2 127.0.0.1:4000,127.0.0.1:4001 Pixel", K::message, "1",
       R"({"type":"p2p_request","payload":{"peerId":"P3","candidates":["127.0.0.1:4000","127.0.0.1:4001"],)"
       R"("nonce":"N2","deviceName":"Pixel"}})"},
      {"relay_start 1 R1 P4 1170", K::message, "1",
       R"({"type":"relay_start","payload":{"relaySessionId":"R1","peerId":"P4","appScreenWidth":1170}})"},
      {"relay_grant 1 R1 0 [{\"seq\":1,\"key\":\"k1\",\"putUrl\":\"http://127.0.0.1:9/k1\"}]", K::message, "1",
       R"({"type":"relay_grant","payload":{"relaySessionId":"R1","grants":[{"seq":1,"key":"k1","putUrl":"http://127.0.0.1:9/k1"}],)"
       R"("expiresInSec":0}})"},
      {"relay_stop 1 R1 app left", K::message, "1",
       R"({"type":"relay_stop","payload":{"relaySessionId":"R1","reason":"app left"}})"},
      {"relay_stop 1 R1", K::message, "1", R"({"type":"relay_stop","payload":{"relaySessionId":"R1","reason":""}})"},
      {"relay_ack 1 17", K::message, "1", R"({"type":"relay_ack","payload":{"seq":17}})"},
      {"oversize 1 300000", K::oversize, "1", ""},
      {"silence figma", K::silence, "figma", ""},
      {"drop all", K::drop, "all", ""},
      {"wait 1.5", K::wait, "", ""},
      {"wait_client figma", K::waitClient, "figma", ""},
  };
  for (const auto& c : good) {
    auto r = ParseSimCommand(c.line);
    ASSERT_FALSE(r.err) << c.line << ": " << r.err.Text();
    EXPECT_EQ(r.value.kind, c.kind) << c.line;
    EXPECT_EQ(r.value.client, c.client) << c.line;
    EXPECT_EQ(r.value.text, c.text) << c.line;
  }
  // The numeric arguments are checked on their own fields. wait_client without SECONDS defaults to
  // 30.
  EXPECT_EQ(ParseSimCommand("oversize 1 300000").value.bytes, 300000u);
  EXPECT_EQ(ParseSimCommand("wait 1.5").value.seconds, 1.5);
  EXPECT_EQ(ParseSimCommand("wait_client figma").value.seconds, 30);
  EXPECT_EQ(ParseSimCommand("wait_client figma 2").value.seconds, 2);

  // Each bad line must fail with an error containing the given fragment; matching a fragment
  // leaves the rest of the wording free. The cases cover wrong argument counts, bad JSON, a port
  // above 65535, empty list items, negative or non-numeric numbers, a wait outside 0 to 600 or
  // NaN, and an open quote.
  const std::pair<std::string, std::string> bad[] = {
      {"frobnicate 1", "unknown command \"frobnicate\""},
      {"ping", "usage: ping CLIENT"},
      {"ping 1 2", "usage: ping CLIENT"},
      {"send 1", "usage: send CLIENT JSON"},
      {"send 1 {nope", "JSON is not JSON"},
      {"peer_list 1 {\"apps\":[]}", "APPS_JSON must be a JSON array"},
      {"reverse 1 P2 sketch 127.0.0.2 70000 N1", "PORT must be a whole number from 1 to 65535"},
      {"reverse 1 P2 sketch 127.0.0.2 port N1", "PORT must be"},
      {"reverse 1 P2 sketch 127.0.0.2,,10.0.0.1 9527 N1", "IP list has an empty item"},
      {"reverse 1 P2 sketch", "usage: reverse CLIENT PEER TOOL"},
      {"p2p 1 P3 N2 ,", "candidate list has an empty item"},
      {"relay_start 1 R1 P4 -5", "WIDTH must be"},
      {"relay_grant 1 R1 soon []", "EXPIRES_SEC must be"},
      {"relay_grant 1 R1 0 {}", "GRANTS_JSON must be a JSON array"},
      {"relay_ack 1 1.5", "SEQ must be"},
      {"oversize 1 0", "BYTES must be"},
      {"oversize 1 many", "BYTES must be"},
      {"wait -1", "SECONDS must be"},
      {"wait 601", "SECONDS must be"},
      {"wait nan", "SECONDS must be"},
      {"wait_client figma soon", "SECONDS must be"},
      {"error 1 E42", "usage: error CLIENT CODE MESSAGE"},
      {"request_usb 1 \"P1", "unterminated quote"},
      {"clients now", "usage: clients"},
  };
  for (const auto& [line, want] : bad) {
    auto r = ParseSimCommand(line);
    ASSERT_TRUE(r.err) << line;
    EXPECT_NE(r.err.Text().find(want), std::string::npos) << line << ": " << r.err.Text();
  }
}

// The built program: a script that waits for a tool and sends it requests, what it prints, and
// the command lines it refuses.
TEST(SignalingSimTest, TheProgramRunsItsScript) {
  testutil::TempDir dir;
  // The key file ends in a newline, and the run below still succeeds with it.
  testutil::WriteFile(dir.Join("key"), kKey + "\n");
  testutil::WriteFile(dir.Join("script"),
                      "# wait for the tool, then ask it for two links\n"
                      "wait_client figma 20\n"
                      "request_usb figma P1\n"
                      "reverse figma P2 figma 127.0.0.2 9527 N1 \"Ann's phone\" ios\n");
  // Listening on port 0 lets the system pick a free port, which the program prints on the first
  // line of its stdout.
  testutil::Process proc({testutil::BinDir() + "/ovelis-signaling-sim", "-listen", "127.0.0.1:0", "-key-file",
                          dir.Join("key"), "-script", dir.Join("script")},
                         {}, dir.Path());
  // Waits for a complete first line so the pattern never sees half of one.
  ASSERT_TRUE(testutil::WaitUntil([&] { return proc.Stdout().find('\n') != std::string::npos; })) << proc.Stderr();
  std::smatch m;
  std::string out = proc.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("^listening on 127\\.0\\.0\\.1:([0-9]+)\n"))) << out;
  int port = std::stoi(m[1]);

  Peer bad;
  // A bad token is refused while the script is still waiting for its tool.
  EXPECT_TRUE(bad.Dial(port, "/ws?token=abc"));
  EXPECT_EQ(bad.Status(), 401);
  Peer figma;
  ASSERT_FALSE(figma.Dial(port, tokenTarget(signaling::SignalingJWT(kKey, "10086"))));
  ASSERT_TRUE(figma.Send(R"({"type":"register_plugin","payload":{"tool":"figma"}})"));
  // The script's two requests arrive in script order once the tool has registered. The quoted
  // device name arrives without its quotes.
  EXPECT_EQ(figma.WaitFor(2),
            (std::vector<std::string>{
                R"({"type":"request_usb","payload":{"peerId":"P1"}})",
                R"({"type":"request_reverse_connect","payload":{"peerId":"P2","tool":"figma","localIPs":["127.0.0.2"],)"
                R"("listenPort":9527,"connectNonce":"N1","deviceName":"Ann's phone","platform":"ios"}})"}));
  // The program prints each client and each message it receives as one line of JSON.
  const std::string client = R"({"client":1,"subject":"10086","tool":"","open":true,"silenced":false,"path":"/ws"})";
  const std::string message =
      R"({"client":1,"tool":"figma","message":{"type":"register_plugin","payload":{"tool":"figma"}}})";
  ASSERT_TRUE(testutil::WaitUntil([&] { return proc.Stdout().find(message) != std::string::npos; })) << proc.Stdout();
  // The trailing newline makes the match cover the whole line, so a line with more fields after
  // these would not count.
  EXPECT_NE(proc.Stdout().find(client + "\n"), std::string::npos) << proc.Stdout();
  proc.Signal(SIGTERM);
  // SIGTERM is a normal stop and must give exit status 0.
  EXPECT_EQ(proc.Wait(), 0);
  // The key's text must not appear on stderr.
  EXPECT_EQ(proc.Stderr().find(kKey), std::string::npos);

  testutil::WriteFile(dir.Join("short"), "secret-but-short");
  // The second script line lacks its client, so the error must name the file and that line.
  testutil::WriteFile(dir.Join("bad-script"), "clients\nping\nwait forever\n");
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"-key-file", dir.Join("short")}, "must be 24 bytes"},
      {{"-key-file", dir.Join("none")}, "-key-file"},
      {{"-script", dir.Join("bad-script")}, "bad-script:2: usage: ping CLIENT"},
      {{"-listen", "localhost"}, "bad listen address"},
      {{"-port", "1"}, "unknown option -port"},
      {{"extra"}, "unexpected argument"},
  };
  for (const auto& [args, want] : refused) {
    std::vector<std::string> argv{testutil::BinDir() + "/ovelis-signaling-sim", "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::Process p(argv, {}, dir.Path());
    // Refused options and scripts must end with status 2 before any output on stdout.
    EXPECT_EQ(p.Wait(), 2) << args[0];
    EXPECT_NE(p.Stderr().find(want), std::string::npos) << args[0] << ": " << p.Stderr();
    // The short key file's text must not be echoed in the error.
    EXPECT_EQ(p.Stderr().find("secret"), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "") << args[0];
  }
}

}  // namespace
}  // namespace ovelis::tools
