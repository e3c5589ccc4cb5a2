// Network facilities Asio leaves out: the machine's interfaces and their addresses, and blocking
// socket calls with a time limit for probes that run on a thread of their own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/sockets.h"

namespace ovelis::platform {

struct TCPProbe {
  std::error_code err;       // system_category; clear when something accepted the connection
  bool timedOut = false;     // no answer within the limit
  std::string addressError;  // the system's text when host or port is not numeric
};

// Connects to a numeric host and port within `limit` and closes at once: whether something listens.
TCPProbe ProbeTCP(const std::string& host, const std::string& port, std::chrono::milliseconds limit);

// An IPv4 UDP socket for short blocking exchanges (STUN, DNS) on a thread of their own. Every wait
// has its own limit, so no timeout or mode stays set on the socket for whoever gets it next.
class UDPSocket {
 public:
  UDPSocket() = default;
  explicit UDPSocket(NativeHandle h) : s_(h) {}
  static UDPSocket OpenV4(std::error_code& ec);

  bool IsOpen() const { return s_.IsOpen(); }
  NativeHandle Native() const { return s_.Native(); }
  NativeHandle Release() { return s_.Release(); }

  std::error_code Bind(const boost::asio::ip::udp::endpoint& local);
  // Sends nothing: the system only picks the route and the source address.
  std::error_code Connect(const boost::asio::ip::udp::endpoint& peer);
  std::error_code LocalEndpoint(boost::asio::ip::udp::endpoint& out) const;
  std::error_code SendTo(const void* data, std::size_t n, const boost::asio::ip::udp::endpoint& to);

  enum class Wait { kReady, kTimedOut, kFailed };
  // Waits up to `limit` for a datagram to read (interrupted waits are kTimedOut too).
  Wait WaitReadable(std::chrono::milliseconds limit, std::error_code& ec);
  // Reads one waiting datagram without blocking: its size and sender; ec would_block when none waits.
  std::size_t ReceiveFrom(void* buf, std::size_t n, boost::asio::ip::udp::endpoint& from, std::error_code& ec);

 private:
  Socket s_;
};

// A TCP connection for a short blocking exchange on a thread of its own; every call keeps to the
// deadline it is given.
class BlockingTCP {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  std::error_code Connect(const boost::asio::ip::tcp::endpoint& peer, Deadline deadline);
  std::error_code SendAll(std::string_view data, Deadline deadline);
  // Exactly n bytes; an error (eof for a peer that closed) when they do not all come in time.
  std::error_code ReadExact(std::string& out, std::size_t n, Deadline deadline);

 private:
  Socket s_;
};

// Runs of datagrams in one call: the system may coalesce what arrives (receive offload) and split
// one large send into datagrams (segmentation offload).
void EnableReceiveCoalescing(boost::asio::ip::udp::socket& s);
// One receive without blocking: its size and sender, and in `segment` the size of each datagram of
// a coalesced run (the whole size when there is one datagram).
std::size_t ReceiveCoalesced(boost::asio::ip::udp::socket& s, void* buf, std::size_t n,
                             boost::asio::ip::udp::endpoint& from, std::size_t& segment, std::error_code& ec);
// Sends n bytes as datagrams of `segment` bytes (the last may be shorter) in one call; `unsupported`
// is set when this system or device cannot, and the caller sends them one by one instead.
std::error_code SendSegmented(boost::asio::ip::udp::socket& s, const void* data, std::size_t n, std::size_t segment,
                              const boost::asio::ip::udp::endpoint& to, bool& unsupported);

// IPv4 addresses of host from the system's resolver; blocks as long as the resolver takes.
std::error_code ResolveIPv4(const std::string& host, std::vector<boost::asio::ip::address_v4>& out);
// The DNS servers this machine is configured with, at most three, as "ip:port".
std::vector<std::string> SystemDNSServers();

// One address of one interface, or the interface itself (no address) as the system lists it.
struct InterfaceAddress {
  std::string name;  // the interface's name, without an address label ("eth0" for "eth0:1")
  bool up = false;
  bool loopback = false;
  std::optional<boost::asio::ip::address> address;  // IPv4 or IPv6 only
  bool hasNetmask = false;
};

// Every entry in the system's order (on Linux each link first, then the addresses).
std::error_code InterfaceAddresses(std::vector<InterfaceAddress>& out);
// The index of the interface named `name`; 0 when there is none.
unsigned InterfaceIndex(const std::string& name);

}  // namespace ovelis::platform
