// Starts a built program the way a user or a launcher would, with its output captured to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovelis::testutil {

class Process {
 public:
  // argv[0] is the program path; env entries are added to (or replace) the test's environment.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& outDir);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Exit code (or 128 + signal), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  void* handle_ = nullptr;  // Windows: the process handle
  std::optional<int> status_;
  std::string out_, err_;
};

}  // namespace ovelis::testutil
