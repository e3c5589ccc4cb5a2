// Internal to the WebSocket layer: a dial by URL (websocket_url.cpp) hands a connected TCP stream
// to the TLS dial (websocket_tls.cpp), which wraps the TLS stream (its reads and writes,
// instantiated in websocket_tls_io.cpp). Three units, so none carries all of Beast's TLS code.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/websocket_url_impl.h"

namespace ovelis::base::detail {

using tlsWsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<ByteStream>>;

// An open TLS WebSocket; `owner` (its TLS context) lives as long as the connection.
std::unique_ptr<WebSocket> wrapTLSWebSocket(tlsWsStream ws, std::shared_ptr<void> owner);

}  // namespace ovelis::base::detail
