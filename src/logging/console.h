// The log as a person watching the service in a terminal reads it. The log file keeps every
// record as JSON; the terminal gets short lines for what someone there acts on: a plug-in or a
// phone arriving or leaving, another instance already running, and each distinct warning or
// error once.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace ovelis::logging {

class ConsoleWriter final : public Writer {
 public:
  // Distinct warnings remembered; past this the oldest is forgotten and may be shown again.
  static constexpr std::size_t kRememberedWarnings = 1024;

  // With `verbose`, every record goes to `out` on one readable line; otherwise only the lines
  // described above.
  ConsoleWriter(std::shared_ptr<Writer> out, bool verbose);

  // Takes one JSON record as the logger writes it. Fails only when `out` does; a record that
  // shows nothing is a success.
  bool Write(std::string_view line) override;

 private:
  std::optional<std::string> brief(const nlohmann::ordered_json& rec);
  bool firstSeen(const nlohmann::ordered_json& rec);

  std::mutex mu_;  // guards everything below; the writer may be shared by several loggers
  std::shared_ptr<Writer> out_;
  bool verbose_;
  // The newest session of each tool, so that a superseded session's end does not read as the
  // plug-in leaving.
  std::map<std::string, std::string> plugins_;
  // Phones that completed their handshake, by session: the closing record names neither the
  // device nor says whether it ever identified itself.
  std::map<std::string, std::string> phones_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> seenOrder_;  // oldest first, for forgetting
};

// A record on one line: clock time with milliseconds, level, component, message, then every other
// attribute as key=value (the version and build of every record left out). Control characters
// are escaped so a peer's text cannot drive the terminal.
std::string VerboseLine(const nlohmann::ordered_json& rec);

}  // namespace ovelis::logging
