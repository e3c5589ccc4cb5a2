/*
 * Adds each frame to running totals, counting any kind other than "keyframe" as a delta. Once the
 * window length has passed, it returns the totals with the measured seconds and starts a new
 * window at that frame's time.
 */
#include "transport/frame_meter.h"

namespace ovelis::transport {

std::optional<frameReport> frameMeter::note(const std::string& kind, std::size_t bytes, bool switched) {
  auto now = now_ ? now_() : Clock::now();
  if (!start_) start_ = now;
  if (kind == "keyframe") {
    cur_.Keyframes++;
    cur_.KeyframeBytes += static_cast<std::int64_t>(bytes);
    if (switched) cur_.SwitchKeyframes++;
  } else {
    cur_.Deltas++;
    cur_.DeltaBytes += static_cast<std::int64_t>(bytes);
  }
  auto elapsed = now - *start_;
  if (elapsed < window_) return std::nullopt;
  frameReport r = cur_;
  r.Window = std::chrono::duration<double>(elapsed).count();
  cur_ = {};
  start_ = now;
  return r;
}

}  // namespace ovelis::transport
