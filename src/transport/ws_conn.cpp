// The one translation unit of this module that compiles Beast's HTTP and WebSocket templates.
#include "transport/ws_conn.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "transport/adopt.h"

namespace ovelis::transport {
namespace detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

template <class NextLayer>
class beastConn final : public wsConn {
 public:
  explicit beastConn(websocket::stream<NextLayer> ws) : ws_(std::move(ws)) {}

  asio::any_io_executor Executor() override { return ws_.get_executor(); }

  asio::awaitable<error_code> Read(std::vector<std::uint8_t>& out, bool& text) override {
    error_code ec;
    beast::flat_buffer buf;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    text = ws_.got_text();
    auto d = buf.data();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    out.assign(p, p + d.size());
    co_return ec;
  }

  asio::awaitable<error_code> Write(const std::uint8_t* data, std::size_t size, bool text) override {
    error_code ec;
    ws_.text(text);
    co_await ws_.async_write(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  asio::awaitable<error_code> Close(int code, const std::string& reason) override {
    error_code ec;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    co_await ws_.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  void Drop() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void SetReadLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }

  void SetKeepAlive(std::chrono::milliseconds idle) override {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = idle.count() > 0 ? std::chrono::duration_cast<websocket::stream_base::duration>(idle)
                                      : websocket::stream_base::none();
    t.keep_alive_pings = idle.count() > 0;
    ws_.set_option(t);
  }

 private:
  websocket::stream<NextLayer> ws_;
};

bool fromLoopback(const asio::ip::tcp::socket& s) {
  error_code ec;
  auto a = s.remote_endpoint(ec).address();
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

bool fromLoopback(const asio::local::stream_protocol::socket&) { return false; }

std::string remoteText(const asio::ip::tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string remoteText(const asio::local::stream_protocol::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec || ep.path().empty()) return "unix";
  return "unix:" + ep.path();
}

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

}  // namespace

bool IsUpgrade(const std::string& connection, const std::string& upgrade) {
  return lower(connection).find("upgrade") != std::string::npos && lower(upgrade) == "websocket";
}

bool OriginAllowed(const std::optional<std::string>& origin, const std::string& host,
                   const std::vector<std::string>& allowed) {
  if (!origin) return true;
  auto trim = [](std::string s) {
    s = lower(std::move(s));
    while (!s.empty() && (s.back() == '/' || s.back() == ' ')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
  };
  std::string o = trim(*origin);
  for (const auto& a : allowed) {
    if (!a.empty() && trim(a) == o) return true;
  }
  std::string authority;
  if (o.rfind("http://", 0) == 0) {
    authority = o.substr(7);
  } else if (o.rfind("https://", 0) == 0) {
    authority = o.substr(8);
  } else {
    return false;
  }
  std::string h = trim(host);
  if (authority.empty() || authority != h) return false;
  // A page from the server itself. Only names an outside site cannot point at us count: IP
  // literals, single-label names and mDNS names; otherwise DNS rebinding would pass this test.
  std::string name = authority;
  if (!name.empty() && name.front() == '[') return true;  // IPv6 literal
  if (auto colon = name.rfind(':'); colon != std::string::npos) name = name.substr(0, colon);
  if (name.empty()) return false;
  bool ipv4 = std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
  if (ipv4) return true;
  if (name.find('.') == std::string::npos) return true;
  const std::string local = ".local";
  return name.size() > local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0;
}

asio::awaitable<acceptResult> AcceptHTTP(asio::ip::tcp::socket sock, httpPolicy policy) {
  return acceptHTTP<asio::ip::tcp>(std::move(sock), std::move(policy));
}

asio::awaitable<acceptResult> AcceptHTTP(asio::local::stream_protocol::socket sock, httpPolicy policy) {
  return acceptHTTP<asio::local::stream_protocol>(std::move(sock), std::move(policy));
}

}  // namespace detail

std::unique_ptr<detail::wsConn> AdoptWebSocket(TCPWebSocket ws) {
  return std::make_unique<detail::beastConn<boost::beast::tcp_stream>>(std::move(ws));
}

std::unique_ptr<detail::wsConn> AdoptWebSocket(UnixWebSocket ws) {
  return std::make_unique<detail::beastConn<boost::beast::basic_stream<asio::local::stream_protocol>>>(std::move(ws));
}

}  // namespace ovelis::transport
