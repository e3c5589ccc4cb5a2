// The LAN addresses the server tells devices about.
#pragma once

#include <string>
#include <vector>

namespace ovelis::transport {

// Usable IPv4 addresses of this machine, primary first. A plain interface walk for now; the
// ranking of the network utilities replaces it when that module is in the build.
std::vector<std::string> localIPv4s();

}  // namespace ovelis::transport
