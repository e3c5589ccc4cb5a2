// Broken-down time from the system's time zone database (thread-safe forms).
#pragma once

#include <ctime>

namespace ovelis::platform {

// With `utcOffset`, also the zone's offset from UTC then, in seconds east.
std::tm LocalTime(std::time_t t, long* utcOffset = nullptr);
std::tm UtcTime(std::time_t t);

}  // namespace ovelis::platform
