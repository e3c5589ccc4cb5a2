// The upgrade of an admitted "/plugin" request to a plug-in session.
#include <boost/beast/http/field.hpp>

#include "pluginbus/session.h"

namespace ovelis::pluginbus {

namespace http = beast::http;

namespace {

// Splits the Sec-WebSocket-Protocol header at commas, trims spaces and tabs from each item and
// compares each item exactly with kSubprotocol. For example, in "a, X" with X being kSubprotocol,
// the second item matches after trimming. An empty header gives false.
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
asio::awaitable<void> Server::runtime::upgrade(std::shared_ptr<base::ByteStream> conn, base::HTTPRequest req,
                                               std::string tool, strandExec strand, std::uint64_t connID) {
  const auto& log = srv.log_;
  base::WSAcceptOptions opts;
  // The WebSocket accept is bounded by closeTimeout. handshakeTimeout is for the later hello and
  // hello_ack exchange.
  opts.handshakeTimeout = srv.timing.closeTimeout;
  if (offersSubprotocol(req[http::field::sec_websocket_protocol])) opts.subprotocol = std::string(kSubprotocol);
  auto up = co_await base::AcceptWebSocket(std::move(*conn), req, std::move(opts));
  if (up.ec) {
    log.Warn("ws accept failed", {{"err", base::Error::FromCode(up.ec)}});
    co_return;
  }
  // Until hello_ack arrives, only the smaller handshake frame limit applies.
  up.ws->SetReadLimit(srv.limits.handshakeMaxMessageBytes);
  auto s = std::make_shared<session>(srv, *this, std::move(up.ws), tool, strand);
  {
    // Under mu the connection moves from plain to live. A session created after stopping was set
    // gets the shutdown close here, because shutdown began before it joined live.
    std::lock_guard<std::mutex> l(mu);
    plain.erase(connID);
    live[connID] = s;
    if (stopping) s->closeWith(4003, "helper shutting down");
  }
  co_await session::run(s);
}
#pragma GCC diagnostic pop

}  // namespace ovelis::pluginbus
