// Runs an external program to its end and collects what it printed: never through a shell, with
// no terminal input, in a process group of its own so that a time limit or a stop ends the
// program together with everything it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace ovelis::base {

struct RunOptions {
  // Past this the whole process group is killed (SIGKILL).
  std::chrono::milliseconds limit{10000};
  // Output kept; the rest is read and dropped so the program never stalls on a full pipe.
  std::size_t maxOutput = 64 * 1024;
  // Added to the environment, replacing variables of the same name. A bare program name is still
  // looked up in this process's PATH.
  std::vector<std::pair<std::string, std::string>> env;
  // Fires to kill the process group early; may be null.
  const Stop* stop = nullptr;
};

struct RunResult {
  bool started = false;
  int exitCode = -1;  // when it exited
  int signal = 0;     // the signal that ended it, 0 when it exited
  bool timedOut = false;
  bool truncated = false;  // output went beyond maxOutput
  std::string output;      // standard output and error, interleaved as written
  // Empty only for exit status 0. "<prog>: exit status N", "<prog>: killed by signal N",
  // "<prog>: timed out after 10s", "<prog>: context canceled", "start <prog>: <errno text>".
  Error err;
};

// Blocks until the program ends (or is killed); argv[0] is a path or a name looked up in PATH.
RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Starts the program with no input and its output discarded, and returns without waiting for it
// (it is reaped when it ends); an error only when it could not be started. With `newSession` it
// leads a session of its own, so it outlives the terminal of whoever started it.
Error StartDetached(const std::vector<std::string>& argv, bool newSession = false);

// The folders of PATH in order ("." for an empty entry; "/bin:/usr/bin" when PATH is unset).
std::vector<std::string> PathDirs();
// The first <dir>/<name> that is an executable file; empty when there is none.
std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs);

// "10s" for whole seconds, else "250ms".
std::string FormatLimit(std::chrono::milliseconds d);

}  // namespace ovelis::base
