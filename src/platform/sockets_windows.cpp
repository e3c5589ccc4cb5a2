#include <cstring>

#include "platform/sockets.h"
#include "platform/win_util.h"

namespace ovelis::platform {

namespace {

// Winsock is started by Asio's first socket; a socket made here first needs it as well.
SOCKET sockOf(NativeHandle h) { return static_cast<SOCKET>(h); }

// AF_UNIX's address as afunix.h lays it out.
struct unixAddress {
  ADDRESS_FAMILY family;
  char path[108];
};

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (h_ != kNoHandle) ::closesocket(sockOf(h_));
    h_ = std::exchange(o.h_, kNoHandle);
  }
  return *this;
}

Socket::~Socket() {
  if (h_ != kNoHandle) ::closesocket(sockOf(h_));
}

// No socketpair here: a loopback connection through a listener that lives for this call only.
std::error_code LocalStreamPair(Socket& a, Socket& b) {
  win::StartWinsock();
  Socket listener(static_cast<NativeHandle>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (sockOf(listener.Native()) == INVALID_SOCKET) return win::LastSocketError();
  BOOL on = TRUE;
  ::setsockopt(sockOf(listener.Native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(sockOf(listener.Native()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(sockOf(listener.Native()), 1) != 0 ||
      ::getsockname(sockOf(listener.Native()), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return win::LastSocketError();
  }
  Socket c(static_cast<NativeHandle>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (sockOf(c.Native()) == INVALID_SOCKET) return win::LastSocketError();
  if (::connect(sockOf(c.Native()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return win::LastSocketError();
  sockaddr_in peer{};
  sockaddr_in mine{};
  int plen = sizeof peer, mlen = sizeof mine;
  ::getsockname(sockOf(c.Native()), reinterpret_cast<sockaddr*>(&mine), &mlen);
  // Only the connection just made is taken: another local program could have dialled the port.
  for (;;) {
    SOCKET s = ::accept(sockOf(listener.Native()), reinterpret_cast<sockaddr*>(&peer), &plen);
    if (s == INVALID_SOCKET) return win::LastSocketError();
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      a = Socket(static_cast<NativeHandle>(s));
      break;
    }
    ::closesocket(s);
    plen = sizeof peer;
  }
  BOOL nodelay = TRUE;
  ::setsockopt(sockOf(a.Native()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  ::setsockopt(sockOf(c.Native()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  b = std::move(c);
  return {};
}

boost::system::error_code AdoptStream(Socket& s, boost::asio::generic::stream_protocol::socket& sock) {
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  int family = AF_INET;
  if (::getsockopt(sockOf(s.Native()), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) == 0) {
    family = info.iAddressFamily;
  }
  boost::system::error_code ec;
  sock.assign(boost::asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), sockOf(s.Native()), ec);
  if (!ec) s.Release();
  return ec;
}

std::size_t LocalSocketPathRoom() { return sizeof(unixAddress::path); }

std::string LocalEndpointText(const boost::asio::generic::stream_protocol::endpoint& ep) {
  if (ep.data()->sa_family != AF_UNIX) return "";
  const auto* un = reinterpret_cast<const unixAddress*>(ep.data());
  std::size_t off = offsetof(unixAddress, path);
  if (ep.size() <= off || un->path[0] == '\0') return "unix";
  return "unix:" + std::string(un->path, strnlen(un->path, ep.size() - off));
}

bool IsIPEndpoint(const boost::asio::generic::stream_protocol::endpoint& ep) {
  int family = ep.data()->sa_family;
  return family == AF_INET || family == AF_INET6;
}

boost::system::error_code BindExclusive(boost::asio::ip::tcp::acceptor& acc, const boost::asio::ip::tcp::endpoint& ep) {
  // Without it a second socket of the same user may bind the port beside ours and take our
  // connections; with it that bind fails with access denied, which is this port being in use.
  // The two options exclude each other; a caller's SO_REUSEADDR gives way.
  BOOL off = FALSE, on = TRUE;
  ::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&off), sizeof off);
  if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return {::WSAGetLastError(), boost::system::system_category()};
  }
  boost::system::error_code ec;
  acc.bind(ep, ec);
  if (ec.value() == WSAEACCES && ec.category() == boost::system::system_category()) {
    ec = boost::asio::error::address_in_use;
  }
  return ec;
}

}  // namespace ovelis::platform
