// The first request of a fresh connection: the preview page, the QR image, or a WebSocket upgrade.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/http_io.h"
#include "base/websocket_stream.h"
#include "transport/ws_conn.h"

namespace ovelis::transport::detail {

namespace beast = boost::beast;
namespace http = beast::http;

// Requests on one connection are read in turn, sharing `buf` so bytes read past one request stay
// for the next. Only an accepted upgrade returns with `conn` set; a failed read returns the partly
// filled result, and a finished page exchange returns an empty one.
asio::awaitable<acceptResult> AcceptHTTP(asio::generic::stream_protocol::socket sock, httpPolicy policy) {
  acceptResult res;
  res.remote = base::PeerText(sock);
  // Taken before `sock` is moved into the stream on the next line.
  const bool local = base::PeerIsLoopback(sock);
  base::ByteStream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    base::HTTPRequestParser parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1 << 20);
    stream.expires_after(policy.readHeaderTimeout);
    ec = co_await base::ReadHTTPRequestHeader(stream, buf, parser);
    if (ec) co_return res;
    // The body of a stray POST is read and discarded; the header limit above is the one that matters.
    stream.expires_after(std::chrono::seconds(30));
    // A request with no body is already done after its header; otherwise the body is read whole,
    // up to the 1 MiB limit, and an error ends the connection.
    if (!parser.is_done()) {
      ec = co_await base::ReadHTTPRequest(stream, buf, parser);
      if (ec) co_return res;
    }
    auto& req = parser.get();
    res.target = std::string(req.target());

    if (IsUpgrade(std::string(req[http::field::connection]), std::string(req[http::field::upgrade]))) {
      std::optional<std::string> origin;
      if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
      // A missing Origin is allowed, so on refusal `origin` always holds a value for the
      // dereference below.
      if (!OriginAllowed(origin, std::string(req[http::field::host]), policy.allowedOrigins)) {
        base::HTTPResponse r{http::status::forbidden, req.version()};
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.body() = "origin not allowed\n";
        r.keep_alive(false);
        r.prepare_payload();
        ec = co_await base::WriteHTTPResponse(stream, r);
        // The shutdown's own error is ignored; the forbidden reply is best effort.
        stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
        res.refusedOrigin = *origin;
        co_return res;
      }
      base::WSAcceptOptions opts;
      opts.handshakeTimeout = policy.handshakeTimeout;
      auto up = co_await base::AcceptWebSocket(std::move(stream), req, std::move(opts));
      if (up.ec) {
        res.acceptError = up.ec.message();
        co_return res;
      }
      res.conn = std::move(up.ws);
      co_return res;
    }

    base::HTTPResponse r{http::status::ok, req.version()};
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    r.keep_alive(req.keep_alive());
    const std::string* body = policy.page;
    std::shared_ptr<const std::string> qr;
    // Only the path counts: "/qr.svg?t=1" is cut to "/qr.svg".
    if (res.target.substr(0, res.target.find('?')) == "/qr.svg") {
      // The address is for a phone to scan off this machine's screen; other devices have no use for it.
      if (local && policy.localQR) qr = policy.localQR();
      // A null callback result and an empty image both give 404.
      if (qr && !qr->empty()) {
        r.set(http::field::content_type, "image/svg+xml");
        body = qr.get();
      } else {
        r.result(http::status::not_found);
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        // Static, so `body` still points at it after this block.
        static const std::string kNotFound = "not found\n";
        body = &kNotFound;
      }
    }
    // HEAD gets the length the GET body would have, without the body.
    if (req.method() == http::verb::head) {
      r.content_length(body ? body->size() : 0);
    } else {
      r.body() = body ? *body : std::string();
      r.prepare_payload();
    }
    stream.expires_after(std::chrono::seconds(60));
    ec = co_await base::WriteHTTPResponse(stream, r);
    // Otherwise the loop reads the next request of a keep-alive client.
    if (ec || !req.keep_alive()) {
      stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
      co_return acceptResult{};
    }
  }
}
}  // namespace ovelis::transport::detail
