/*
 * Implements the shared test helpers, with one branch for Windows and one for POSIX: temporary
 * folders, scoped environment variables, reading and writing files, polling waits and the
 * environment given to the service under test. On Windows every path goes from UTF-8 to a wide
 * filesystem path or through platform calls; elsewhere the narrow path is used as it is. The file
 * helpers report failure as an empty string, false or -1 instead of throwing; TempDir's
 * constructor is the one that throws.
 */
#include "testutil/testutil.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#endif

namespace ovelis::testutil {

#ifdef _WIN32
// Windows paths are UTF-16: every call goes through platform (std::filesystem would read a narrow
// path in the ANSI code page).
namespace {

// The bytes are copied into a u8string, so std::filesystem reads them as UTF-8 and not in the ANSI
// code page.
std::filesystem::path widePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

TempDir::TempDir() {
  std::string base = platform::EnvValue("TEMP").value_or("");
  if (base.empty()) base = platform::EnvValue("TMP").value_or(".");
  // Up to 100 random names are tried. Only a name that already exists moves on to the next try; a
  // failed random draw or any other MakeDir error stops at once and leads to the throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (platform::RandomBytes(r, sizeof r)) break;
    std::string name = "ovelis-test-";
    // Each byte gives only its low four bits, one hex digit per byte, so the name ends in six
    // digits; a byte 0x3A, for example, adds 'a'.
    for (unsigned char c : r) name += "0123456789abcdef"[c & 15];
    std::string path = base + "\\" + name;
    auto ec = platform::MakeDir(path);
    if (!ec) {
      path_ = path;
      return;
    }
    if (ec != std::errc::file_exists) break;
  }
  throw std::runtime_error("cannot make a temporary folder under " + base);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec so that the destructor never throws; a folder that cannot be removed is left
  // behind.
  std::filesystem::remove_all(widePath(path_), ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = platform::EnvValue(name_);
  platform::SetEnvValue(name_, value);
}

EnvGuard::~EnvGuard() { platform::SetEnvValue(name_, old_); }
#else
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so on success tmpl already holds
  // the created path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ovelis-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take permissions away on purpose; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Deleting entries needs write and search permission on every folder. Links are skipped
    // because chmod follows them and would change permissions outside the temporary folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // Failures land in ec, as in the Windows branch, so an undeletable tree is left behind without
  // an exception.
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor unsets it again instead of
  // setting it to an empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}
#endif

// pred is called once more after the limit, so a condition that becomes true during the last sleep
// still counts. With a zero limit it is called exactly once.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

#ifdef _WIN32
std::string ReadFile(const std::string& path) {
  std::ifstream f(widePath(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(widePath(path), std::ios::binary | std::ios::trunc);
  f << content;
}

// symlink_status does not follow the link, which is why a dangling link still reports as existing.
bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(widePath(path))); }

int Mode(const std::string& path) {
  platform::FileInfo st;
  // A nonzero result from platform::Stat is taken as failure, and the mode is passed on as the
  // platform reports it.
  if (platform::Stat(path, st, /*followLinks=*/false)) return -1;
  return static_cast<int>(st.mode);
}
#else
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

int Mode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type; a
  // regular file with mode 0644 gives 0644.
  return static_cast<int>(st.st_mode & 07777);
}

#endif

std::map<std::string, std::string> ServiceEnv(const std::string& dir) {
  std::map<std::string, std::string> env = {{"APPDATA", dir + "/appdata"},
                                             {"OV_ADB_PATH", dir + "/no-adb"},
                                             {"ADB_SERVER_SOCKET", "localfilesystem:" + dir + "/no-adb-server"},
                                             {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + dir + "/no-usbmuxd"}};
#ifdef _WIN32
  // Wine rewrites APPDATA for the programs it starts; the override is the service's own.
  env["OVELIS_APPDATA"] = dir + "/appdata";
#endif
  return env;
}

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string BinDir() {
  const char* d = std::getenv("OVELIS_BIN_DIR");
  // When OVELIS_BIN_DIR is unset the current folder is used.
  return d ? d : ".";
}

}  // namespace ovelis::testutil
