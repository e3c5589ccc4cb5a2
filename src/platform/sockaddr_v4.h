// IPv4 socket addresses to and from Asio's types, shared by both halves of net: it includes no
// system header, so each includes its own socket header (sockaddr_in, htons) first.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ovelis::platform::detail {

inline sockaddr_in V4Addr(const boost::asio::ip::address_v4& a, unsigned short port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  auto b = a.to_bytes();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

inline boost::asio::ip::address_v4 AddrOf(const sockaddr_in& sa) {
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &sa.sin_addr, 4);
  return boost::asio::ip::address_v4(b);
}

// The endpoint as an IPv4 socket address; a v4-mapped or other IPv6 address is refused.
inline bool ToSockaddr(const boost::asio::ip::udp::endpoint& ep, sockaddr_in& out) {
  if (!ep.address().is_v4()) return false;
  out = V4Addr(ep.address().to_v4(), ep.port());
  return true;
}

// Appends the IPv4 addresses of a resolver's answer list (addrinfo, or ADDRINFOW on Windows) that
// `out` does not hold yet, in the resolver's order.
template <class AddrInfo>
void AppendDistinctV4(const AddrInfo* list, std::vector<boost::asio::ip::address_v4>& out) {
  for (const AddrInfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    auto v = AddrOf(*reinterpret_cast<const sockaddr_in*>(a->ai_addr));
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
}

}  // namespace ovelis::platform::detail
