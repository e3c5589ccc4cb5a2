/*
 * Implements the socket helpers on Linux over file descriptors. Socket closes its descriptor
 * unless Release hands it away, LocalStreamPair builds a UNIX-domain pair, and AdoptStream moves a
 * descriptor into an Asio socket of its own family.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/sockets.h"

namespace ovelis::platform {

Socket& Socket::operator=(Socket&& o) noexcept {
  // This guards against self-move, which would otherwise close the handle it keeps.
  if (this != &o) {
    if (h_ != kNoHandle) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, kNoHandle);
  }
  return *this;
}

Socket::~Socket() {
  if (h_ != kNoHandle) ::close(static_cast<int>(h_));
}

std::error_code LocalStreamPair(Socket& a, Socket& b) {
  int fds[2];
  // SOCK_CLOEXEC keeps both ends out of programs this process execs.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {errno, std::system_category()};
  a = Socket(fds[0]);
  b = Socket(fds[1]);
  return {};
}

boost::system::error_code AdoptStream(Socket& s, boost::asio::generic::stream_protocol::socket& sock) {
  // The descriptor is asked for its family; if that query fails, AF_UNIX is used.
  int family = AF_UNIX;
  socklen_t len = sizeof family;
  ::getsockopt(static_cast<int>(s.Native()), SOL_SOCKET, SO_DOMAIN, &family, &len);
  boost::system::error_code ec;
  sock.assign(boost::asio::generic::stream_protocol(family, 0), static_cast<int>(s.Native()), ec);
  // The descriptor is released only on success, so a failed assign leaves it with s.
  if (!ec) s.Release();
  return ec;
}

std::size_t LocalSocketPathRoom() { return sizeof(sockaddr_un::sun_path); }

std::string LocalEndpointText(const boost::asio::generic::stream_protocol::endpoint& ep) {
  if (ep.data()->sa_family != AF_UNIX) return "";
  const auto* un = reinterpret_cast<const sockaddr_un*>(ep.data());
  std::size_t off = offsetof(sockaddr_un, sun_path);
  // An unnamed socket, or an abstract one whose path starts with a zero byte, has no printable
  // path.
  if (ep.size() <= off || un->sun_path[0] == '\0') return "unix";
  // strnlen is bounded by the endpoint's size, since a path that fills sun_path has no terminating
  // zero.
  return "unix:" + std::string(un->sun_path, strnlen(un->sun_path, ep.size() - off));
}

bool IsIPEndpoint(const boost::asio::generic::stream_protocol::endpoint& ep) {
  int family = ep.data()->sa_family;
  return family == AF_INET || family == AF_INET6;
}

boost::system::error_code BindExclusive(boost::asio::ip::tcp::acceptor& acc, const boost::asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec;
  acc.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  return ec;
}

}  // namespace ovelis::platform
