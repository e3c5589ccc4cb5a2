#include "base/stream_listener.h"

#include <sys/socket.h>
#include <unistd.h>

namespace ovelis::base {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

boost::system::error_code AdoptStream(OwnedFd& fd, asio::generic::stream_protocol::socket& sock) {
  int family = AF_UNIX;
  socklen_t len = sizeof family;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_DOMAIN, &family, &len);
  boost::system::error_code ec;
  sock.assign(asio::generic::stream_protocol(family, 0), fd.Get(), ec);
  if (!ec) fd.Release();
  return ec;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ovelis::base
