// How this machine's UDP traffic looks from outside: a minimal STUN Binding client (XOR-MAPPED
// IPv4 only), the NAT classification, a UDP socket bound to the selected LAN address and an IPv4
// lookup whose DNS exchanges leave from that address, so that a VPN holding the default route is
// not what gets measured. Every failure degrades to "no answer"; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "netutil/ips.h"
#include "platform/net.h"

namespace ovelis::netutil {

inline constexpr char kVerdictBlocked[] = "udp_blocked";
inline constexpr char kVerdictSymmetric[] = "symmetric";
inline constexpr char kVerdictOpen[] = "open";
inline constexpr char kVerdictCone[] = "cone";

struct MappedAddr {
  IPv4 IP{};
  std::uint16_t Port = 0;
  bool operator==(const MappedAddr&) const = default;
  std::string String() const;  // "a.b.c.d:port"
};
using Mapped = std::optional<MappedAddr>;

// The DNS servers the physical lookup asks, in order, each with its own time limit.
struct LookupConfig {
  // Servers of the system's configuration ("ip:port"); empty reads /etc/resolv.conf.
  std::vector<std::string> SystemServers;
  // The public fallback server; a setting so that tests can point it at a loopback fake.
  std::string PublicServer = "223.5.5.5:53";
  // Whether the C library's resolver is the last resort.
  bool SystemResolver = true;
  std::chrono::milliseconds PerResolver{2000};
};

struct StunTiming {
  int Sends = 3;
  std::chrono::milliseconds ReadWait{800};
};

struct ProbeConfig {
  LookupConfig Lookup;
  StunTiming Stun;
};

using UDPSocket = platform::UDPSocket;

// "udp_blocked", "symmetric", "open", "cone", or "" when inconclusive.
std::string ClassifyNAT(const std::vector<Mapped>& results, const Mapped& local);

// Probes host at each port from one socket and classifies what the servers saw.
std::string ProbeNAT(const base::Stop& stop, const std::string& host, const std::vector<std::uint16_t>& ports,
                     const ProbeConfig& cfg = {});

// The public address of `sock` as host:port sees it. Leaves no read deadline on the socket.
Mapped MappedAddress(const base::Stop& stop, UDPSocket& sock, const std::string& host, std::uint16_t port,
                     const ProbeConfig& cfg = {});

// Bound to the selected LAN address when there is one, else to any address; port 0.
base::Result<UDPSocket> ListenUDPPhysical();

// IPv4 addresses of host: a literal as is, else the first resolver whose answer keeps an
// address outside 198.18.0.0/15.
std::vector<std::string> LookupIPv4Physical(const base::Stop& stop, const std::string& host,
                                            const LookupConfig& cfg = {});

// Building blocks, exposed for tests.
Mapped parseXorMapped(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> txid);
Mapped stunBinding(const base::Stop& stop, UDPSocket& sock, const boost::asio::ip::udp::endpoint& server,
                   const StunTiming& timing);
Mapped localIPv4(const UDPSocket& sock, const boost::asio::ip::udp::endpoint& server);
unsigned interfaceIndexFor(const std::string& address);
// Parses "a.b.c.d:port"; false when it is not that.
bool parseHostPort4(const std::string& text, boost::asio::ip::udp::endpoint& out);
// An A query for name with id, or empty when the name is not a valid DNS name.
std::vector<std::uint8_t> buildDNSQuery(const std::string& name, std::uint16_t id);
inline constexpr int kDNSNameError = 3;  // NXDOMAIN
// What a server said to one of our queries.
struct DNSReply {
  int RCode = 0;                // 0: Addresses is the answer (possibly empty); else a refusal
  std::vector<IPv4> Addresses;  // the A records
};
// The reply to query `id`; nullopt when the datagram is not one we can use (another id, a query,
// truncated, cut short), so reading goes on.
std::optional<DNSReply> parseDNSReply(std::span<const std::uint8_t> reply, std::uint16_t id);

}  // namespace ovelis::netutil
