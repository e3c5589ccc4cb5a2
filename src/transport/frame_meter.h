// Counts the frames a writer task sends and reports them once per window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ovelis::transport {

struct frameReport {
  std::int64_t Keyframes = 0;
  std::int64_t Deltas = 0;
  std::int64_t KeyframeBytes = 0;
  std::int64_t DeltaBytes = 0;
  std::int64_t SwitchKeyframes = 0;
  double Window = 0;  // seconds
};

class frameMeter {
 public:
  using Clock = std::chrono::steady_clock;
  frameMeter(std::function<Clock::time_point()> now, Clock::duration window)
      : now_(std::move(now)), window_(window) {}

  // The frame that closes a window is counted in that window's report.
  std::optional<frameReport> note(const std::string& kind, std::size_t bytes, bool switched);

 private:
  std::function<Clock::time_point()> now_;
  Clock::duration window_;
  std::optional<Clock::time_point> start_;
  frameReport cur_;
};

}  // namespace ovelis::transport
