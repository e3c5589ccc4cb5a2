#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "testutil/testutil.h"

namespace ovelis::platform {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(InterfaceAddresses, ListLoopbackUpWithItsAddress) {
  std::vector<InterfaceAddress> list;
  ASSERT_FALSE(InterfaceAddresses(list));
  auto lo = std::find_if(list.begin(), list.end(), [](const InterfaceAddress& a) {
    return a.address && *a.address == ip::make_address("127.0.0.1");
  });
  ASSERT_NE(lo, list.end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_NE(InterfaceIndex(lo->name), 0u);
  EXPECT_EQ(InterfaceIndex("no-such-interface0"), 0u);
}

TEST(UDPSocket, ReceivesWithTheSenderAndReportsAnEmptyQueue) {
  std::error_code ec;
  UDPSocket a = UDPSocket::OpenV4(ec), b = UDPSocket::OpenV4(ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(a.Bind(ip::udp::endpoint(ip::address_v4::loopback(), 0)));
  ASSERT_FALSE(b.Bind(ip::udp::endpoint(ip::address_v4::loopback(), 0)));
  ip::udp::endpoint aAt, bAt;
  ASSERT_FALSE(a.LocalEndpoint(aAt));
  ASSERT_FALSE(b.LocalEndpoint(bAt));
  EXPECT_NE(aAt.port(), 0);

  char buf[16];
  ip::udp::endpoint from;
  b.ReceiveFrom(buf, sizeof buf, from, ec);
  EXPECT_EQ(ec, std::errc::operation_would_block);
  EXPECT_EQ(b.WaitReadable(10ms, ec), UDPSocket::Wait::kTimedOut);

  ASSERT_FALSE(a.SendTo("ping", 4, bAt));
  ASSERT_EQ(b.WaitReadable(5s, ec), UDPSocket::Wait::kReady);
  std::size_t n = b.ReceiveFrom(buf, sizeof buf, from, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(from, aAt);
  // A v6 destination is refused rather than sent from an IPv4 socket.
  EXPECT_TRUE(a.SendTo("x", 1, ip::udp::endpoint(ip::address_v6::loopback(), bAt.port())));
}

TEST(BlockingTCP, ReadsExactlyAndReportsAPeerThatStopsShort) {
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  std::thread peer([&] {
    ip::tcp::socket s(io);
    acceptor.accept(s);
    char req[4];
    boost::asio::read(s, boost::asio::buffer(req));
    boost::asio::write(s, boost::asio::buffer(std::string("OKAYabc")));
  });  // the socket closes after seven bytes
  BlockingTCP c;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ASSERT_FALSE(c.Connect(acceptor.local_endpoint(), deadline));
  ASSERT_FALSE(c.SendAll("ask?", deadline));
  std::string got;
  ASSERT_FALSE(c.ReadExact(got, 4, deadline));
  EXPECT_EQ(got, "OKAY");
  EXPECT_TRUE(c.ReadExact(got, 8, deadline));
  peer.join();
}

TEST(BlockingTCP, ConnectToAClosedPortIsRefused) {
  boost::asio::io_context io;
  ip::tcp::endpoint closed;
  {
    ip::tcp::acceptor a(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    closed = a.local_endpoint();
  }
  BlockingTCP c;
  auto ec = c.Connect(closed, std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(IsCondition(ec, std::errc::connection_refused)) << ec.message();
}

TEST(LocalStreamPair, AdoptedHalvesCarryBytesAndNameNoAddress) {
  Socket a, b;
  ASSERT_FALSE(LocalStreamPair(a, b));
  boost::asio::io_context io;
  boost::asio::generic::stream_protocol::socket sa(io), sb(io);
  ASSERT_FALSE(AdoptStream(a, sa));
  EXPECT_FALSE(a.IsOpen());
  ASSERT_FALSE(AdoptStream(b, sb));
  boost::asio::write(sa, boost::asio::buffer(std::string("hello")));
  std::string in(5, '\0');
  boost::asio::read(sb, boost::asio::buffer(in));
  EXPECT_EQ(in, "hello");
#ifdef _WIN32
  // No socket pairs there: a loopback TCP connection stands in.
  EXPECT_TRUE(IsIPEndpoint(sa.local_endpoint()));
  EXPECT_EQ(LocalEndpointText(sa.local_endpoint()), "");
#else
  EXPECT_FALSE(IsIPEndpoint(sa.local_endpoint()));
  EXPECT_EQ(LocalEndpointText(sa.local_endpoint()), "unix");
#endif
}

// A port some listener holds is refused to the next, whatever options it sets: on Windows a
// second socket of the same user could otherwise share it and take its connections.
TEST(BindExclusive, ABusyPortIsAddressInUseAndAFreedOneIsTakenAgain) {
  boost::asio::io_context io;
  ip::tcp::acceptor first(io);
  const ip::tcp::endpoint any(ip::address_v4::loopback(), 0);
  first.open(any.protocol());
  ASSERT_FALSE(BindExclusive(first, any));
  first.listen();
  const auto taken = first.local_endpoint();

  for (bool reuse : {false, true}) {
    ip::tcp::acceptor second(io);
    second.open(taken.protocol());
    if (reuse) second.set_option(boost::asio::socket_base::reuse_address(true));
    EXPECT_EQ(BindExclusive(second, taken), boost::asio::error::address_in_use) << "reuse " << reuse;
  }
  ip::tcp::socket client(io);
  client.connect(taken);
  ip::tcp::socket served(io);
  first.accept(served);
  first.close();
  ip::tcp::acceptor again(io);
  again.open(taken.protocol());
  EXPECT_FALSE(BindExclusive(again, taken));
}

#ifndef _WIN32
// A stop request whose early handler was replaced while it ran (the service installs its own
// handling after checking for early requests) reaches the new handler instead of being lost.
std::atomic<int> g_replacedSaw{0};
void replacement(int) { g_replacedSaw.store(1); }
void replaceWhileRunning() {
  struct sigaction sa {};
  sa.sa_handler = replacement;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
}

TEST(RequestStop, EarlyHandlerReplacedWhileItRanHandsTheRequestOn) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  OnStopRequest(replaceWhileRunning);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(testutil::WaitUntil([] { return g_replacedSaw.load() == 1; }));
  ::sigaction(SIGTERM, &before, nullptr);
}
#endif

// The stop event (Windows) or SIGTERM (Linux) arrives where the service waits for stop requests.
TEST(RequestStop, ReachesTheStopRequestsOfTheProcess) {
  boost::asio::io_context io;
  boost::asio::signal_set set(io);
  AddStopRequests(set);
  int got = 0;
  set.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) got = sig;
  });
  ASSERT_FALSE(RequestStop(CurrentProcessId()));
  io.run_for(20s);
  EXPECT_NE(got, 0);
  EXPECT_EQ(StopEventName(1234), "Local\\OvelisHelperStop-1234");
  // A process that does not exist, or listens for no stop requests, is not found.
  EXPECT_TRUE(RequestStop(0));
}

}  // namespace
}  // namespace ovelis::platform
