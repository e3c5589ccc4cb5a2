// Opening WebSockets: the one byte-stream type every HTTP server and WebSocket of the service
// runs on, and the upgrade in both roles. Includes Beast's core and HTTP message types; the
// operations themselves are compiled in websocket_*.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "base/stop.h"
#include "base/websocket.h"

namespace ovelis::base {

// TCP and UNIX sockets (a usbmux tunnel is one) alike: a tcp::socket or
// local::stream_protocol::socket converts to it by move.
using ByteStream = boost::beast::basic_stream<asio::generic::stream_protocol>;
using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct WSAcceptOptions {
  // Bounds the upgrade and, later, the close handshake.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Answered in Sec-WebSocket-Protocol when not empty.
  std::string subprotocol;
};

struct WSAccepted {
  std::unique_ptr<WebSocket> ws;  // null when the upgrade failed
  boost::system::error_code ec;
};

// Answers `req`, an upgrade already read from `stream`.
asio::awaitable<WSAccepted> AcceptWebSocket(ByteStream stream, const HTTPRequest& req, WSAcceptOptions opts);
// Reads the upgrade request from `stream` itself, then answers it.
asio::awaitable<WSAccepted> AcceptWebSocket(ByteStream stream, WSAcceptOptions opts);

struct WSDialOptions {
  std::string host;  // the Host header, "host:port"
  std::string target = "/";
  std::string subprotocol;  // offered when not empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};  // the whole upgrade
};

struct WSDialed {
  std::unique_ptr<WebSocket> ws;  // null when the upgrade failed
  boost::system::error_code ec;
  int status = 0;  // the answer's HTTP status; 0 when none was read
  std::string subprotocol;
  std::string body;  // of a refusal
};

// The client's upgrade on a connected `stream`.
asio::awaitable<WSDialed> DialWebSocket(ByteStream stream, WSDialOptions opts);

struct WSURLDialOptions {
  std::chrono::milliseconds timeout{10000};  // resolving, connecting, TLS and the upgrade together
  std::string caFile;  // for wss: a PEM bundle trusted besides the system's certificates
};

// Dials a "ws://" or "wss://" URL; a wss server's certificate is verified against the URL's host.
// Errors name the host and port, never the URL, whose query may carry a credential. The
// connection runs on a strand of `ex`.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> DialWebSocketURL(asio::any_io_executor ex, Stop stop, std::string url,
                                                                     WSURLDialOptions opts);

// An address as text: "1.2.3.4:5", "[::1]:5", "unix:/path" or "unix"; empty for other families.
std::string EndpointText(const asio::generic::stream_protocol::endpoint& ep);
// The peer of a connected socket as EndpointText gives it; empty when it is unknown.
std::string PeerText(const asio::generic::stream_protocol::socket& s);
// Whether the peer is this machine over IP (IPv4-mapped IPv6 included).
bool PeerIsLoopback(const asio::generic::stream_protocol::socket& s);

}  // namespace ovelis::base
