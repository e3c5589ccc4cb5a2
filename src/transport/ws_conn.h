// The first request of a device's connection: the preview page or a WebSocket upgrade.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.h"
#include "base/websocket.h"

namespace ovelis::transport::detail {

using boost::system::error_code;

// What the first request on a fresh connection turned out to be.
struct acceptResult {
  std::unique_ptr<base::WebSocket> conn;  // set when it was a WebSocket upgrade that was accepted
  std::string target;            // the request target, for the query string
  std::string remote;            // the peer address as text
  std::string acceptError;       // an upgrade whose handshake failed
  std::string refusedOrigin;     // an upgrade refused for its Origin
};

struct httpPolicy {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds handshakeTimeout{10000};
  // Origins accepted besides none and the server's own host, lower-case "scheme://host[:port]".
  std::vector<std::string> allowedOrigins;
  const std::string* page = nullptr;  // the preview page served to every other request
  // The QR image of the preview page's LAN address ("/qr.svg"), shown only to a browser on this
  // machine; null or empty: none yet.
  std::function<std::shared_ptr<const std::string>()> localQR;
};

// Reads the first request of `sock` (which should run on a strand). A WebSocket upgrade that
// passes the origin policy is accepted and returned; a refused origin is answered 403; every other
// request gets the preview page and the connection is served until the client goes away.
asio::awaitable<acceptResult> AcceptHTTP(asio::generic::stream_protocol::socket sock, httpPolicy policy);

// True for the header pair of a WebSocket upgrade: Connection lists "upgrade" (any case), Upgrade
// is "websocket" (any case).
bool IsUpgrade(const std::string& connection, const std::string& upgrade);

// Whether an upgrade with this Origin header (nullopt: none sent) may be accepted by a server
// reached as `host` (the Host header).
bool OriginAllowed(const std::optional<std::string>& origin, const std::string& host,
                   const std::vector<std::string>& allowed);

}  // namespace ovelis::transport::detail
