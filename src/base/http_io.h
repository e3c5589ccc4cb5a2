// Plain HTTP on a ByteStream: the few reads and writes the service's servers and tools make before
// (or instead of) a WebSocket upgrade. Beast's read and write operations are compiled once, in
// http_io.cpp; callers see only the message and parser types. Time limits are the stream's expiry,
// which the caller sets.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.h"
#include "base/websocket_stream.h"

namespace ovelis::base {

using HTTPRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using HTTPResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Reads a request's header into `parser`, within the parser's header limit.
asio::awaitable<boost::system::error_code> ReadHTTPRequestHeader(ByteStream& stream, boost::beast::flat_buffer& buf,
                                                                 HTTPRequestParser& parser);
// Reads the rest of a request (all of it when nothing was read yet) into `parser`, within its limits.
asio::awaitable<boost::system::error_code> ReadHTTPRequest(ByteStream& stream, boost::beast::flat_buffer& buf,
                                                           HTTPRequestParser& parser);
// Writes `res` whole.
asio::awaitable<boost::system::error_code> WriteHTTPResponse(ByteStream& stream, const HTTPResponse& res);

}  // namespace ovelis::base
