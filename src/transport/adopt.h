// Wrapping a WebSocket that another component opened (USB tunnels, manual-IP and reverse
// connects) so that LANServer::HandleConnWithOptions can run a device session on it.
//
// The stream should have been created on a strand (asio::make_strand(io)): the session runs its
// reader and writer on the stream's executor. A client-role stream is fine; the session protocol
// is the same in both directions of the handshake.
#pragma once

#include <memory>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/ws_conn.h"

namespace ovelis::transport {

using TCPWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using UnixWebSocket =
    boost::beast::websocket::stream<boost::beast::basic_stream<boost::asio::local::stream_protocol>>;

std::unique_ptr<detail::wsConn> AdoptWebSocket(TCPWebSocket ws);
std::unique_ptr<detail::wsConn> AdoptWebSocket(UnixWebSocket ws);

}  // namespace ovelis::transport
