/*
 * Decides which IPv4 addresses of this machine to advertise, and reports how each adapter was
 * judged. SelectIPv4s collects candidates from a System's interface list, skipping down, loopback
 * and virtually named adapters and unusable ranges. It then takes the route source as the primary
 * address and moves it to the front. OSSystem and test Systems are both read through the same
 * std::function members, so each call reads the interfaces again. InterfaceReport applies the same
 * tests to tag addresses for diagnostics.
 */
#include "netutil/ips.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/net.h"

namespace ovelis::netutil {

namespace {

// Matched case-insensitively as prefixes of the interface name, so "tun" also covers "tun0" and
// "ap" covers any name starting with those letters.
constexpr std::string_view kVirtualPrefixes[] = {
    "utun", "ipsec", "ppp",    "tun",       "tap",  "gif",    "stf",    "wg",
    "tailscale", "zt", "ham",  "hamachi",   "radmin", "vmnet", "vboxnet", "vethernet",
    "veth", "bridge", "docker", "llw",      "awdl", "anpi",   "ap",
};

bool isLoopback(const IPv4& a) { return a[0] == 127; }
bool isLinkLocal(const IPv4& a) { return a[0] == 169 && a[1] == 254; }
bool isPrivate(const IPv4& a) {
  // The 0xf0 mask on the second octet admits 172.16 through 172.31: 31 & 0xf0 is 16, while 32 &
  // 0xf0 is 32.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

base::Result<std::vector<NetInterface>> listInterfaces(const System& sys) {
  // collectIPv4s and onVirtualInterface treat this error as having no interfaces; InterfaceReport
  // prints it as its only line.
  if (!sys.Interfaces) return base::Error::New("no interface source");
  return sys.Interfaces();
}

std::vector<std::string> collectIPv4s(const System& sys) {
  std::vector<std::string> out;
  auto ifs = listInterfaces(sys);
  if (!ifs.Ok()) return out;
  for (const auto& itf : ifs.value) {
    // An interface whose address list could not be read is skipped entirely, as is a down one.
    if (!itf.Up || itf.Loopback || isVirtualName(itf.Name)) continue;
    if (itf.AddrErr) continue;
    for (const auto& ip : itf.Addrs) {
      auto v4 = to4(ip);
      if (!v4 || isLoopback(*v4) || isLinkLocal(*v4) || isUnreachableRange(ip)) continue;
      std::string s = formatIPv4(*v4);
      // The linear search drops an address that a second adapter also lists, keeping its first
      // position in interface order.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
  }
  return out;
}

// The Up flag is not checked here, so an address on a down virtual adapter still counts as
// virtual.
bool onVirtualInterface(const System& sys, const IPv4& ip) {
  auto ifs = listInterfaces(sys);
  if (!ifs.Ok()) return false;
  for (const auto& itf : ifs.value) {
    if (!isVirtualName(itf.Name) || itf.AddrErr) continue;
    for (const auto& a : itf.Addrs) {
      // to4 of an IPv6 address is empty, and an empty optional never equals ip.
      if (to4(a) == ip) return true;
    }
  }
  return false;
}

std::optional<IPv4> routeSourceIPv4(const System& sys) {
  if (!sys.RouteSource) return std::nullopt;
  auto ip = sys.RouteSource();
  if (!ip) return std::nullopt;
  return to4(*ip);
}

std::string primaryIPv4(const System& sys) {
  auto ip = routeSourceIPv4(sys);
  // Any rejection yields "", which mergePrimary takes as no primary, leaving the candidate order
  // unchanged.
  if (!ip || isLoopback(*ip) || isLinkLocal(*ip)) return "";
  if (isUnreachableRange(IP(ip->begin(), ip->end())) || onVirtualInterface(sys, *ip)) return "";
  return formatIPv4(*ip);
}

std::optional<IP> osRouteSource() {
  std::error_code ec;
  platform::UDPSocket s = platform::UDPSocket::OpenV4(ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket only makes the kernel choose the route and source address; no
  // datagram leaves the machine.
  const boost::asio::ip::udp::endpoint dst(boost::asio::ip::address_v4(0x08080808), 80);  // 8.8.8.8
  // Connect and LocalEndpoint report failure as a true value, and any failure means no route
  // source.
  if (s.Connect(dst)) return std::nullopt;
  boost::asio::ip::udp::endpoint local;
  if (s.LocalEndpoint(local)) return std::nullopt;
  auto b = local.address().to_v4().to_bytes();
  return IP(b.begin(), b.end());
}

base::Result<std::vector<NetInterface>> osInterfaces() {
  std::vector<platform::InterfaceAddress> list;
  if (auto ec = platform::InterfaceAddresses(list)) return base::Error::Wrap("getifaddrs", base::Error::FromCode(ec));
  std::vector<NetInterface> out;
  // Linux lists every link first, in index order, then the addresses; an address's entry names
  // the interface it belongs to.
  for (const auto& a : list) {
    // Entries are grouped by name in first-seen order, so one interface collects the addresses of
    // all entries that name it.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.Name == a.name; });
    if (it == out.end()) {
      out.push_back(NetInterface{a.name, a.up, a.loopback, {}, {}});
      it = out.end() - 1;
    }
    // An entry without an address still creates its interface; such a link appears in the report
    // as "(no ipv4)".
    if (!a.address) continue;
    if (a.address->is_v4()) {
      auto b = a.address->to_v4().to_bytes();
      it->Addrs.emplace_back(b.begin(), b.end());
    } else {
      auto b = a.address->to_v6().to_bytes();
      it->Addrs.emplace_back(b.begin(), b.end());
    }
  }
  return out;
}

}  // namespace

const IPv4Net kBenchmarkNet{{198, 18, 0, 0}, {255, 254, 0, 0}};

bool IPv4Net::Contains(const netutil::IP& ip) const {
  auto v4 = to4(ip);
  if (!v4) return false;
  for (int i = 0; i < 4; ++i) {
    if (((*v4)[i] & Mask[i]) != (IP[i] & Mask[i])) return false;
  }
  return true;
}

std::optional<IPv4> to4(const IP& ip) {
  if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16) {
    // Ten zero bytes followed by two 0xff bytes mark the IPv4-mapped form.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) return IPv4{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

std::string formatIPv4(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

bool isVirtualName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

bool isUnreachableRange(const IP& ip) {
  auto v4 = to4(ip);
  // An address that is not IPv4 counts as unreachable, so the filters that use this also drop
  // IPv6.
  if (!v4) return true;
  const auto& a = *v4;
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return true;
  if (a[0] == 198 && (a[1] == 18 || a[1] == 19)) return true;
  return false;
}

// Example: [a, b, c] with primary b gives [b, a, c]. With primary d, which is not in the list, it
// gives [d, a, b, c], so the route source is advertised even when no candidate matched it. Only
// the first copy of primary is removed.
std::vector<std::string> mergePrimary(std::vector<std::string> list, const std::string& primary) {
  if (primary.empty()) return list;
  std::vector<std::string> out{primary};
  bool removed = false;
  for (auto& s : list) {
    if (!removed && s == primary) {
      removed = true;
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string IPv4Selection::Selected() const { return Advertised.empty() ? "" : Advertised.front(); }

System OSSystem() { return System{osInterfaces, osRouteSource}; }

IPv4Selection SelectIPv4s(const System& sys) {
  IPv4Selection s;
  s.Candidates = collectIPv4s(sys);
  s.Primary = primaryIPv4(sys);
  s.Advertised = mergePrimary(s.Candidates, s.Primary);
  return s;
}

IPv4Selection SelectIPv4s() { return SelectIPv4s(OSSystem()); }

std::vector<std::string> UsableIPv4s() { return SelectIPv4s().Advertised; }

std::vector<std::string> InterfaceReport(const System& sys) {
  auto ifs = listInterfaces(sys);
  if (!ifs.Ok()) return {"interfaces: error " + ifs.err.Text()};
  std::vector<std::string> lines;
  for (const auto& itf : ifs.value) {
    std::vector<std::string> flags;
    if (!itf.Up) flags.push_back("down");
    if (itf.Loopback) flags.push_back("loopback");
    if (isVirtualName(itf.Name)) flags.push_back("virtual-name");
    std::vector<std::string> addrs;
    if (!itf.AddrErr) {
      for (const auto& ip : itf.Addrs) {
        auto v4 = to4(ip);
        if (!v4) continue;
        const char* tag = isLoopback(*v4)           ? "(loopback)"
                          : isLinkLocal(*v4)        ? "(link-local)"
                          : isUnreachableRange(ip)  ? "(cgnat/bench)"
                          : isPrivate(*v4)          ? "(ok)"
                                                    : "(ok,public)";
        addrs.push_back(formatIPv4(*v4) + tag);
      }
    }
    if (addrs.empty()) addrs.push_back("(no ipv4)");
    std::string flagPart = flags.empty() ? "" : " [" + join(flags, ",") + "]";
    lines.push_back(itf.Name + flagPart + " " + join(addrs, " "));
  }
  auto route = routeSourceIPv4(sys);
  // The route source is shown before any filtering, so the line may name an address the selection
  // rejected.
  lines.push_back(route ? "route-src=" + formatIPv4(*route) : "route-src=none");
  return lines;
}

std::vector<std::string> InterfaceReport() { return InterfaceReport(OSSystem()); }

}  // namespace ovelis::netutil
