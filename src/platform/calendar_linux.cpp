/*
 * Broken-down local or UTC time from the reentrant POSIX calls; the local offset comes from
 * tm_gmtoff.
 */
#include <time.h>

#include "platform/calendar.h"

namespace ovelis::platform {

std::tm LocalTime(std::time_t t, long* utcOffset) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  if (utcOffset) *utcOffset = tm.tm_gmtoff;
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

}  // namespace ovelis::platform
