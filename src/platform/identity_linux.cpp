/*
 * Reads the process's user id, account home folder, host name and temporary folder from POSIX
 * calls and the environment.
 */
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/identity.h"

namespace ovelis::platform {

std::string UserIdText() { return std::to_string(::geteuid()); }

std::string AccountHomeDir() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string HostName() {
  char buf[256] = {};
  // One byte short of the zeroed buffer, so a truncated name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace ovelis::platform
