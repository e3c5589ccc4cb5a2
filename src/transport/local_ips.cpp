/*
 * Lists this machine's IPv4 addresses as text, either from the network utilities' selection or by
 * walking the interfaces and keeping those that are up, not loopback and not link-local.
 */
#include "transport/local_ips.h"

#include <algorithm>

#include "platform/net.h"

#ifdef OVELIS_TRANSPORT_NETUTIL
#include "netutil/ips.h"
#endif

namespace ovelis::transport {

std::vector<std::string> localIPv4s() {
#ifdef OVELIS_TRANSPORT_NETUTIL
  return netutil::SelectIPv4s().Advertised;
#endif
  std::vector<std::string> out;
  std::vector<platform::InterfaceAddress> list;
  // A true result from the interface query returns the empty list rather than a partial one.
  if (platform::InterfaceAddresses(list)) return out;
  for (const auto& i : list) {
    if (!i.address || !i.address->is_v4()) continue;
    if (!i.up || i.loopback) continue;
    std::uint32_t a = i.address->to_v4().to_uint();
    if ((a >> 16) == 0xA9FE) continue;  // link-local 169.254/16
    std::string text = i.address->to_v4().to_string();
    // An address seen on two interfaces is kept once, at its first position, so interface order
    // decides what comes first.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace ovelis::transport
