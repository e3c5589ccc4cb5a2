// Dialling WebSockets by URL, against a TLS echo server made for each test (tls_ws_server.py):
// the certificate is verified against the URL's host, and no error names the URL's query.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/websocket_stream.h"
#include "testutil/fake_vendor.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

// Starts the Python echo server with the given subject alternative name, in a fresh temp dir. dir
// is declared before proc, which makes it constructed first; proc's initializer relies on that
// when it reads dir.Path().
struct TLSServer {
  explicit TLSServer(const std::string& san)
      : proc({"/usr/bin/python3", testutil::TestsDir() + "/base/tls_ws_server.py", "--dir", dir.Path(), "--san", san},
             {}, dir.Path()) {
    // WaitUntil's result is ignored here. If the port file never shows up, port is read as empty,
    // and the test asserts against that.
    testutil::WaitUntil([&] { return testutil::Exists(dir.Join("port")); });
    port = testutil::ReadFile(dir.Join("port"));
  }
  testutil::TempDir dir;
  testutil::Process proc;
  std::string port;
};

// Sends "hello", reads one message back and closes with 1000, the normal closure code. The result
// is either the echoed text or the failing step plus its error, so a mismatch shows where the echo
// went wrong.
asio::awaitable<std::string> echo(std::unique_ptr<WebSocket> ws) {
  std::string text = "hello";
  auto ec = co_await ws->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true);
  if (ec) co_return "write: " + ec.message();
  std::vector<std::uint8_t> got;
  bool isText = false;
  ec = co_await ws->Read(got, isText);
  if (ec) co_return "read: " + ec.message();
  co_await ws->Close(1000, "");
  co_return std::string(got.begin(), got.end());
}

TEST(WebSocketURL, TLSIsVerifiedAgainstTheHostAndErrorsNeverQuoteTheURL) {
  TLSServer server("DNS:localhost");
  ASSERT_FALSE(server.port.empty());
  Runtime rt(Runtime::Sizes{2, 1, 1, 1});
  // Runs DialWebSocketURL on the runtime's io context and blocks on the future. Each call uses a
  // default Stop and a 10-second timeout.
  auto dial = [&](const std::string& url, const std::string& caFile) {
    WSURLDialOptions o;
    o.timeout = 10s;
    o.caFile = caFile;
    return asio::co_spawn(rt.Exec().io, DialWebSocketURL(rt.Exec().io, Stop(), url, o), asio::use_future).get();
  };
  const std::string ca = server.dir.Join("ca.pem");
  const std::string secret = "s3cret-token";

  auto ok = dial("wss://localhost:" + server.port + "/ws?token=" + secret, ca);
  ASSERT_FALSE(ok.err) << ok.err.Text();
  // The executor is taken before ok.value is moved into echo.
  auto strand = ok.value->Executor();
  EXPECT_EQ(asio::co_spawn(strand, echo(std::move(ok.value)), asio::use_future).get(), "hello");
  // The server records each request path, which shows that the query reached it unchanged.
  EXPECT_EQ(testutil::ReadFile(server.dir.Join("paths")), "/ws?token=" + secret + "\n");

  // Each case pairs a URL and a CA file with a piece of text its error must contain. The plain-ws
  // case is expected to name the address, and the missing CA file its file name.
  struct Case {
    std::string url;
    std::string ca;
    std::string why;  // part of the error
  } refused[] = {
      {"wss://localhost:" + server.port + "/ws?token=" + secret, "", "TLS handshake"},     // an unknown CA
      {"wss://127.0.0.1:" + server.port + "/ws?token=" + secret, ca, "TLS handshake"},     // not its name
      {"ws://localhost:" + server.port + "/ws?token=" + secret, ca, "localhost:" + server.port},  // no TLS
      {"https://localhost/ws?token=" + secret, ca, "unsupported scheme"},
      {"wss://localhost:" + server.port + "/ws?token=" + secret, server.dir.Join("missing.pem"), "missing.pem"},
  };
  for (const auto& c : refused) {
    auto r = dial(c.url, c.ca);
    ASSERT_TRUE(r.err) << c.url;
    EXPECT_NE(r.err.Text().find(c.why), std::string::npos) << r.err.Text();
    // Every URL carries the secret in its query, and yet no error text may contain it.
    EXPECT_EQ(r.err.Text().find(secret), std::string::npos) << r.err.Text();
  }
}

}  // namespace
}  // namespace ovelis::base
