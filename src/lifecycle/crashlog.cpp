/*
 * Installs, once per process, a terminate handler and a platform fatal-error handler that share
 * one report path. The first fatal end copies the current config and writes the crash file under
 * the data folder. It logs the crash when a logger was given, then prints the fatal report to
 * standard error and to an optional extra handle. RecoverCrash publishes each config through an
 * atomic pointer and keeps every config in a list that is never freed. g_crashing lets only the
 * first fatal end report.
 */
#include "lifecycle/crashlog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "lifecycle/paths.h"
#include "platform/calendar.h"
#include "platform/console.h"
#include "platform/crash.h"
#include "platform/files.h"

namespace ovelis::lifecycle {

namespace {

struct CrashConfig {
  std::string dataDir;
  logging::Logger log;
  bool hasLog = false;
};

std::mutex g_cfg_mu;
// Configs are never freed (a handler may be reading one); the list keeps them reachable.
std::vector<CrashConfig*>* g_all_cfgs = new std::vector<CrashConfig*>();
std::atomic<CrashConfig*> g_cfg{nullptr};
std::atomic<platform::NativeHandle> g_crash_out{platform::kNoHandle};
std::atomic<bool> g_crashing{false};    // the first fatal end writes; a second (abort after terminate) does not
std::terminate_handler g_prev_terminate = nullptr;

void report(const std::string& value, const std::string& stack) {
  // A local copy is taken, so the rest of the report works on values a later RecoverCrash cannot
  // change.
  CrashConfig cfg;
  if (CrashConfig* c = g_cfg.load()) cfg = *c;
  std::string path;
  // Without a data folder no file is written, and the logged path stays empty.
  if (!cfg.dataDir.empty()) path = WriteCrashLog(cfg.dataDir, value, stack);
  if (cfg.hasLog) {
    cfg.log.TryLog(logging::Level::kError, "panic; wrote crash log and exiting",
                   {{"panic", value}, {"crashLog", path}});
  }
  std::string fatal = "fatal error: " + value + "\n\n" + stack + "\n";
  platform::WriteAllTo(platform::StdHandle(platform::StdStream::kErr), fatal);
  if (auto h = g_crash_out.load(); h != platform::kNoHandle) platform::WriteAllTo(h, fatal);
}

std::string exceptionText(std::exception_ptr ep) {
  // A null pointer means terminate was called without an exception. Otherwise the exception is
  // rethrown to read its text as a std::exception, std::string or const char*.
  if (!ep) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void onTerminate() {
  // A fatal end that comes while another is reporting skips the report and goes straight to the
  // abort.
  if (!g_crashing.exchange(true)) report(exceptionText(std::current_exception()), platform::CaptureStack(1));
  platform::AbortUnhandled();
}

void onFatal(const char* what, const std::string& stack) {
  if (!g_crashing.exchange(true)) report(what, stack);
}

void installHandlers() {
  platform::InstallFatalHandler(onFatal);
  g_prev_terminate = std::set_terminate(onTerminate);
}

}  // namespace

std::string WriteCrashLog(const std::string& dataDir, const std::string& value, const std::string& stack) {
  std::string logs = base::JoinPath(dataDir, kLogsDir);
  // A folder that cannot be created gives an empty path rather than an error.
  if (base::MkdirAll(logs, 0700)) return "";
  const auto now = std::chrono::system_clock::now();
  std::tm tm = platform::UtcTime(std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(now)));
  char name[64];
  // The name has one-second resolution and the file is opened with truncate, so two crashes in the
  // same second share one file.
  std::strftime(name, sizeof name, "crash-%Y%m%d-%H%M%S.log", &tm);
  std::string path = base::JoinPath(logs, name);
  std::string when = logging::FormatTime(now, /*utc=*/true);
  std::string content = "panic: " + value + "\ntime: " + when + "\n\n" + stack + "\n";
  platform::OpenOptions opts;
  // noFollow asks Open not to follow a symbolic link at the crash file's path; mode 0600 limits
  // the file to its owner.
  opts.write = opts.create = opts.truncate = opts.noFollow = true;
  opts.mode = 0600;
  std::error_code ec;
  platform::File f = platform::File::Open(path, opts, ec);
  if (ec) return "";
  (void)f.WriteAll(content);
  return f.Sync() ? "" : path;
}

void RecoverCrash(const std::string& dataDir, const logging::Logger* log) {
  static std::once_flag once;
  {
    std::lock_guard<std::mutex> l(g_cfg_mu);
    // Each call allocates a fresh config and never frees the old ones, so a handler that loaded an
    // earlier pointer can still copy it.
    auto* cfg = new CrashConfig{dataDir, log ? *log : logging::Logger(), log != nullptr};
    g_all_cfgs->push_back(cfg);
    g_cfg.store(cfg);
  }
  // Handlers are installed on the first call only; later calls just swap the published config.
  std::call_once(once, installHandlers);
}

void SetCrashOutput(platform::NativeHandle out) { g_crash_out.store(out); }

std::string CurrentStack() { return platform::CaptureStack(1); }

}  // namespace ovelis::lifecycle
