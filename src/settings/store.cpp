/*
 * Reads, checks and saves the user's settings. Decode parses JSON strictly, key by key, through
 * the read helpers. Each helper leaves the zero value for a missing or null key and fails on a
 * wrong type. Encode writes ToJSON's ordered keys. Store keeps the current record under a
 * shared_mutex: Snapshot copies it, and Update changes and saves it under the exclusive lock. Load
 * makes a store with the defaults, then either adopts the clamped values from the file, writes the
 * defaults over a missing file, or sets a damaged file aside and writes the defaults.
 */
#include "settings/store.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "base/fs.h"
#include "platform/files.h"

namespace ovelis::settings {

namespace {

using json = nlohmann::json;

// The message has the form "json: cannot unmarshal string into field quality of type int".
base::Error typeError(std::string_view key, std::string_view want, const json& v) {
  return base::Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
                          " of type " + std::string(want));
}

base::Error readInt(const json& obj, std::string_view key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Unsigned is checked first because nlohmann also reports unsigned values as integers;
  // 3000000000 fails here, and a fraction such as 1.5 fails at the end.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT_MAX)) return typeError(key, "int", *it);
    out = static_cast<int>(v);
    return {};
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    // Negative values pass through this path, e.g. -5 is kept and range checks are left to
    // clampLoaded.
    if (v < INT_MIN || v > INT_MAX) return typeError(key, "int", *it);
    out = static_cast<int>(v);
    return {};
  }
  return typeError(key, "int", *it);
}

base::Error readString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

base::Error readBool(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(key, "bool", *it);
  out = it->get<bool>();
  return {};
}

base::Error readList(const json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return typeError(key, "[]string", *it);
  std::vector<std::string> list;
  for (const auto& e : *it) {
    // A null element becomes an empty string. Any other non-string element fails the whole key and
    // leaves out unchanged.
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return typeError(key, "string", e);
    }
  }
  out = std::move(list);
  return {};
}

// Only an edited file holds such values; the readers (the purge's date arithmetic, the plug-ins'
// export) need them in range.
void clampLoaded(Settings& s, const logging::Logger& log) {
  // A value is rewritten and warned about only when clamping changed it, e.g. exportScale 7
  // becomes 4 and historyRetentionDays -1 becomes 0.
  auto clamp = [&](const char* key, int& v, int lo, int hi) {
    int c = std::clamp(v, lo, hi);
    if (c == v) return;
    log.Warn("setting out of range, clamped", {{"key", key}, {"value", v}, {"used", c}});
    v = c;
  };
  clamp("historyRetentionDays", s.HistoryRetentionDays, 0, kMaxHistoryRetentionDays);
  clamp("exportScale", s.ExportScale, 0, 4);
}

}  // namespace

Settings Defaults() {
  Settings s;
  s.SchemaVersion = 1;
  s.Quality = "high";
  s.CaptureFps = 10;
  s.AutoStart = true;
  s.AutoUpdate = true;
  s.PreferredDiscovery = std::vector<std::string>{"lan", "cloud", "qr", "usb"};
  s.UsbEnabled = true;
  s.Language = "zh-Hans";
  s.HistoryRetentionDays = 30;
  s.LastActiveTool = "";
  s.ExportScale = 0;
  return s;
}

// The same 0..4 range that clampLoaded enforces on load.
bool ExportScaleValid(int n) { return n >= 0 && n <= 4; }

nlohmann::ordered_json ToJSON(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schemaVersion"] = s.SchemaVersion;
  j["quality"] = s.Quality;
  j["captureFps"] = s.CaptureFps;
  j["autoStart"] = s.AutoStart;
  j["autoUpdate"] = s.AutoUpdate;
  // nullopt is written as null and an empty list as [], so a round trip keeps the two apart.
  if (s.PreferredDiscovery) {
    j["preferredDiscovery"] = *s.PreferredDiscovery;
  } else {
    j["preferredDiscovery"] = nullptr;
  }
  j["usbEnabled"] = s.UsbEnabled;
  j["language"] = s.Language;
  j["historyRetentionDays"] = s.HistoryRetentionDays;
  j["lastActiveTool"] = s.LastActiveTool;
  j["exportScale"] = s.ExportScale;
  return j;
}

