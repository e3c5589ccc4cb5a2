/*
 * Fills the buffer from getrandom, looping because a call may return fewer bytes than asked and
 * retrying when a signal interrupts it.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace ovelis::platform {

std::error_code RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace ovelis::platform
