/*
 * Resolves the per-user data folder from environment variables and the account's home folder, in a
 * fixed order of precedence. It can also create that folder together with its subfolders.
 */
#include "lifecycle/paths.h"

#include "base/fs.h"
#include "platform/identity.h"
#include "platform/process.h"

namespace ovelis::lifecycle {

base::Result<std::string> AppDataDir() {
  // Tests and side-by-side installs need a folder of their own, and wine rewrites APPDATA itself.
  if (auto v = platform::EnvValue("OVELIS_APPDATA"); v && !v->empty()) return *v;
  if (auto v = platform::EnvValue("APPDATA"); v && !v->empty()) return *v;
#ifdef _WIN32
  if (std::string home = platform::AccountHomeDir(); !home.empty()) {
    return base::JoinPath(base::JoinPath(home, "AppData"), "Roaming");
  }
  return base::Error::New("the user's profile folder is not known");
#else
  // XDG_DATA_HOME is used only when it is an absolute path; a relative or empty value falls back
  // to the home folder.
  if (auto v = platform::EnvValue("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return *v;
  std::string home;
  // HOME wins over the account database; when neither gives a folder, an error is returned.
  if (auto h = platform::EnvValue("HOME"); h && !h->empty()) {
    home = *h;
  } else if (std::string pw = platform::AccountHomeDir(); !pw.empty()) {
    home = pw;
  } else {
    return base::Error::New("$HOME is not defined");
  }
  return base::JoinPath(base::JoinPath(home, ".local"), "share");
#endif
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
    // The first failing MkdirAll is returned, and any folders created before it stay.
    if (auto err = base::MkdirAll(d, 0700)) return err;
  }
  return dir;
}

}  // namespace ovelis::lifecycle
