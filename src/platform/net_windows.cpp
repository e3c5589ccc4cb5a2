/*
 * Implements the platform's network calls on Windows: a one-shot TCP reachability probe, an IPv4
 * UDP socket with bounded waits, a blocking-style TCP stream, name resolution, and listing of DNS
 * servers and interfaces. Socket creation and address lookups start Winsock first. Every timed
 * operation follows one pattern: a non-blocking call, WSAEWOULDBLOCK, then WSAPoll bounded by the
 * time left. Connects then read their outcome from SO_ERROR. Failures come back as std::error_code
 * built from the WSA error. The receive-coalescing and segmented-send entry points take one
 * datagram per call or report unsupported.
 */
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/sockaddr_v4.h"
#include "platform/win_util.h"

namespace ovelis::platform {

namespace {

using win::Code;
using win::LastSocketError;

// Socket keeps the handle as the platform's NativeHandle; this casts it back for Winsock calls.
SOCKET sockOf(const Socket& s) { return static_cast<SOCKET>(s.Native()); }

SOCKET newSocket(int family, int type, int proto) {
  win::StartWinsock();
  // The socket allows overlapped I/O and is not inherited by child processes. On failure it is
  // INVALID_SOCKET, which each caller checks.
  return ::WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool setNonBlocking(SOCKET s, bool on) {
  u_long v = on ? 1 : 0;
  // FIONBIO switches non-blocking mode; the result is true when ioctlsocket succeeded.
  return ::ioctlsocket(s, FIONBIO, &v) == 0;
}

using detail::AddrOf, detail::ToSockaddr, detail::V4Addr;

// Waits for `events` until the deadline; false when it passed first or the wait failed.
bool waitUntil(SOCKET s, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so repeated polls together never wait past the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    WSAPOLLFD p{s, events, 0};
    // The timeout is capped at 2^30 ms so the conversion to int cannot overflow for a distant
    // deadline.
    int n = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    // Any reported event counts as ready, including POLLERR or POLLHUP from a failed connect; the
    // caller reads the actual outcome.
    if (n > 0) return true;
    // A poll failure ends the wait. A zero result (timeout) loops back to recheck the deadline.
    if (n < 0) return false;
  }
}

// A connect's outcome once the socket reports writable or failed.
std::error_code connectResult(SOCKET s) {
  int err = 0;
  int len = sizeof err;
  // SO_ERROR holds the pending error of the asynchronous connect, or 0 when it succeeded.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return LastSocketError();
  // For example, a refused connect yields WSAECONNREFUSED here rather than an empty code.
  return err != 0 ? Code(static_cast<DWORD>(err)) : std::error_code();
}

}  // namespace

// Probes whether a numeric host and port accept a TCP connection within `limit`, trying only the
// first resolved address. addressError is set for a bad address and err for socket failures or a
// refused connect. timedOut is set when the poll expires. A result with nothing set means the
// connection was made.
TCPProbe ProbeTCP(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  TCPProbe out;
  win::StartWinsock();
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With numeric-only flags no DNS query is made, so a host name fails resolution and ends up in
  // addressError.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  ADDRINFOW* res = nullptr;
  if (int rc = ::GetAddrInfoW(win::Widen(host).c_str(), win::Widen(port).c_str(), &hints, &res); rc != 0) {
    out.addressError = SystemErrorText(rc);
    return out;
  }
  // Frees the address list on every return path below.
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> guard(res, ::FreeAddrInfoW);
  Socket s(static_cast<NativeHandle>(newSocket(res->ai_family, SOCK_STREAM, IPPROTO_TCP)));
  if (sockOf(s) == INVALID_SOCKET) {
    out.err = LastSocketError();
    return out;
  }
  setNonBlocking(sockOf(s), true);
  // An immediate success returns the default result, with nothing set.
  if (::connect(sockOf(s), res->ai_addr, static_cast<int>(res->ai_addrlen)) == 0) return out;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    out.err = LastSocketError();
    return out;
  }
  // A refused connection is reported as an exception, not as writable.
  WSAPOLLFD p{sockOf(s), POLLWRNORM, 0};
  // This is a single poll bounded by `limit`. Zero ready sockets means the connect is still
  // pending, which counts as a timeout.
  int rc = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(limit.count(), 1 << 30)));
  if (rc == 0) {
    out.timedOut = true;
    return out;
  }
  if (rc < 0) {
    out.err = LastSocketError();
    return out;
  }
  // The socket is writable or in error, and SO_ERROR tells which; a refusal shows up here as a
  // non-zero code.
  out.err = connectResult(sockOf(s));
  return out;
}

