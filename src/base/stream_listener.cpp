/*
 * Hands an owned descriptor over to an Asio stream socket through the platform layer.
 */
#include "base/stream_listener.h"

namespace ovelis::base {

boost::system::error_code AdoptStream(OwnedFd& fd, asio::generic::stream_protocol::socket& sock) {
  return platform::AdoptStream(fd, sock);
}

}  // namespace ovelis::base
