/*
 * Fills the buffer from the system-preferred generator in chunks of at most 2^30 bytes so each
 * count fits the ULONG parameter; any failed call returns ERROR_INTERNAL_ERROR.
 */
#include <bcrypt.h>

#include <algorithm>

#include "platform/random.h"
#include "platform/win_util.h"

namespace ovelis::platform {

std::error_code RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ULONG step = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return win::Code(ERROR_INTERNAL_ERROR);
    }
    p += step;
    n -= step;
  }
  return {};
}

}  // namespace ovelis::platform
