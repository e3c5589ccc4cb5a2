#include <time.h>

#include "platform/calendar.h"

namespace ovelis::platform {

std::tm LocalTime(std::time_t t, long* utcOffset) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  // The C runtime's tm has no offset field: the local fields read as UTC, less the instant.
  if (utcOffset) {
    std::tm copy = tm;
    *utcOffset = static_cast<long>(::_mkgmtime(&copy) - t);
  }
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

}  // namespace ovelis::platform
