// Internal to the WebSocket layer: what websocket_accept.cpp and websocket_dial.cpp hand to the
// connection class in websocket_io.cpp.
#pragma once

#include <memory>

#include <boost/beast/websocket/stream.hpp>

#include "base/websocket_stream.h"

namespace ovelis::base::detail {

using wsStream = boost::beast::websocket::stream<ByteStream>;

// An open stream as a WebSocket; the timeouts set on it stay.
std::unique_ptr<WebSocket> wrapWebSocket(wsStream ws);

}  // namespace ovelis::base::detail
