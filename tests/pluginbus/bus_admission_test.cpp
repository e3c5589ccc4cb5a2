// Who gets in and on which port, and the limits that keep a hostile peer from hurting the others.
#include "bus_fixture.h"

#include <boost/asio/write.hpp>

#include "platform/errors.h"
#include "platform/sockets.h"

namespace ovelis::pluginbus {
namespace {

using namespace bustest;

// ---- admission ----

TEST_F(BusTest, AdmissionFollowsToolAndToken) {
  Make();
  StartBus();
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
    Plugin p(Port());
    auto a = p.Connect(c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status != 101) {
      EXPECT_THAT(a.body, HasSubstr(c.body)) << c.query;
      continue;
    }
    EXPECT_EQ(a.subprotocol, "ovelis-plugin.v1");
    EXPECT_EQ(p.ReadType("hello").value("type", ""), "hello") << c.query;
  }
  // What was logged for the refused, the sandboxed and the mismatched.
  auto refused = Records("rejecting unauthenticated connection");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["tool"], "sketch");
  EXPECT_THAT(refused[0].value("remote", ""), HasSubstr("127.0.0.1:"));
  EXPECT_EQ(Records("sandboxed plugin connected without token").size(), 3u);
  auto mism = Records("protocol version mismatch");
  ASSERT_EQ(mism.size(), 2u);
  EXPECT_EQ(mism[0]["got"], "2.0");
  EXPECT_EQ(mism[0]["want"], "1.0");
  EXPECT_EQ(mism[1]["got"], "");

  // No subprotocol offered: still accepted, none chosen.
  Plugin bare(Port());
  auto a = bare.Connect(Query("sketch"), false);
  EXPECT_EQ(a.status, 101);
  EXPECT_EQ(a.subprotocol, "");
  // Other paths and plain requests.
  EXPECT_EQ(Get(Port(), "/nothing").status, 404);
  // "/login" is the sign-in page; it answers only for the address it was reached on (account_test).
  EXPECT_EQ(Get(Port(), "/login").status, 421);
  auto plain = Get(Port(), "/plugin?" + Query("sketch"));
  EXPECT_GE(plain.status, 400);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Logged("ws accept failed"); }));
}


// ---- binding ----

// How the system words a port in use, as the service reports it: a second listener on a taken port.
std::string portInUseText() {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor again(io);
  again.open(tcp::v4());
  std::error_code ec = platform::BindExclusive(again, taken.local_endpoint());
  EXPECT_TRUE(platform::IsCondition(ec, std::errc::address_in_use)) << ec.message();
  return base::Error::FromCode(ec).Text();
}

TEST_F(BusTest, TakenPortFallsBackAndReportsTheBoundPort) {
  boost::asio::io_context io;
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
  auto fb = Records("plugin bus: default port unavailable, using a fallback port");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["wanted"], "127.0.0.1:" + std::to_string(main));
  EXPECT_EQ(fb[0]["addr"], "127.0.0.1:" + std::to_string(picked));
  EXPECT_EQ(fb[0].value("err", ""), portInUseText());
  auto skipped = Records("plugin bus: fallback port unavailable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["addr"], "127.0.0.1:" + std::to_string(second));
  // The bound port serves plug-ins; IPv6 loopback was tried on the same port.
  auto p = Ready("sketch");
  EXPECT_TRUE(Logged("plugin bus listening"));
  EXPECT_TRUE(Logged("plugin bus: no IPv6 loopback listener") || Records("plugin bus listening").size() == 2);
}

TEST_F(BusTest, NoPortGivesTheBindErrorAndNoBoundCall) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  int main = taken.local_endpoint().port();
  struct Case {
    std::vector<int> fallbacks;
    std::string want;
  } cases[] = {
      {{}, "bind 127.0.0.1:" + std::to_string(main) + ": " + portInUseText()},
      {{main}, "bind 127.0.0.1:" + std::to_string(main) + " (and 1 fallback ports): " + portInUseText()},
  };
  for (const auto& c : cases) {
    Make(main, c.fallbacks);
    bound_ = 0;
    auto err = server_->Start(stop_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(bound_.load(), 0);
    EXPECT_EQ(server_->Addr(), "");
  }
}


// ---- hostile peers ----

TEST_F(BusTest, OversizedMessageIsRefusedWith1009) {
  Make();
  StartBus();
  auto p = Ready("sketch");
  // Only the header of a 1 GiB + 1 frame: the limit is checked before any payload is buffered.
  std::vector<std::uint8_t> hdr = {0x82, 0xFF};
  std::uint64_t len = (std::uint64_t{1} << 30) + 1;
  for (int i = 7; i >= 0; --i) hdr.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i) hdr.push_back(0x11);
  boost::asio::write(p->Socket(), boost::asio::buffer(hdr));
  EXPECT_EQ(p->ReadUntilClosed(), 1009);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !HasTool("sketch"); }));
}

TEST_F(BusTest, PeerThatDoesNotReadIsCutOffWithoutStallingOthers) {
  Make();
  server_->limits.maxQueuedFrames = 16;
  StartBus();
  auto good = Client("sketch");  // reads all the time, as a plug-in does
  auto hog = Ready("figma");
  hog->Socket().set_option(tcp::socket::receive_buffer_size(4096));  // it fills sooner
  // The hog floods pings and never reads its pongs or anything else.
  std::thread flood([&] {
    for (int i = 0; i < 20000; ++i) hog->Send("ping", "h" + std::to_string(i), json::object());
  });
  struct joiner {
    std::thread& t;
    ~joiner() { t.join(); }
  } joinFlood{flood};
  // More than the hog's socket buffers hold goes to both, one message at a time (ending early
  // once the hog is gone): the good plug-in gets every one in order, whether or not the hog has
  // been cut off yet.
  std::string big(128 * 1024, 'x');
  for (int i = 0; i < 64 && (i < 16 || HasTool("figma")); ++i) {
    server_->SetQRPayload(big + std::to_string(i));
    std::optional<tools::json> st;
    for (int n = 0; n < 8 && !(st && st->at("payload").contains("qrPayload")); ++n) st = good->WaitFor("status", 20s);
    ASSERT_TRUE(st && st->at("payload").contains("qrPayload")) << i;
    ASSERT_EQ((*st)["payload"]["qrPayload"], big + std::to_string(i));
  }
  ASSERT_FALSE(good->Send("ping", tools::json::object(), "alive"));
  auto pong = good->WaitFor("pong", 20s);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["id"], "alive");

  // The hog is cut off for what it let pile up (more than 16 messages, or one not written within
  // its limit), and only the hog.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !HasTool("figma"); }));
  EXPECT_TRUE(Logged("plugin not reading its connection — closing session") ||
              Logged("plugin write timed out — closing session"));
  EXPECT_TRUE(good->Open());
  EXPECT_TRUE(HasTool("sketch"));
  EXPECT_EQ(server_->SessionCount(), 1u);
}


}  // namespace
}  // namespace ovelis::pluginbus
