// Detects runaway artboard switching (a plug-in or viewer flipping the selection many times a
// second) so the sessions can log it; it only reports and never throttles.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ovelis::sync {

struct ChurnReport {
  int Switches = 0;   // selections in the window, the new one included
  int Distinct = 0;   // different artboard ids among them
  int PingPong = 0;   // A, B, A patterns
  double Window = 0;  // seconds from the oldest selection to now
  double Rate = 0;    // Switches / Window; 0 when Window is not positive

  // The forms the logs use: the window in whole seconds and the rate to one decimal, halves up.
  std::int64_t WindowSec() const;
  double PerSec() const;
};

class ArtboardChurn {
 public:
  using Clock = std::chrono::steady_clock;

  // Replaceable time source (tests); the steady clock when empty. Set before first use.
  std::function<Clock::time_point()> Now;

  // Records one selection; returns a report when the last 10 s hold at least 12 selections and
  // no report was made in the last 60 s.
  std::optional<ChurnReport> Note(const std::string& artboardID);

  // At most this many recent selections are kept, so a flood cannot grow memory without bound.
  static constexpr std::size_t kMaxEntries = 10000;

 private:
  std::mutex mu_;  // guards the members below
  std::deque<std::string> ids_;
  std::deque<Clock::time_point> at_;
  std::optional<Clock::time_point> lastReport_;
};

}  // namespace ovelis::sync
