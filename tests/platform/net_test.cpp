#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/net.h"
#include "platform/sockets.h"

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
  EXPECT_EQ(c.Connect(closed, std::chrono::steady_clock::now() + 10s), std::errc::connection_refused);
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
  EXPECT_FALSE(IsIPEndpoint(sa.local_endpoint()));
  EXPECT_EQ(LocalEndpointText(sa.local_endpoint()), "unix");
}

}  // namespace
}  // namespace ovelis::platform
