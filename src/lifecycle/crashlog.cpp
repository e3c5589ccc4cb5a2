#include "lifecycle/crashlog.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "lifecycle/paths.h"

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
std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_crashing{false};    // the first fatal end writes; a second (abort after terminate) does not
std::terminate_handler g_prev_terminate = nullptr;

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string stackText(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = skip; i < n; ++i) {
    std::string line = syms ? syms[i] : "?";
    // Demangle "binary(_ZN...+0x12) [0x...]" into a readable name.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem + line.substr(plus);
      std::free(dem);
    }
    out += "  " + line + "\n";
  }
  std::free(syms);
  if (!out.empty()) out.pop_back();
  return out;
}

void report(const std::string& value, const std::string& stack) {
  CrashConfig cfg;
  if (CrashConfig* c = g_cfg.load()) cfg = *c;
  std::string path;
  if (!cfg.dataDir.empty()) path = WriteCrashLog(cfg.dataDir, value, stack);
  if (cfg.hasLog) {
    cfg.log.TryLog(logging::Level::kError, "panic; wrote crash log and exiting",
                   {{"panic", value}, {"crashLog", path}});
  }
  std::string fatal = "fatal error: " + value + "\n\n" + stack + "\n";
  writeAll(2, fatal.data(), fatal.size());
  if (int fd = g_crash_fd.load(); fd >= 0) writeAll(fd, fatal.data(), fatal.size());
}

std::string exceptionText(std::exception_ptr ep) {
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
  if (!g_crashing.exchange(true)) report(exceptionText(std::current_exception()), stackText(1));
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "signal SIGSEGV: segmentation violation";
    case SIGBUS: return "signal SIGBUS: bus error";
    case SIGFPE: return "signal SIGFPE: floating-point exception";
    case SIGILL: return "signal SIGILL: illegal instruction";
    case SIGABRT: return "signal SIGABRT: abort";
    default: return "fatal signal";
  }
}

// Writing files and formatting from a fatal-signal handler is not strictly async-signal-safe; the
// process is dying anyway and a crash log is worth the risk.
void onSignal(int sig) {
  if (!g_crashing.exchange(true)) report(signalText(sig), stackText(2));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  // backtrace loads libgcc on first use, which must not happen inside a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
  // A stack overflow needs a stack of its own to be reported on. One the thread already has (the
  // sanitizers give every thread one and unmap it when the thread ends) is kept.
  static char altstack[64 * 1024];
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE)) {
    stack_t ss{};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof altstack;
    ::sigaltstack(&ss, nullptr);
  }
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  g_prev_terminate = std::set_terminate(onTerminate);
}

}  // namespace

std::string WriteCrashLog(const std::string& dataDir, const std::string& value, const std::string& stack) {
  std::string logs = base::JoinPath(dataDir, kLogsDir);
  if (base::MkdirAll(logs, 0700)) return "";
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char name[64];
  std::strftime(name, sizeof name, "crash-%Y%m%d-%H%M%S.log", &tm);
  std::string path = base::JoinPath(logs, name);
  std::string when = logging::FormatTime(std::chrono::system_clock::time_point(
                                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                 std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))),
                                         /*utc=*/true);
  std::string content = "panic: " + value + "\ntime: " + when + "\n\n" + stack + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "";
  writeAll(fd, content.data(), content.size());
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok ? path : "";
}

void RecoverCrash(const std::string& dataDir, const logging::Logger* log) {
  static std::once_flag once;
  {
    std::lock_guard<std::mutex> l(g_cfg_mu);
    auto* cfg = new CrashConfig{dataDir, log ? *log : logging::Logger(), log != nullptr};
    g_all_cfgs->push_back(cfg);
    g_cfg.store(cfg);
  }
  std::call_once(once, installHandlers);
}

void SetCrashOutput(int fd) { g_crash_fd.store(fd); }

std::string CurrentStack() { return stackText(1); }

}  // namespace ovelis::lifecycle
