// The user's preferences, persisted as settings.json in the data folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "logging/logger.h"

namespace ovelis::settings {

// Field order is the file's key order. A freshly constructed record is the zero record (what a
// file missing every key decodes to); Defaults() gives the first-start values.
struct Settings {
  int SchemaVersion = 0;
  std::string Quality;
  int CaptureFps = 0;
  bool AutoStart = false;
  bool AutoUpdate = false;
  // nullopt is a list that was never set (written as null); an empty vector is written as [].
  std::optional<std::vector<std::string>> PreferredDiscovery;
  bool UsbEnabled = false;
  std::string Language;
  int HistoryRetentionDays = 0;
  std::string LastActiveTool;
  int ExportScale = 0;

  bool operator==(const Settings&) const = default;
};

inline constexpr char kFileName[] = "settings.json";

Settings Defaults();
bool ExportScaleValid(int n);

// The most days of preview history a file may ask to keep; more is taken as this.
inline constexpr int kMaxHistoryRetentionDays = 3650;

// The record as plug-in messages and the file carry it: keys in field order.
nlohmann::ordered_json ToJSON(const Settings& s);
// The file's bytes: ToJSON with two-space indentation and no trailing newline.
base::Result<std::string> Encode(const Settings& s);
// Strict decoding: invalid JSON, a non-object, or a known key with a value of the wrong type is
// an error; a missing key or null keeps the zero value; unknown keys are ignored.
base::Result<Settings> Decode(std::string_view text);

class Store {
 public:
  // Use Load; public only for std::make_shared.
  Store(std::string path, Settings current, logging::Logger log);

  Settings Snapshot() const;
  // Runs change on the current settings and saves the result before anyone else can change them.
  // Returns the settings after the change; on a save error the change stays in effect in memory.
  std::pair<Settings, base::Error> Update(const std::function<void(Settings&)>& change);
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir, logging::Logger log);
  base::Error save();
  base::Error saveLocked(const Settings& s);

  mutable std::shared_mutex mu_;  // guards current_ and the writes of the file
  Settings current_;
  const std::string path_;
  logging::Logger log_;
};

// Loads <dataDir>/settings.json: a missing file is created with the defaults, a damaged one is
// renamed to settings.json.bak and replaced by the defaults. A historyRetentionDays outside
// 0..kMaxHistoryRetentionDays or an exportScale outside 0..4 is clamped into range in memory; the
// file is left as it is. Errors: "read settings: %w" for an unreadable file; the save errors
// ("write tmp settings: %w", "rename settings: %w") when the defaults cannot be written.
base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir, logging::Logger log = {});

}  // namespace ovelis::settings
