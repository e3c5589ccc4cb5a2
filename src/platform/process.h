// Child programs: started from an argument list (never through a shell), with no console input,
// in a group of their own that one call ends with everything they started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ovelis::platform {

// A wakeup any thread may ring, even after the waiter is gone; RunChild ends its child on it.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void Ring();
  bool Rung() const { return rung_.load(); }

 private:
  friend struct WakeupAccess;
  std::atomic<bool> rung_{false};
  std::intptr_t native_ = -1;
};

struct ChildOptions {
  std::chrono::milliseconds limit{10000};
  // Output kept; the rest is read and dropped so the program never stalls on a full pipe.
  std::size_t maxOutput = 64 * 1024;
  // Added to this process's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Rung to end the child's group early; may be null.
  std::shared_ptr<Wakeup> cancel;
  // Asked after every wake as well (a stop may pass its deadline without ringing); may be empty.
  std::function<bool()> cancelled;
};

struct ChildResult {
  std::error_code startError;  // set when no child was started
  bool started = false;
  int exitCode = -1;       // when it exited
  int signal = 0;          // what ended it when it did not exit (0 on Windows)
  bool timedOut = false;
  bool cancelled = false;  // ended because `cancel` rang or `cancelled` said so
  bool truncated = false;
  std::string output;      // standard output and error, interleaved as written
};

// Blocks until the child ends or is ended; argv[0] is a path or a name looked up in PATH (a
// missing program fails with no_such_file_or_directory before anything starts).
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& opts);

// Starts the program with no input and its output discarded and returns without waiting (it is
// reaped when it ends). With `newSession` it outlives the terminal of whoever started it.
std::error_code StartDetachedChild(const std::vector<std::string>& argv, bool newSession);

// The folders of PATH in order ("." for an empty entry; the system's default when PATH is unset).
std::vector<std::string> PathDirs();

namespace detail {
// A PATH-style list split at `sep`; an empty entry is the current folder, as shells read it.
inline std::vector<std::string> SplitPathList(const std::string& dirs, char sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(sep, start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    out.push_back(dir.empty() ? "." : dir);
    start = end + 1;
  }
  return out;
}
}  // namespace detail
// The first <dir>/<name> that is an executable file; empty when there is none.
std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs);

std::uint32_t CurrentProcessId();
std::uint32_t ParentProcessId();
// The running program's file; empty with ec set when it cannot be told.
std::string ExecutablePath(std::error_code& ec);

// The program's arguments in UTF-8, argv[0] first. Windows hands main() its arguments in the ANSI
// code page, so there they are read again from the UTF-16 command line; elsewhere they are argv.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// This process's environment as "NAME=value" entries.
std::vector<std::string> Environment();
// One variable, UTF-8 (Windows keeps them in UTF-16, where getenv would hand out the ANSI code
// page); nullopt when it is not set.
std::optional<std::string> EnvValue(const std::string& name);
// Sets the variable, or removes it with nullopt, for this process and the children it starts.
void SetEnvValue(const std::string& name, const std::optional<std::string>& value);
// The same, empty when unset.
inline std::string GetEnv(const std::string& name) { return EnvValue(name).value_or(""); }

}  // namespace ovelis::platform
