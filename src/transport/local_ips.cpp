#include "transport/local_ips.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#ifdef OVELIS_TRANSPORT_NETUTIL
#include "netutil/ips.h"
#endif

namespace ovelis::transport {

std::vector<std::string> localIPv4s() {
#ifdef OVELIS_TRANSPORT_NETUTIL
  return netutil::SelectIPv4s().Advertised;
#endif
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    std::uint32_t a = ntohl(sin->sin_addr.s_addr);
    if ((a >> 16) == 0xA9FE) continue;  // link-local 169.254/16
    char buf[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace ovelis::transport
