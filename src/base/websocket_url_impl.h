// Internal to the WebSocket layer: what the URL dial (websocket_url.cpp) needs of the TLS dial
// without Beast's TLS headers.
#pragma once

#include <memory>
#include <string>

#include "base/websocket_impl.h"

namespace ovelis::base::detail {

// Where a URL points.
struct wsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string resource;  // path and query
};

// "dial host:port: what[: ec]": never the URL, whose query may carry a credential.
Error dialFailure(const wsTarget& t, const std::string& what, const boost::system::error_code& ec);

// TLS (the certificate verified against t.host) and the upgrade on a connected stream, bounded by
// opts.timeout and `stop`; runs on the stream's strand.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialTLS(ByteStream tcp, wsTarget t, WSURLDialOptions opts,
                                                            Stop stop);

}  // namespace ovelis::base::detail
