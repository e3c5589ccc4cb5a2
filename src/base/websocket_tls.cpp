// Dialling a WebSocket by URL, plain or over TLS. The TLS connection class is instantiated here,
// once.
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "base/websocket_conn.h"

namespace ovelis::base {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

using tlsStream = beast::ssl_stream<ByteStream>;
using tlsWsStream = websocket::stream<tlsStream>;

struct target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string resource;  // path and query
};

Result<target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  // The URL itself may carry a credential: errors describe it, never quote it.
  if (!u) return Error::New("not a URL");
  target t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return Error::New("unsupported scheme \"" + std::string(u->scheme()) + "\" (want ws or wss)");
  }
  t.host = std::string(u->encoded_host_address());
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Error::New("URL has no host");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_resource());
  if (t.resource.empty()) t.resource = "/";
  return t;
}

Error dialFailure(const target& t, const std::string& what, const error_code& ec) {
  return Error::New("dial " + t.host + ":" + t.port + ": " + what + (ec ? ": " + ec.message() : ""));
}

// On `strand`, as every step of a dial: the cancels a stop posts there cannot overlap them.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> connectTCP(asio::any_io_executor strand, Stop stop, target t,
                                                                std::chrono::milliseconds timeout) {
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand);
  auto reg = PostOnFire(stop, strand, [resolver] { resolver->cancel(); });
  error_code ec;
  auto found = co_await resolver->async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (stop.Fired()) co_return stop.Err();
  if (ec) co_return dialFailure(t, "resolve", ec);
  auto stream = std::make_shared<ByteStream>(strand);
  auto reg2 = PostOnFire(stop, strand, [stream] { stream->cancel(); });
  error_code last = asio::error::host_not_found;
  for (const auto& e : found) {
    stream->expires_after(timeout);
    co_await stream->async_connect(asio::generic::stream_protocol::endpoint(e.endpoint()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (stop.Fired()) co_return stop.Err();
    if (!ec) {
      reg2.Reset();
      stream->expires_never();
      error_code ignored;
      stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return std::make_unique<ByteStream>(std::move(*stream));
    }
    last = ec;
    stream->socket().close(ec);
  }
  co_return dialFailure(t, "connect", last);
}

Error upgradeFailure(const target& t, const error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    return Error::New("dial " + t.host + ":" + t.port + ": websocket: bad handshake (HTTP " +
                      std::to_string(res.result_int()) + ")");
  }
  return dialFailure(t, "websocket upgrade", ec);
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialTLS(ByteStream tcp, target t, WSURLDialOptions opts,
                                                            Stop stop) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!opts.caFile.empty()) {
    ctx->load_verify_file(opts.caFile, ec);
    if (ec) co_return Error::New("load CA file " + opts.caFile + ": " + ec.message());
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto ws = std::make_shared<tlsWsStream>(std::move(tcp), *ctx);
  auto& tls = ws->next_layer();
  tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
  if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) co_return dialFailure(t, "TLS SNI", {});
  // Cleared (on the strand) before the stream is moved out, so a late cancel leaves it alone.
  auto open = std::make_shared<bool>(true);
  auto reg = PostOnFire(stop, ws->get_executor(), [ws, open] {
    if (*open) beast::get_lowest_layer(*ws).cancel();
  });
  auto& lowest = beast::get_lowest_layer(*ws);
  lowest.expires_after(opts.timeout);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (stop.Fired()) co_return stop.Err();
  if (ec) co_return dialFailure(t, "TLS handshake", ec);
  lowest.expires_never();
  ws->set_option(detail::timeouts(opts.timeout, std::chrono::milliseconds(0)));
  websocket::response_type res;
  co_await ws->async_handshake(res, t.hostHeader, t.resource, asio::redirect_error(asio::use_awaitable, ec));
  if (stop.Fired()) co_return stop.Err();
  if (ec) co_return upgradeFailure(t, ec, res);
  *open = false;
  reg.Reset();
  // The context must live as long as the stream that uses it.
  struct owning final : WebSocket {
    owning(std::shared_ptr<asio::ssl::context> c, tlsWsStream s)
        : ctx(std::move(c)), conn(std::move(s)) {}
    asio::any_io_executor Executor() override { return conn.Executor(); }
    asio::awaitable<error_code> Read(std::vector<std::uint8_t>& out, bool& text) override { return conn.Read(out, text); }
    asio::awaitable<error_code> Write(const std::uint8_t* d, std::size_t n, bool text) override {
      return conn.Write(d, n, text);
    }
    asio::awaitable<error_code> Close(int code, const std::string& reason) override { return conn.Close(code, reason); }
    asio::awaitable<error_code> Ping() override { return conn.Ping(); }
    void Drop() override { conn.Drop(); }
    void SetReadLimit(std::uint64_t b) override { conn.SetReadLimit(b); }
    void SetIncomingBudget(ByteBudget b, std::chrono::milliseconds l) override { conn.SetIncomingBudget(std::move(b), l); }
    ByteBudget::Share TakeShare() override { return conn.TakeShare(); }
    void SetKeepAlive(std::chrono::milliseconds idle) override { conn.SetKeepAlive(idle); }
    CloseFrame PeerClose() const override { return conn.PeerClose(); }
    void SetPongHandler(std::function<void()> fn) override { conn.SetPongHandler(std::move(fn)); }
    std::shared_ptr<asio::ssl::context> ctx;
    detail::beastConn<tlsWsStream> conn;
  };
  co_return std::unique_ptr<WebSocket>(std::make_unique<owning>(std::move(ctx), std::move(*ws)));
}

}  // namespace

namespace {

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialURL(asio::any_io_executor strand, Stop stop, target t,
                                                            WSURLDialOptions opts) {
  Stop bounded = stop.WithTimeout(opts.timeout);
  auto tcp = co_await connectTCP(strand, bounded, t, opts.timeout);
  if (tcp.err) co_return tcp.err;
  if (t.tls) co_return co_await dialTLS(std::move(*tcp.value), t, opts, bounded);
  WSDialOptions o;
  o.host = t.hostHeader;
  o.target = t.resource;
  o.timeout = opts.timeout;
  auto d = co_await DialWebSocket(std::move(*tcp.value), std::move(o));
  if (d.ws) co_return std::move(d.ws);
  if (bounded.Fired()) co_return bounded.Err();
  if (d.status != 0 && d.status != 101) {
    co_return Error::New("dial " + t.host + ":" + t.port + ": websocket: bad handshake (HTTP " +
                         std::to_string(d.status) + ")");
  }
  co_return dialFailure(t, "websocket upgrade", d.ec);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> DialWebSocketURL(asio::any_io_executor ex, Stop stop, std::string url,
                                                                     WSURLDialOptions opts) {
  auto t = parseTarget(url);
  if (t.err) co_return Error::Wrap("dial", t.err);
  // A strand: reads and writes of a WebSocket must not run at once, nor a stop's cancel with them.
  asio::any_io_executor strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, dialURL(strand, stop, t.value, opts), asio::use_awaitable);
}

}  // namespace ovelis::base
