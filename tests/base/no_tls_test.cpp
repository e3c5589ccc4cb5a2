// A build without TLS refuses wss:// at once with a clear error, before anything is dialled.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/websocket_stream.h"

namespace ovelis::base {
namespace {

TEST(NoTLS, SecureWebSocketURLIsRefusedWithoutDialling) {
  asio::io_context io;
  Stop stop;
  // Port 9 of loopback: were it dialled, the error would be a refused connection instead.
  auto f = asio::co_spawn(io, DialWebSocketURL(io.get_executor(), stop, "wss://127.0.0.1:9/ws", {}), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("wss is not supported in this build (no TLS)"), std::string::npos) << r.err.Text();
}

}  // namespace
}  // namespace ovelis::base