// Creates an IPv4 UDP socket. On failure it returns an empty UDPSocket with ec set.
UDPSocket UDPSocket::OpenV4(std::error_code& ec) {
  SOCKET s = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    ec = LastSocketError();
    return UDPSocket();
  }
  // A datagram the peer's port refused must not fail the next receive (Windows reports it so).
  BOOL off = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  // ec is cleared only on the success path, so a stale error from the caller does not outlive a
  // successful open.
  ec.clear();
  return UDPSocket(static_cast<NativeHandle>(s));
}

// Accepts only IPv4: ToSockaddr rejects other families, which is reported as WSAEAFNOSUPPORT
// before any system call.
std::error_code UDPSocket::Bind(const boost::asio::ip::udp::endpoint& local) {
  sockaddr_in sa{};
  if (!ToSockaddr(local, sa)) return Code(WSAEAFNOSUPPORT);
  if (::bind(sockOf(s_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return LastSocketError();
  return {};
}

// Connecting a UDP socket sets its default destination and limits received datagrams to that peer.
std::error_code UDPSocket::Connect(const boost::asio::ip::udp::endpoint& peer) {
  sockaddr_in sa{};
  if (!ToSockaddr(peer, sa)) return Code(WSAEAFNOSUPPORT);
  if (::connect(sockOf(s_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return LastSocketError();
  return {};
}

// Reports the bound address, such as the port the system picked after a bind to port 0. A name
// that is not IPv4 yields WSAEAFNOSUPPORT.
std::error_code UDPSocket::LocalEndpoint(boost::asio::ip::udp::endpoint& out) const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(sockOf(s_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastSocketError();
  if (sa.sin_family != AF_INET) return Code(WSAEAFNOSUPPORT);
  out = boost::asio::ip::udp::endpoint(AddrOf(sa), ntohs(sa.sin_port));
  return {};
}

// Only a negative return counts as failure. On a datagram socket, sendto sends the whole datagram
// or fails.
std::error_code UDPSocket::SendTo(const void* data, std::size_t n, const boost::asio::ip::udp::endpoint& to) {
  sockaddr_in sa{};
  if (!ToSockaddr(to, sa)) return Code(WSAEAFNOSUPPORT);
  if (::sendto(sockOf(s_), static_cast<const char*>(data), static_cast<int>(n), 0, reinterpret_cast<const sockaddr*>(&sa),
               sizeof sa) < 0) {
    return LastSocketError();
  }
  return {};
}

UDPSocket::Wait UDPSocket::WaitReadable(std::chrono::milliseconds limit, std::error_code& ec) {
  ec.clear();
  // Returns kTimedOut at once for a non-positive limit. This also keeps a negative timeout, which
  // WSAPoll treats as infinite, from reaching it.
  if (limit.count() <= 0) return Wait::kTimedOut;
  WSAPOLLFD p{sockOf(s_), POLLRDNORM, 0};
  int r = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(limit.count(), 1 << 30)));
  // Any event, including an error condition, is kReady; the following ReceiveFrom reports the
  // error.
  if (r > 0) return Wait::kReady;
  if (r < 0) {
    ec = LastSocketError();
    return Wait::kFailed;
  }
  return Wait::kTimedOut;
}

// Reads one datagram without blocking. The socket is switched to non-blocking around the single
// recvfrom and back to blocking afterwards. A call after a spurious readiness therefore returns
// operation_would_block instead of hanging.
std::size_t UDPSocket::ReceiveFrom(void* buf, std::size_t n, boost::asio::ip::udp::endpoint& from, std::error_code& ec) {
  sockaddr_in sa{};
  int len = sizeof sa;
  setNonBlocking(sockOf(s_), true);
  int r = ::recvfrom(sockOf(s_), static_cast<char*>(buf), static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  // The error is captured before setNonBlocking runs, because its ioctlsocket call could overwrite
  // WSAGetLastError.
  int err = r < 0 ? ::WSAGetLastError() : 0;
  setNonBlocking(sockOf(s_), false);
  if (r < 0) {
    ec = err == WSAEWOULDBLOCK ? std::make_error_code(std::errc::operation_would_block) : Code(static_cast<DWORD>(err));
    return 0;
  }
  ec.clear();
  // A sender that is not IPv4 is reported as a default endpoint.
  from = sa.sin_family == AF_INET ? boost::asio::ip::udp::endpoint(AddrOf(sa), ntohs(sa.sin_port))
                                  : boost::asio::ip::udp::endpoint();
  return static_cast<std::size_t>(r);
}

// Accepts only IPv4 peers. The new socket replaces s_ before connecting, so it is owned even when
// the connect fails. It stays non-blocking afterwards, and SendAll and ReadExact rely on that by
// polling on WSAEWOULDBLOCK.
std::error_code BlockingTCP::Connect(const boost::asio::ip::tcp::endpoint& peer, Deadline deadline) {
  if (!peer.address().is_v4()) return Code(WSAEAFNOSUPPORT);
  SOCKET s = newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return LastSocketError();
  s_ = Socket(static_cast<NativeHandle>(s));
  setNonBlocking(s, true);
  sockaddr_in sa = V4Addr(peer.address().to_v4(), peer.port());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return LastSocketError();
  // Both a passed deadline and a poll failure are reported as WSAETIMEDOUT.
  if (!waitUntil(s, POLLWRNORM, deadline)) return Code(WSAETIMEDOUT);
  return connectResult(s);
}

// Loops until every byte is sent, waiting for writability whenever the send buffer is full. Each
// send is capped at 2^30 bytes to fit the int length. For example, 10 bytes with 4 accepted leaves
// 6 for the next pass.
std::error_code BlockingTCP::SendAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    int n = ::send(sockOf(s_), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!waitUntil(sockOf(s_), POLLWRNORM, deadline)) return Code(WSAETIMEDOUT);
      continue;
    }
    if (n < 0) return LastSocketError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills out with exactly n bytes, waiting for readability before each recv and writing after the
// `got` bytes already read; with n = 0 nothing is waited for. A zero-byte recv means the peer
// closed early and becomes connection_reset. A WSAEWOULDBLOCK after readiness only waits again.
std::error_code BlockingTCP::ReadExact(std::string& out, std::size_t n, Deadline deadline) {
  out.assign(n, '\0');
  for (std::size_t got = 0; got < n;) {
    if (!waitUntil(sockOf(s_), POLLRDNORM, deadline)) return Code(WSAETIMEDOUT);
    int r = ::recv(sockOf(s_), out.data() + got, static_cast<int>(n - got), 0);
    if (r < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (r < 0) return LastSocketError();
    if (r == 0) return make_error_code(std::errc::connection_reset);
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// Windows has no receive coalescing or segmentation offload for a socket the program reads itself
// (USO/URO need Windows 11 and are left out): one datagram a call.
void EnableReceiveCoalescing(boost::asio::ip::udp::socket&) {}

// Works like ReceiveFrom on an asio socket: one datagram, non-blocking for this call only, with
// the socket's previous mode restored. segment equals the whole datagram because nothing is
// coalesced here.
std::size_t ReceiveCoalesced(boost::asio::ip::udp::socket& s, void* buf, std::size_t n,
                             boost::asio::ip::udp::endpoint& from, std::size_t& segment, std::error_code& ec) {
  boost::system::error_code bec;
  const bool wasNonBlocking = s.non_blocking();
  s.non_blocking(true, bec);
  std::size_t got = s.receive_from(boost::asio::buffer(buf, n), from, 0, bec);
  s.non_blocking(wasNonBlocking, bec);
  if (bec) {
    // would_block maps to std::errc so callers can compare it portably. Other errors keep their
    // numeric value in system_category.
    ec = bec == boost::asio::error::would_block ? std::make_error_code(std::errc::operation_would_block)
                                                : std::error_code(bec.value(), std::system_category());
    return 0;
  }
  ec.clear();
  segment = got;
  return got;
}

// Sets unsupported and returns operation_not_supported without sending anything.
std::error_code SendSegmented(boost::asio::ip::udp::socket&, const void*, std::size_t, std::size_t,
                              const boost::asio::ip::udp::endpoint&, bool& unsupported) {
  unsupported = true;
  return std::make_error_code(std::errc::operation_not_supported);
}

// Appends the host's distinct IPv4 addresses to out. SOCK_DGRAM keeps the lookup from returning
// one entry per socket type. Any lookup failure becomes WSAEHOSTUNREACH, so the exact cause is not
// kept.
std::error_code ResolveIPv4(const std::string& host, std::vector<boost::asio::ip::address_v4>& out) {
  win::StartWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(win::Widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) return Code(WSAEHOSTUNREACH);
  detail::AppendDistinctV4(res, out);
  ::FreeAddrInfoW(res);
  return {};
}

std::vector<std::string> SystemDNSServers() {
  std::vector<std::string> out;
  ULONG size = 0;
  // The first call, with no buffer, only reports the needed size through ERROR_BUFFER_OVERFLOW.
  // Any other result yields an empty list.
  if (::GetNetworkParams(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return out;
  std::string buf(size, '\0');
  auto* info = reinterpret_cast<FIXED_INFO*>(buf.data());
  if (::GetNetworkParams(info, &size) != NO_ERROR) return out;
  for (const IP_ADDR_STRING* a = &info->DnsServerList; a && out.size() < 3; a = a->Next) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address_v4(a->IpAddress.String, ec);
    if (!ec && !ip.is_unspecified()) out.push_back(ip.to_string() + ":53");
  }
  return out;
}

// Emits one entry per adapter holding only its name, up state and loopback flag. Then one entry
// per IPv4 or IPv6 unicast address follows, copying those flags. The buffer starts at 16 KiB and
// is retried up to four times, with GetAdaptersAddresses raising size to what it needs.
std::error_code InterfaceAddresses(std::vector<InterfaceAddress>& out) {
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.assign(size, '\0');
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Code(rc);
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    InterfaceAddress link;
    link.name = win::Narrow(a->FriendlyName ? a->FriendlyName : L"");
    link.up = a->OperStatus == IfOperStatusUp;
    link.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    out.push_back(link);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      InterfaceAddress e = link;
      const sockaddr* sa = u->Address.lpSockaddr;
      e.hasNetmask = true;
      if (sa && sa->sa_family == AF_INET) {
        e.address = AddrOf(*reinterpret_cast<const sockaddr_in*>(sa));
      } else if (sa && sa->sa_family == AF_INET6) {
        boost::asio::ip::address_v6::bytes_type b;
        // Copies the 16-byte IPv6 address into asio's byte array.
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        e.address = boost::asio::ip::address_v6(b);
      } else {
        // Addresses of other families are skipped without an entry.
        continue;
      }
      out.push_back(std::move(e));
    }
  }
  return {};
}

// Maps an interface alias, the friendly name InterfaceAddresses reports, to its index. Returns 0
// when either conversion fails.
unsigned InterfaceIndex(const std::string& name) {
  NET_LUID luid{};
  if (::ConvertInterfaceAliasToLuid(win::Widen(name).c_str(), &luid) != NO_ERROR) return 0;
  NET_IFINDEX index = 0;
  return ::ConvertInterfaceLuidToIndex(&luid, &index) == NO_ERROR ? index : 0;
}

}  // namespace ovelis::platform
