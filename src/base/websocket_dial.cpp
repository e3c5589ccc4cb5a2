// The client's side of the upgrade: the tools dial the service, the service dials devices.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "base/websocket_impl.h"

namespace ovelis::base {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<WSDialed> DialWebSocket(ByteStream stream, WSDialOptions opts) {
  auto ws = detail::handshakeStream(std::move(stream), opts.timeout);
  ws.set_option(websocket::stream_base::decorator(
      [subprotocol = opts.subprotocol, headers = opts.headers](websocket::request_type& req) {
        if (!subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol);
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, opts.host, opts.target, asio::as_tuple(asio::use_awaitable));
  WSDialed out;
  out.ec = ec;
  // Only errors of the WebSocket category come after an answer was read; before one, `res` holds
  // a placeholder status.
  if (!ec || ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category()) {
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
  }
  if (ec) co_return out;
  out.subprotocol = std::string(res[beast::http::field::sec_websocket_protocol]);
  out.ws = detail::wrapWebSocket(std::move(ws));
  co_return out;
}

}  // namespace ovelis::base
