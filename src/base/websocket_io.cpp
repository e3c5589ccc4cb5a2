// The WebSocket connection class: every Beast WebSocket operation the service uses is
// instantiated here, once.
#include "base/websocket_conn.h"

namespace ovelis::base {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// A category of its own gives the error one identity: callers compare against this single static
// value.
const error_code& ErrLargeMessageTooSlow() {
  struct category final : boost::system::error_category {
    const char* name() const noexcept override { return "ovelis.ws"; }
    std::string message(int) const override { return "large message not complete in time"; }
  };
  static const category cat;
  static const error_code ec(1, cat);
  return ec;
}

// Beast reports a received close frame as its closed error. PeerClose then reads that frame's code
// and reason.
bool IsPeerClose(const error_code& ec) { return ec == websocket::error::closed; }

namespace detail {

std::unique_ptr<WebSocket> wrapWebSocket(wsStream ws) { return std::make_unique<beastConn<wsStream>>(std::move(ws)); }

boost::beast::websocket::stream_base::timeout timeouts(std::chrono::milliseconds handshake, std::chrono::milliseconds idle) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake;
  // A zero idle turns off both the idle timeout and the keep-alive pings. A positive one turns
  // both on.
  t.idle_timeout = idle.count() > 0 ? std::chrono::duration_cast<websocket::stream_base::duration>(idle)
                                    : websocket::stream_base::none();
  t.keep_alive_pings = idle.count() > 0;
  return t;
}

void setTimeouts(wsStream& ws, std::chrono::milliseconds handshake, std::chrono::milliseconds idle) {
  ws.set_option(timeouts(handshake, idle));
}

wsStream handshakeStream(ByteStream stream, std::chrono::milliseconds handshake) {
  // Cleared so the byte stream's own expiry cannot cut the WebSocket short; only the handshake
  // limit set below bounds the upgrade.
  stream.expires_never();
  wsStream ws(std::move(stream));
  setTimeouts(ws, handshake, std::chrono::milliseconds(0));
  return ws;
}

}  // namespace detail
}  // namespace ovelis::base
