/*
 * Error text from the GNU strerror_r, whose char* result may point into buf or at a static string.
 */
#include <string.h>

#include "platform/errors.h"

namespace ovelis::platform {

std::string SystemErrorText(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);
}

bool IsCondition(const std::error_code& ec, std::errc cond) { return ec == cond; }

}  // namespace ovelis::platform
