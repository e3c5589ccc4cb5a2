// The crash log: an unhandled fatal error anywhere in the process is written, with the failing
// thread's stack, to logs/crash-<UTC>.log before the process dies.
#pragma once

#include <string>

#include "logging/logger.h"
#include "platform/files.h"

namespace ovelis::lifecycle {

// Writes "panic: %v\ntime: %s\n\n%s\n" to logs/crash-yyyymmdd-hhmmss.log (0600). Returns the path,
// or empty when the folder or the file could not be written.
std::string WriteCrashLog(const std::string& dataDir, const std::string& value, const std::string& stack);

// Makes every thread's fatal end (an exception reaching std::terminate, or a fatal signal) write the
// crash log, log ERROR "panic; wrote crash log and exiting", and still end the process with the
// usual fatal report. Later calls replace the data folder and logger. The process-wide form of a
// per-task recovery: C++ unwinds no further than the handler, so one registration covers all tasks.
void RecoverCrash(const std::string& dataDir, const logging::Logger* log);

// Also copies the fatal report (what is printed on standard error when the process dies) to `out`
// (borrowed; kNoHandle for none).
void SetCrashOutput(platform::NativeHandle out);

// The current thread's stack, one frame a line.
std::string CurrentStack();

}  // namespace ovelis::lifecycle
