#include <string.h>

#include "platform/errors.h"

namespace ovelis::platform {

std::string SystemErrorText(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace ovelis::platform
