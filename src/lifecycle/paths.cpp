#include "lifecycle/paths.h"

#include <cstdlib>

#include "base/fs.h"
#include "platform/identity.h"

namespace ovelis::lifecycle {

base::Result<std::string> AppDataDir() {
  if (const char* v = std::getenv("APPDATA"); v && *v) return std::string(v);
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v && v[0] == '/') return std::string(v);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (std::string pw = platform::AccountHomeDir(); !pw.empty()) {
    home = pw;
  } else {
    return base::Error::New("$HOME is not defined");
  }
  return base::JoinPath(base::JoinPath(home, ".local"), "share");
}

base::Result<std::string> DataDir() {
  auto app = AppDataDir();
  if (!app.Ok()) return app.err;
  return base::JoinPath(app.value, kDataDirName);
}

base::Result<std::string> EnsureDataDir() {
  auto dir = DataDir();
  if (!dir.Ok()) return dir;
  for (const std::string& d : {dir.value, base::JoinPath(dir.value, kLogsDir), base::JoinPath(dir.value, kHistoryDir)}) {
    if (auto err = base::MkdirAll(d, 0700)) return err;
  }
  return dir;
}

}  // namespace ovelis::lifecycle
