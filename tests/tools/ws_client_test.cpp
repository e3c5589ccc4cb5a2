#include "tools/ws_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ovelis::tools {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// A server whose kernel completes the TCP handshake but which never reads or answers: dialling
// must end at the time limit instead of waiting for an upgrade answer forever.
TEST(WSClientTest, ConnectEndsAtItsLimitWhenTheServerNeverAnswers) {
  boost::asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  int port = silent.local_endpoint().port();
  for (const std::string local : {"", "127.0.0.7"}) {
    WSClient c;
    c.LocalAddress = local;
    auto err = c.Connect("127.0.0.1", port, "/", "", 300ms);
    ASSERT_TRUE(err) << local;
    EXPECT_NE(err.Text().find("websocket handshake"), std::string::npos) << err.Text();
    EXPECT_EQ(c.UpgradeStatus(), 0);
    EXPECT_FALSE(c.Open());
  }
}

}  // namespace
}  // namespace ovelis::tools
