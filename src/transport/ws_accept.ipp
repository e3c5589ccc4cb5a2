// The first request of a fresh connection: the preview page, the QR image, or a WebSocket upgrade.
#include <boost/beast/http.hpp>

#include "transport/ws_conn_impl.h"

namespace ovelis::transport::detail {
namespace {

namespace http = beast::http;

// Each including file instantiates acceptHTTP for one protocol and uses half of these.
[[maybe_unused]] bool fromLoopback(const asio::ip::tcp::socket& s) {
  error_code ec;
  auto a = s.remote_endpoint(ec).address();
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

[[maybe_unused]] bool fromLoopback(const asio::local::stream_protocol::socket&) { return false; }

[[maybe_unused]] std::string remoteText(const asio::ip::tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

[[maybe_unused]] std::string remoteText(const asio::local::stream_protocol::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec || ep.path().empty()) return "unix";
  return "unix:" + ep.path();
}

}  // namespace

template <class Protocol>
asio::awaitable<acceptResult> acceptHTTP(typename Protocol::socket sock, httpPolicy policy) {
  using Stream = beast::basic_stream<Protocol>;
  acceptResult res;
  res.remote = remoteText(sock);
  const bool local = fromLoopback(sock);
  Stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1 << 20);
    stream.expires_after(policy.readHeaderTimeout);
    co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return res;
    // The body of a stray POST is read and discarded; the header limit above is the one that matters.
    stream.expires_after(std::chrono::seconds(30));
    if (!parser.is_done()) {
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return res;
    }
    auto& req = parser.get();
    res.target = std::string(req.target());

    if (IsUpgrade(std::string(req[http::field::connection]), std::string(req[http::field::upgrade]))) {
      std::optional<std::string> origin;
      if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
      if (!OriginAllowed(origin, std::string(req[http::field::host]), policy.allowedOrigins)) {
        http::response<http::string_body> r{http::status::forbidden, req.version()};
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.body() = "origin not allowed\n";
        r.keep_alive(false);
        r.prepare_payload();
        co_await http::async_write(stream, r, asio::redirect_error(asio::use_awaitable, ec));
        stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
        res.refusedOrigin = *origin;
        co_return res;
      }
      stream.expires_never();
      websocket::stream<Stream> ws(std::move(stream));
      websocket::stream_base::timeout t{};
      t.handshake_timeout = policy.handshakeTimeout;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws.set_option(t);
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        res.acceptError = ec.message();
        co_return res;
      }
      res.conn = std::make_unique<beastConn<Stream>>(std::move(ws));
      co_return res;
    }

    http::response<http::string_body> r{http::status::ok, req.version()};
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    r.keep_alive(req.keep_alive());
    const std::string* body = policy.page;
    std::shared_ptr<const std::string> qr;
    if (res.target.substr(0, res.target.find('?')) == "/qr.svg") {
      // The address is for a phone to scan off this machine's screen; other devices have no use for it.
      if (local && policy.localQR) qr = policy.localQR();
      if (qr && !qr->empty()) {
        r.set(http::field::content_type, "image/svg+xml");
        body = qr.get();
      } else {
        r.result(http::status::not_found);
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        static const std::string kNotFound = "not found\n";
        body = &kNotFound;
      }
    }
    if (req.method() == http::verb::head) {
      r.content_length(body ? body->size() : 0);
    } else {
      r.body() = body ? *body : std::string();
      r.prepare_payload();
    }
    stream.expires_after(std::chrono::seconds(60));
    co_await http::async_write(stream, r, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) {
      stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
      co_return acceptResult{};
    }
  }
}


}  // namespace ovelis::transport::detail
