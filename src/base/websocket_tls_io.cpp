// The WebSocket connection class over TLS, instantiated here once.
#include "base/websocket_conn.h"
#include "base/websocket_tls_impl.h"

namespace ovelis::base::detail {

std::unique_ptr<WebSocket> wrapTLSWebSocket(tlsWsStream ws, std::shared_ptr<void> owner) {
  return std::make_unique<beastConn<tlsWsStream>>(std::move(ws), std::move(owner));
}

}  // namespace ovelis::base::detail
