// Message digests from the system's cryptographic library.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ovelis::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);

}  // namespace ovelis::platform
