// Every Beast HTTP read and write on a ByteStream is instantiated here, once.
#include "base/http_io.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace ovelis::base {

namespace http = boost::beast::http;
using boost::system::error_code;

asio::awaitable<error_code> ReadHTTPRequestHeader(ByteStream& stream, boost::beast::flat_buffer& buf,
                                                  HTTPRequestParser& parser) {
  error_code ec;
  // redirect_error stores a failure in ec instead of throwing, so each of these returns the Beast
  // or Asio error as a value.
  co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<error_code> ReadHTTPRequest(ByteStream& stream, boost::beast::flat_buffer& buf, HTTPRequestParser& parser) {
  error_code ec;
  // The parser keeps its state, so after ReadHTTPRequestHeader only the body is read; buf may
  // already hold bytes read past the header and must be the same buffer.
  co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<error_code> WriteHTTPResponse(ByteStream& stream, const HTTPResponse& res) {
  error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace ovelis::base
