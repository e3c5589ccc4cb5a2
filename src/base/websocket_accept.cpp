// The server's side of the upgrade, for every listener of the service.
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "base/websocket_impl.h"
#include "platform/sockets.h"

namespace ovelis::base {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

detail::wsStream upgradable(ByteStream stream, const WSAcceptOptions& opts) {
  auto ws = detail::handshakeStream(std::move(stream), opts.handshakeTimeout);
  if (!opts.subprotocol.empty()) {
    ws.set_option(websocket::stream_base::decorator([p = opts.subprotocol](websocket::response_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, p);
    }));
  }
  return ws;
}

// The IP endpoint of a generic one, when it is one.
std::optional<asio::ip::tcp::endpoint> ipEndpoint(const asio::generic::stream_protocol::endpoint& ep) {
  if (!platform::IsIPEndpoint(ep)) return std::nullopt;
  // The family gives the size. Asio on Windows remembers the peer of an accepted socket and hands
  // it out with the whole buffer's capacity as its size, which no IP address fits.
  const bool v6 = ep.data()->sa_family == asio::ip::tcp::v6().family();
  asio::ip::tcp::endpoint out(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), 0);
  if (ep.size() < out.size()) return std::nullopt;
  std::memcpy(out.data(), ep.data(), out.size());
  return out;
}

}  // namespace

asio::awaitable<WSAccepted> AcceptWebSocket(ByteStream stream, const HTTPRequest& req, WSAcceptOptions opts) {
  auto ws = upgradable(std::move(stream), opts);
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return WSAccepted{nullptr, ec};
  co_return WSAccepted{detail::wrapWebSocket(std::move(ws)), {}};
}

asio::awaitable<WSAccepted> AcceptWebSocket(ByteStream stream, WSAcceptOptions opts) {
  auto ws = upgradable(std::move(stream), opts);
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return WSAccepted{nullptr, ec};
  co_return WSAccepted{detail::wrapWebSocket(std::move(ws)), {}};
}

std::string EndpointText(const asio::generic::stream_protocol::endpoint& ep) {
  if (auto ip = ipEndpoint(ep)) {
    std::string host = ip->address().to_string();
    if (ip->address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ip->port());
  }
  return platform::LocalEndpointText(ep);
}

std::string PeerText(const asio::generic::stream_protocol::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? "" : EndpointText(ep);
}

bool PeerIsLoopback(const asio::generic::stream_protocol::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return false;
  auto ip = ipEndpoint(ep);
  if (!ip) return false;
  auto a = ip->address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

}  // namespace ovelis::base
