// Which IPv4 addresses phones can reach this machine at: the usable LAN addresses, the address
// of the default route first, and a one-line-per-adapter diagnostic report. Nothing is cached:
// every call reads the interfaces again, and the route probe sends no traffic.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelis::netutil {

// 4 bytes for IPv4, 16 for IPv6; IPv4-mapped IPv6 (::ffff:a.b.c.d) counts as IPv4 everywhere.
using IP = std::vector<std::uint8_t>;
using IPv4 = std::array<std::uint8_t, 4>;

struct IPv4Selection {
  std::vector<std::string> Candidates;  // usable addresses in interface order, no duplicates
  std::string Primary;                  // usable route-source address, "" when none
  std::vector<std::string> Advertised;  // Primary first, then the other candidates

  // The one address to use when a single local address is needed; "" when none.
  std::string Selected() const;
};

IPv4Selection SelectIPv4s();
// The Advertised list of a fresh selection.
std::vector<std::string> UsableIPv4s();
// Diagnostic lines, one per interface, then "route-src=...".
std::vector<std::string> InterfaceReport();

// One interface as the operating system lists it.
struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<IP> Addrs;  // networks and bare addresses; other kinds are left out
  base::Error AddrErr;    // the address list could not be read
};

// The operating-system facts the selection rests on; tests substitute synthetic ones.
struct System {
  std::function<base::Result<std::vector<NetInterface>>()> Interfaces;
  // The local address the system would use towards the internet; none on any failure.
  std::function<std::optional<IP>()> RouteSource;
};

// The real facts: getifaddrs and a connected (never written) UDP socket.
System OSSystem();

IPv4Selection SelectIPv4s(const System& sys);
std::vector<std::string> InterfaceReport(const System& sys);

// The benchmarking network 198.18.0.0/15, for dropping DNS answers that point into it.
struct IPv4Net {
  IPv4 IP;
  IPv4 Mask;
  bool Contains(const netutil::IP& ip) const;
};
extern const IPv4Net kBenchmarkNet;

// Building blocks, exposed for tests.
std::optional<IPv4> to4(const IP& ip);
std::string formatIPv4(const IPv4& ip);
bool isVirtualName(std::string_view name);
bool isUnreachableRange(const IP& ip);
std::vector<std::string> mergePrimary(std::vector<std::string> list, const std::string& primary);

}  // namespace ovelis::netutil
