// The upgrade checks of a device's first request.
#include "transport/ws_conn.h"

#include <algorithm>
#include <cctype>


namespace ovelis::transport {
namespace detail {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool IsUpgrade(const std::string& connection, const std::string& upgrade) {
  return lower(connection).find("upgrade") != std::string::npos && lower(upgrade) == "websocket";
}

bool OriginAllowed(const std::optional<std::string>& origin, const std::string& host,
                   const std::vector<std::string>& allowed) {
  if (!origin) return true;
  auto trim = [](std::string s) {
    s = lower(std::move(s));
    while (!s.empty() && (s.back() == '/' || s.back() == ' ')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
  };
  std::string o = trim(*origin);
  for (const auto& a : allowed) {
    if (!a.empty() && trim(a) == o) return true;
  }
  std::string authority;
  if (o.rfind("http://", 0) == 0) {
    authority = o.substr(7);
  } else if (o.rfind("https://", 0) == 0) {
    authority = o.substr(8);
  } else {
    return false;
  }
  std::string h = trim(host);
  if (authority.empty() || authority != h) return false;
  // A page from the server itself. Only names an outside site cannot point at us count: IP
  // literals, single-label names and mDNS names; otherwise DNS rebinding would pass this test.
  std::string name = authority;
  if (!name.empty() && name.front() == '[') return true;  // IPv6 literal
  if (auto colon = name.rfind(':'); colon != std::string::npos) name = name.substr(0, colon);
  if (name.empty()) return false;
  bool ipv4 = std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
  if (ipv4) return true;
  if (name.find('.') == std::string::npos) return true;
  const std::string local = ".local";
  return name.size() > local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0;
}

}  // namespace detail

}  // namespace ovelis::transport
