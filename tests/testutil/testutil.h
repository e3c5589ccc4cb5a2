// Small helpers shared by the test programs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ovelis::testutil {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets with nullopt) an environment variable for the object's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls pred until it holds or the limit passes; the limit is generous and only guards against hangs.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Permission bits of a path, or -1 when it cannot be read.
int Mode(const std::string& path);
// Whether anything is at `path`, a dangling link included.
bool Exists(const std::string& path);

// The environment for the service run as a program in a test: its data folder under
// <dir>/appdata, and neither the machine's adb (which would start its server) nor its usbmuxd (a
// phone on a developer's desk) taking part.
std::map<std::string, std::string> ServiceEnv(const std::string& dir);

// The folder holding the built programs (helper, tools), from OVELIS_BIN_DIR set by CTest.
std::string BinDir();

// Whether this Windows program runs under wine (never on Linux), for the few cases where wine
// differs from Windows in a way the test cannot step around.
bool UnderWine();

// Whether all of `text` matches the ECMAScript regular expression `pattern`.
bool FullMatch(const std::string& text, const std::string& pattern);

}  // namespace ovelis::testutil
