// The upgrade of an admitted "/plugin" request to a plug-in session; the one file of the bus that
// compiles Beast's WebSocket handshake.
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "pluginbus/session.h"

namespace ovelis::pluginbus {

namespace http = beast::http;

namespace {

bool offersSubprotocol(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// See server_admission.cpp for the g++ 12 warning this pragma silences (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Server::runtime::upgrade(std::shared_ptr<beast::tcp_stream> conn,
                                               http::request<http::string_body> req, std::string tool,
                                               strandExec strand, std::uint64_t connID) {
  const auto& log = srv.log_;
  conn->expires_never();
  bool subproto = offersSubprotocol(req[http::field::sec_websocket_protocol]);
  wsStream ws(std::move(*conn));
  websocket::stream_base::timeout to;
  to.handshake_timeout = srv.timing.closeTimeout;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator([subproto](websocket::response_type& r) {
    if (subproto) r.set(http::field::sec_websocket_protocol, kSubprotocol);
  }));
  ws.read_message_max(srv.limits.handshakeMaxMessageBytes);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) {
    log.Warn("ws accept failed", {{"err", base::Error::FromCode(aec)}});
    co_return;
  }
  auto s = std::make_shared<session>(srv, *this, std::move(ws), tool, strand);
  {
    std::lock_guard<std::mutex> l(mu);
    plain.erase(connID);
    live[connID] = s;
    if (stopping) s->closeWith(4003, "helper shutting down");
  }
  co_await session::run(s);
}
#pragma GCC diagnostic pop

}  // namespace ovelis::pluginbus
