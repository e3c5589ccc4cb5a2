/*
 * Implements the blocking network helpers with POSIX sockets, poll and Linux UDP offload options.
 * Probes and short exchanges use nonblocking sockets and wait through poll, so each call keeps to
 * its own limit or deadline and leaves no timeout set on the socket. UDPSocket and BlockingTCP
 * speak IPv4 only, and convert Asio endpoints through the detail sockaddr helpers. The offload
 * functions work on the native handles of Asio sockets. Errors come back as system_category codes
 * made from errno.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>

#include "platform/net.h"
#include "platform/sockaddr_v4.h"

namespace ovelis::platform {

namespace {

std::error_code sysErr(int e) { return {e, std::system_category()}; }

int fdOf(const Socket& s) { return static_cast<int>(s.Native()); }

using detail::AddrOf, detail::ToSockaddr, detail::V4Addr;

// Waits for `events` on fd until the deadline; false when it passed first or the wait failed.
bool waitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputes the time left before each poll, so an EINTR restart never stretches the wait past
    // the deadline; the 1 << 30 cap keeps the millisecond count inside poll's int.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    // Other poll failures also return false, so callers report them as ETIMEDOUT, just like a
    // passed deadline.
    if (n < 0) return false;
  }
}

}  // namespace

TCPProbe ProbeTCP(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  TCPProbe out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep getaddrinfo from any resolver lookup, and only the first result is
  // tried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    out.addressError = ::gai_strerror(rc);
    return out;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // Nonblocking, so connect returns at once and the wait below can be limited.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = sysErr(errno);
    return out;
  }
  if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
    ::close(fd);
    return out;
  }
  if (errno != EINPROGRESS) {
    out.err = sysErr(errno);
    ::close(fd);
    return out;
  }
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    // An EINTR restarts the poll with the full limit again.
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    ::close(fd);
    out.timedOut = true;
    return out;
  }
  // errno is saved before getsockopt and close can overwrite it.
  int pollErr = errno;
  // SO_ERROR holds the outcome of the pending connect: 0 when it was accepted, otherwise the
  // connect's own error, such as ECONNREFUSED.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  ::close(fd);
  if (rc < 0) {
    out.err = sysErr(pollErr);
  } else if (soerr != 0) {
    out.err = sysErr(soerr);
  }
  return out;
}

UDPSocket UDPSocket::OpenV4(std::error_code& ec) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = sysErr(errno);
    return UDPSocket();
  }
  ec.clear();
  return UDPSocket(fd);
}

std::error_code UDPSocket::Bind(const boost::asio::ip::udp::endpoint& local) {
  sockaddr_in sa{};
  if (!ToSockaddr(local, sa)) return sysErr(EAFNOSUPPORT);
  if (::bind(fdOf(s_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return sysErr(errno);
  return {};
}

std::error_code UDPSocket::Connect(const boost::asio::ip::udp::endpoint& peer) {
  sockaddr_in sa{};
  if (!ToSockaddr(peer, sa)) return sysErr(EAFNOSUPPORT);
  if (::connect(fdOf(s_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return sysErr(errno);
  return {};
}

std::error_code UDPSocket::LocalEndpoint(boost::asio::ip::udp::endpoint& out) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fdOf(s_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return sysErr(errno);
  if (sa.sin_family != AF_INET) return sysErr(EAFNOSUPPORT);
  out = boost::asio::ip::udp::endpoint(AddrOf(sa), ntohs(sa.sin_port));
  return {};
}

std::error_code UDPSocket::SendTo(const void* data, std::size_t n, const boost::asio::ip::udp::endpoint& to) {
  sockaddr_in sa{};
  if (!ToSockaddr(to, sa)) return sysErr(EAFNOSUPPORT);
  if (::sendto(fdOf(s_), data, n, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) return sysErr(errno);
  return {};
}

UDPSocket::Wait UDPSocket::WaitReadable(std::chrono::milliseconds limit, std::error_code& ec) {
  ec.clear();
  // A limit that is already spent times out without calling poll.
  if (limit.count() <= 0) return Wait::kTimedOut;
  pollfd p{fdOf(s_), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(limit.count(), 1 << 30)));
  if (r > 0) return Wait::kReady;
  // An interrupted poll falls through to kTimedOut with ec clear.
  if (r < 0 && errno != EINTR) {
    ec = sysErr(errno);
    return Wait::kFailed;
  }
  return Wait::kTimedOut;
}

std::size_t UDPSocket::ReceiveFrom(void* buf, std::size_t n, boost::asio::ip::udp::endpoint& from, std::error_code& ec) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t r = ::recvfrom(fdOf(s_), buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) {
    // EAGAIN is reported as EWOULDBLOCK, so callers test a single code whichever one the system
    // uses.
    ec = sysErr(errno == EAGAIN ? EWOULDBLOCK : errno);
    return 0;
  }
  ec.clear();
  // A sender that is not IPv4 leaves from as a default endpoint.
  from = sa.sin_family == AF_INET ? boost::asio::ip::udp::endpoint(AddrOf(sa), ntohs(sa.sin_port))
                                  : boost::asio::ip::udp::endpoint();
  return static_cast<std::size_t>(r);
}

std::error_code BlockingTCP::Connect(const boost::asio::ip::tcp::endpoint& peer, Deadline deadline) {
  if (!peer.address().is_v4()) return sysErr(EAFNOSUPPORT);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysErr(errno);
  // The socket is stored before connecting, so SendAll and ReadExact use it afterwards.
  s_ = Socket(fd);
  sockaddr_in sa = V4Addr(peer.address().to_v4(), peer.port());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
  if (errno != EINPROGRESS) return sysErr(errno);
  // A passed deadline reports ETIMEDOUT; otherwise SO_ERROR gives the connect's own result.
  if (!waitUntil(fd, POLLOUT, deadline)) return sysErr(ETIMEDOUT);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sysErr(errno);
  return err != 0 ? sysErr(err) : std::error_code();
}

std::error_code BlockingTCP::SendAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    ssize_t n = ::send(fdOf(s_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer waits for room until the deadline instead of failing.
    if (n < 0 && errno == EAGAIN) {
      if (!waitUntil(fdOf(s_), POLLOUT, deadline)) return sysErr(ETIMEDOUT);
      continue;
    }
    if (n < 0) return sysErr(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code BlockingTCP::ReadExact(std::string& out, std::size_t n, Deadline deadline) {
  // out is sized to n first and filled in place; after an error it still holds n bytes, of which
  // only the first got were read.
  out.assign(n, '\0');
  for (std::size_t got = 0; got < n;) {
    if (!waitUntil(fdOf(s_), POLLIN, deadline)) return sysErr(ETIMEDOUT);
    ssize_t r = ::recv(fdOf(s_), out.data() + got, n - got, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return sysErr(errno);
    // Zero bytes means the peer closed before n bytes arrived, and this is reported as
    // connection_reset.
    if (r == 0) return make_error_code(std::errc::connection_reset);
    got += static_cast<std::size_t>(r);
  }
  return {};
}

void EnableReceiveCoalescing(boost::asio::ip::udp::socket& s) {
  int on = 1;
  ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
}

std::size_t ReceiveCoalesced(boost::asio::ip::udp::socket& s, void* buf, std::size_t n,
                             boost::asio::ip::udp::endpoint& from, std::size_t& segment, std::error_code& ec) {
  iovec iov{buf, n};
  // Room for one int control message, which carries the GRO segment size.
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  // The endpoint's own storage receives the sender address, and is then resized to the length the
  // kernel wrote.
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  ssize_t got = ::recvmsg(s.native_handle(), &msg, 0);
  if (got < 0) {
    ec = sysErr(errno);
    return 0;
  }
  ec.clear();
  from.resize(msg.msg_namelen);
  // Without a GRO message, the whole read is one datagram; with one, three 1200-byte datagrams
  // arrive as got 3600 and segment 1200.
  segment = static_cast<std::size_t>(got);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  return static_cast<std::size_t>(got);
}

std::error_code SendSegmented(boost::asio::ip::udp::socket& s, const void* data, std::size_t n, std::size_t segment,
                              const boost::asio::ip::udp::endpoint& to, bool& unsupported) {
  unsupported = false;
  iovec iov{const_cast<void*>(data), n};
  // Room for the single UDP_SEGMENT message, which carries a 16-bit segment size.
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel splits the buffer at this size, so n 3000 with segment 1200 goes out as 1200, 1200
  // and 600 bytes.
  std::uint16_t size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  if (::sendmsg(s.native_handle(), &msg, 0) >= 0) return {};
  int e = errno;
  // These errors mean the kernel or device rejects segmentation; the error is still returned
  // alongside the flag.
  unsupported = e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP;
  return sysErr(e);
}

std::error_code ResolveIPv4(const std::string& host, std::vector<boost::asio::ip::address_v4>& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // A single socket type keeps getaddrinfo from repeating each address for each protocol.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // getaddrinfo's EAI codes are not errno values, so any failure other than EAI_SYSTEM becomes
  // EHOSTUNREACH.
  if (rc != 0) return sysErr(rc == EAI_SYSTEM ? errno : EHOSTUNREACH);
  detail::AppendDistinctV4(res, out);
  ::freeaddrinfo(res);
  return {};
}

std::vector<std::string> SystemDNSServers() {
  std::vector<std::string> out;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  // Stops after three servers; a missing or unreadable file gives an empty list.
  while (std::getline(in, line) && out.size() < 3) {
    std::istringstream ls(line);
    std::string key, value;
    ls >> key >> value;
    in_addr a{};
    // Only IPv4 nameserver lines count, and each one gets port 53 appended.
    if (key == "nameserver" && ::inet_pton(AF_INET, value.c_str(), &a) == 1) out.push_back(value + ":53");
  }
  return out;
}

std::error_code InterfaceAddresses(std::vector<InterfaceAddress>& out) {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return sysErr(errno);
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    InterfaceAddress e;
    e.name = a->ifa_name;
    // Cuts off an address label, so "eth0:1" becomes "eth0".
    if (auto colon = e.name.find(':'); colon != std::string::npos) e.name.resize(colon);
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    e.hasNetmask = a->ifa_netmask != nullptr;
    // Only the IPv4 and IPv6 families get an address; link entries and other families are kept
    // with none.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      e.address = boost::asio::ip::address_v4(b);
    } else if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      e.address = boost::asio::ip::address_v6(b);
    }
    // Entries are appended, and out is not cleared first.
    out.push_back(std::move(e));
  }
  ::freeifaddrs(head);
  return {};
}

// if_nametoindex gives 0 for a name it does not know.
unsigned InterfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace ovelis::platform