base::Result<std::string> Encode(const Settings& s) {
  try {
    // Invalid UTF-8 in a text field is replaced rather than failing the whole save.
    return ToJSON(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

// Decoding starts from the zero record, not the defaults, so a key missing from the file loads as
// zero, false or empty.
base::Result<Settings> Decode(std::string_view text) {
  json obj;
  try {
    obj = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return base::Error::New(e.what());
  }
  if (!obj.is_object()) return base::Error::New("json: cannot unmarshal " + std::string(obj.type_name()) + " into settings");
  Settings s;
  base::Error err;
  // Each read runs only while no error has occurred, so the first bad key is the one reported.
  if (!err) err = readInt(obj, "schemaVersion", s.SchemaVersion);
  if (!err) err = readString(obj, "quality", s.Quality);
  if (!err) err = readInt(obj, "captureFps", s.CaptureFps);
  if (!err) err = readBool(obj, "autoStart", s.AutoStart);
  if (!err) err = readBool(obj, "autoUpdate", s.AutoUpdate);
  if (!err) err = readList(obj, "preferredDiscovery", s.PreferredDiscovery);
  if (!err) err = readBool(obj, "usbEnabled", s.UsbEnabled);
  if (!err) err = readString(obj, "language", s.Language);
  if (!err) err = readInt(obj, "historyRetentionDays", s.HistoryRetentionDays);
  if (!err) err = readString(obj, "lastActiveTool", s.LastActiveTool);
  if (!err) err = readInt(obj, "exportScale", s.ExportScale);
  if (err) return err;
  return s;
}

Store::Store(std::string path, Settings current, logging::Logger log)
    : current_(std::move(current)), path_(std::move(path)), log_(std::move(log)) {}

// Returns a copy, so callers never hold a reference into current_ after the lock is released.
Settings Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return current_;
}

// The exclusive lock is held through the save, so two updates write the file in the order they
// changed the record. An empty change saves the current record again.
std::pair<Settings, base::Error> Store::Update(const std::function<void(Settings&)>& change) {
  std::unique_lock lock(mu_);
  if (change) change(current_);
  Settings copy = current_;
  base::Error err = saveLocked(copy);
  return {std::move(copy), std::move(err)};
}

base::Error Store::save() {
  std::shared_lock lock(mu_);
  return saveLocked(current_);
}

// Callers hold mu_.
base::Error Store::saveLocked(const Settings& s) {
  auto bytes = Encode(s);
  if (bytes.err) return base::Error::Wrap("marshal settings", bytes.err);
  return base::WriteFileAtomic(path_, bytes.value, "settings");
}

base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir, logging::Logger log) {
  log = log.With({{"component", "settings"}});
  auto store = std::make_shared<Store>(base::JoinPath(dataDir, kFileName), Defaults(), log);
  auto data = base::ReadFile(store->path_);
  if (data.err) {
    // Only a missing file is replaced by defaults; any other read error fails the load.
    if (!data.err.Is(std::errc::no_such_file_or_directory)) return base::Error::Wrap("read settings", data.err);
    if (auto err = store->save()) return err;
    return store;
  }
  auto decoded = Decode(data.value);
  if (decoded.err) {
    std::string bak = store->path_ + ".bak";
    // If the damaged file cannot be renamed, that is only logged and the defaults are still
    // written over its path.
    if (auto ec = platform::Rename(store->path_, bak)) {
      log.Warn("set aside damaged settings failed", {{"path", store->path_}, {"err", base::Error::FromCode(ec)}});
    }
    log.Warn("settings damaged, defaults restored", {{"path", bak}, {"err", decoded.err}});
    if (auto err = store->save()) return err;
    return store;
  }
  // Clamping changes the loaded record, not the file.
  clampLoaded(decoded.value, log);
  store->current_ = std::move(decoded.value);
  return store;
}

}  // namespace ovelis::settings
