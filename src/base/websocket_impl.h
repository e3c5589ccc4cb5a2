// Internal to the WebSocket layer: what websocket_accept.cpp and websocket_dial.cpp hand to the
// connection class in websocket_io.cpp.
#pragma once

#include <chrono>
#include <memory>

#include <boost/beast/websocket/stream.hpp>

#include "base/websocket_stream.h"

namespace ovelis::base::detail {

using wsStream = boost::beast::websocket::stream<ByteStream>;

// An open stream as a WebSocket; the timeouts set on it stay.
std::unique_ptr<WebSocket> wrapWebSocket(wsStream ws);

// The time limits below as Beast's option.
boost::beast::websocket::stream_base::timeout timeouts(std::chrono::milliseconds handshake,
                                                       std::chrono::milliseconds idle);

// Bounds the opening and closing handshakes by `handshake`; with a non-zero `idle`, pings the peer
// after half of it without anything received and closes the connection after all of it.
void setTimeouts(wsStream& ws, std::chrono::milliseconds handshake, std::chrono::milliseconds idle);

// `stream` ready for its opening handshake: bounded by the WebSocket's own time limit, not the
// byte stream's expiry.
wsStream handshakeStream(ByteStream stream, std::chrono::milliseconds handshake);

}  // namespace ovelis::base::detail
