/*
 * Maps the standard streams to their fixed descriptors and wraps write, read and poll, repeating
 * calls a signal interrupts. WriteAllTo, ReadFrom and WaitReadable work on any descriptor, not
 * only the standard ones.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "platform/console.h"

namespace ovelis::platform {

NativeHandle StdHandle(StdStream s) {
  switch (s) {
    case StdStream::kIn: return STDIN_FILENO;
    case StdStream::kOut: return STDOUT_FILENO;
    case StdStream::kErr: return STDERR_FILENO;
  }
  // Reached only for a value outside the three enumerators.
  return kNoHandle;
}

bool IsTerminal(StdStream s) { return ::isatty(static_cast<int>(StdHandle(s))) != 0; }

bool WriteAllTo(NativeHandle h, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(h), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write would loop forever, so it counts as a failure.
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t ReadFrom(NativeHandle h, void* buf, std::size_t n, std::error_code& ec) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(h), buf, n);
    if (r >= 0) {
      ec.clear();
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    ec = {errno, std::system_category()};
    return 0;
  }
}

bool WaitReadable(NativeHandle h, std::chrono::milliseconds limit, std::error_code& ec) {
  ec.clear();
  pollfd p{static_cast<int>(h), POLLIN, 0};
  // poll takes an int; a longer wait simply ends early.
  int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, 1 << 30)));
  if (n < 0) {
    // An interrupted poll returns false with ec clear, the same as a timeout.
    if (errno != EINTR) ec = {errno, std::system_category()};
    return false;
  }
  return n > 0;
}

}  // namespace ovelis::platform
