// Random bytes from the system's cryptographic source.
#pragma once

#include <cstddef>
#include <system_error>

namespace ovelis::platform {

// Fills all n bytes or fails; never returns fewer.
std::error_code RandomBytes(void* out, std::size_t n);

}  // namespace ovelis::platform
