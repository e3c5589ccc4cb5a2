// Admission: every connection starts as HTTP; "/plugin" upgrades it to a plug-in session when the
// tool and the token allow, "/login" is the sign-in page, anything else is answered and closed.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/http_io.h"
#include "pluginbus/session.h"

namespace ovelis::pluginbus {

namespace http = beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

}  // namespace

// g++ 12 inlines the coroutine frame's allocation here but not its release and then takes the two
// for a mismatched pair (GCC bug 109224); the frame is freed by the matching Asio deallocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Server::runtime::serveConn(tcp::socket sock, std::uint64_t connID) {
  struct doneGuard {
    runtime* rt;
    std::uint64_t id;
    ~doneGuard() { rt->connDone(id); }
  } guard{this, connID};
  auto strand = sock.get_executor();
  auto conn = std::make_shared<base::ByteStream>(std::move(sock));
  {
    std::lock_guard<std::mutex> l(mu);
    if (stopping) co_return;
    plain[connID] = conn;
  }
  const auto& log = srv.log_;
  beast::flat_buffer buf;
  for (;;) {
    base::HTTPRequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    conn->expires_after(srv.timing.readHeaderTimeout);
    auto ec = co_await base::ReadHTTPRequest(*conn, buf, parser);
    if (ec) break;
    auto req = parser.release();
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    auto target = boost::urls::parse_origin_form(req.target());
    if (!target) {
      res.result(http::status::bad_request);
      res.body() = "bad request\n";
    } else if (target->path() == "/login") {
      boost::system::error_code lec;
      auto le = conn->socket().local_endpoint(lec);
      // A named argument: g++ 12 frees a temporary passed to a coroutine by value twice.
      std::string local = lec ? std::string() : base::EndpointText(le);
      res = co_await handleLogin(req, local);
    } else if (target->path() == "/plugin") {
      auto params = target->params();
      auto get = [&](std::string_view key) -> std::string {
        auto it = params.find(key);
        if (it == params.end()) return "";
        return std::string((*it).value);
      };
      std::string tool = get("tool");
      std::string remote = base::PeerText(conn->socket());
      if (!IsValidTool(tool)) {
        res.result(http::status::bad_request);
        res.body() = "invalid tool";
      } else {
        bool tokenOK = srv.token_.Matches(get("token"));
        bool admit = true;
        if (!tokenOK) {
          if (!IsSandboxedTool(tool)) {
            log.Warn("rejecting unauthenticated connection", {{"remote", remote}, {"tool", tool}});
            res.result(http::status::unauthorized);
            res.body() = "unauthorized";
            admit = false;
          } else {
            log.Info("sandboxed plugin connected without token", {{"tool", tool}, {"remote", remote}});
          }
        }
        if (admit) {
          auto version = get("version");
          if (version != kProtocolVersion)
            log.Warn("protocol version mismatch", {{"got", version}, {"want", kProtocolVersion}});
          co_await upgrade(conn, std::move(req), tool, strand, connID);
          co_return;
        }
      }
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto wec = co_await base::WriteHTTPResponse(*conn, res);
    if (wec || !req.keep_alive()) break;
  }
  boost::system::error_code ec;
  conn->socket().shutdown(asio::socket_base::shutdown_both, ec);
  conn->socket().close(ec);
}

#pragma GCC diagnostic pop

}  // namespace ovelis::pluginbus
