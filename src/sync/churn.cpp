/*
 * Records recent artboard selections in two parallel deques, one of ids and one of times. Each
 * call trims them to the window and a length cap, then may build a ChurnReport, at most once per
 * report gap. The report's helpers round its raw window and rate into the logged forms.
 */
#include "sync/churn.h"

#include <cmath>
#include <set>

namespace ovelis::sync {

namespace {

constexpr auto kWindow = std::chrono::seconds(10);
constexpr auto kReportGap = std::chrono::seconds(60);
constexpr std::size_t kMinSwitches = 12;

}  // namespace

// Halves round up; a Window of 9.5 gives floor(10.0) = 10.
std::int64_t ChurnReport::WindowSec() const { return static_cast<std::int64_t>(std::floor(Window + 0.5)); }

// A Rate of 1.25 gives floor(13.0) / 10 = 1.3.
double ChurnReport::PerSec() const { return std::floor(Rate * 10 + 0.5) / 10; }

std::optional<ChurnReport> ArtboardChurn::Note(const std::string& artboardID) {
  const Clock::time_point now = Now ? Now() : Clock::now();
  std::lock_guard lock(mu_);
  // Both deques are always popped together, so index j of ids_ and at_ refers to the same
  // selection.
  while (!at_.empty() && at_.front() < now - kWindow) {
    at_.pop_front();
    ids_.pop_front();
  }
  // The oldest entry is dropped before the push, so the size never exceeds kMaxEntries.
  if (ids_.size() >= kMaxEntries) {
    at_.pop_front();
    ids_.pop_front();
  }
  ids_.push_back(artboardID);
  at_.push_back(now);
  if (ids_.size() < kMinSwitches) return std::nullopt;
  // lastReport_ changes only when a report is made, so suppressed calls do not push the next
  // report further out.
  if (lastReport_ && now - *lastReport_ < kReportGap) return std::nullopt;
  lastReport_ = now;

  ChurnReport r;
  r.Switches = static_cast<int>(ids_.size());
  r.Distinct = static_cast<int>(std::set<std::string>(ids_.begin(), ids_.end()).size());
  // For the ids A, B, A, B, j = 2 and j = 3 both match, so PingPong is 2. A repeated id such as A,
  // A, A does not count.
  for (std::size_t j = 2; j < ids_.size(); ++j) {
    if (ids_[j] == ids_[j - 2] && ids_[j] != ids_[j - 1]) ++r.PingPong;
  }
  r.Window = std::chrono::duration<double>(now - at_.front()).count();
  // All kept selections can share one timestamp, which makes Window 0; Rate is then 0 instead of a
  // division by zero.
  r.Rate = r.Window > 0 ? r.Switches / r.Window : 0;
  return r;
}

}  // namespace ovelis::sync
