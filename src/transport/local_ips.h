// The LAN addresses the server tells devices about.
#pragma once

#include <string>
#include <vector>

namespace ovelis::transport {

// Usable IPv4 addresses of this machine, primary first: the advertised list of the network
// utilities' selection; a plain interface walk only in builds that leave that module out.
std::vector<std::string> localIPv4s();

}  // namespace ovelis::transport
