// Where the service keeps its files, and the names of those files. Shared by the service and
// the launcher so both agree.
#pragma once

#include <string>

#include "base/error.h"

namespace ovelis::lifecycle {

inline constexpr const char* kDataDirName = "Ovelis";
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kHistoryDir = "history";
inline constexpr const char* kLockFile = "helper.lock";
inline constexpr const char* kPortFile = "helper.port";
inline constexpr const char* kTokenFile = "helper.token";
inline constexpr int kDefaultPluginPort = 9528;

// The per-user application-data folder: $OVELIS_APPDATA when set and not empty (a private folder
// for tests, which wine's own APPDATA would defeat), else $APPDATA when set and not empty, else on
// Windows <profile>\AppData\Roaming, elsewhere $XDG_DATA_HOME, else ~/.local/share.
base::Result<std::string> AppDataDir();
// AppDataDir()/Ovelis.
base::Result<std::string> DataDir();
// DataDir, then creates it, "logs" and "history" (0700 each, with missing parents).
base::Result<std::string> EnsureDataDir();

}  // namespace ovelis::lifecycle
