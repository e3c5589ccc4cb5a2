// The preview history: every distinct image of an artboard, at most one every 8 s, kept in one
// folder per local day under the data folder; day folders past the retention are purged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "logging/logger.h"

namespace ovelis::history {

using TimePoint = std::chrono::system_clock::time_point;
using NowFn = std::function<TimePoint()>;

// Images of one artboard closer together than this are not both kept.
inline constexpr std::chrono::seconds kMinInterval{8};

class Store {
 public:
  // Nothing is created on disk until the first save. `now` defaults to the system clock.
  Store(const std::string& dataDir, logging::Logger log, NowFn now = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // (true, none) when written; (false, none) when skipped: no tool, artboard or bytes, the same
  // bytes as the artboard's last saved image, or less than kMinInterval after that save.
  // Errors: "history mkdir: %w", "history write: %w", "history rename: %w"; the image is then not
  // tried again.
  std::pair<bool, base::Error> Save(const std::string& tool, const std::string& artboardID,
                                    const std::string& artboardName, const std::string& format,
                                    std::span<const std::uint8_t> bytes);
  // Save as of `t` instead of now: for a caller that writes later than the image arrived.
  std::pair<bool, base::Error> SaveAt(TimePoint t, const std::string& tool, const std::string& artboardID,
                                      const std::string& artboardName, const std::string& format,
                                      std::span<const std::uint8_t> bytes);
  // False when an image of this artboard at `t` would be skipped for its time alone, so a caller
  // can drop it before hashing its bytes.
  bool Due(const std::string& tool, const std::string& artboardID, TimePoint t) const;

  // Removes the day folders older than `retentionDays` whole UTC days before today's UTC date;
  // 0 or less keeps everything. Returns how many were removed and the first failure ("history
  // readdir: %w" when the folder cannot be listed); one failure does not stop the others.
  std::pair<int, base::Error> Cleanup(int retentionDays);

  TimePoint Now() const { return now_(); }
  const std::string& Root() const { return root_; }

 private:
  const std::string root_;
  const logging::Logger log_;
  const NowFn now_;
  mutable std::mutex mu_;  // guards lastHash_ and lastSave_; never held during disk work
  std::map<std::string, std::uint64_t> lastHash_;
  std::map<std::string, TimePoint> lastSave_;
};

// A store under <dataDir>/history on the system clock.
std::shared_ptr<Store> New(const std::string& dataDir, logging::Logger log);

// A file-name part: trimmed and lower-cased; a-z, 0-9, "-" and "_" kept, every other code point
// one "-"; at most 64 bytes; "x" for an empty text.
std::string sanitize(std::string_view text);

// The file extension for an image format: "jpg", "png", "webp", else "bin".
std::string ext(std::string_view format);

// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

}  // namespace ovelis::history
