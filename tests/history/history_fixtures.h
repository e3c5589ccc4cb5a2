// Time and files for the history tests: a clock the test sets, and the folder's files as a map.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "history/store.h"
#include "platform/calendar.h"
#include "testutil/testutil.h"

namespace ovelis::history::testing {

// Whole seconds since 1970, set by the test.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t secs) : secs_(secs) {}
  void Set(std::int64_t secs) { secs_ = secs; }
  NowFn Fn() {
    return [this] { return TimePoint(std::chrono::seconds(secs_.load())); };
  }

 private:
  std::atomic<std::int64_t> secs_;
};

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// "YYYY-MM-DDTHH:MM:SS" read as UTC, in seconds since 1970.
inline std::int64_t UTC(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  auto day = std::chrono::sys_days(std::chrono::year{y} / mo / d);
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

// The local date of an instant, as the day folders are named.
inline std::string LocalDay(std::int64_t secs) {
  std::tm tm = platform::LocalTime(static_cast<std::time_t>(secs));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Every regular file below `root` by its path relative to it, with its content.
inline std::map<std::string, std::string> FilesUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      out[std::filesystem::relative(it->path(), root).generic_string()] = testutil::ReadFile(it->path().string());
    }
  }
  return out;
}

}  // namespace ovelis::history::testing
