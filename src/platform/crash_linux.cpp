#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/crash.h"

namespace ovelis::platform {

namespace {

std::atomic<FatalHandler> g_onFatal{nullptr};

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

// Formatting and writing from a fatal-signal handler is not strictly async-signal-safe; the
// process is dying anyway and a report is worth the risk.
void onSignal(int sig) {
  if (FatalHandler f = g_onFatal.load()) f(signalText(sig), stackText(2));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install() {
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
}

}  // namespace

void InstallFatalHandler(FatalHandler onFatal) {
  static std::once_flag once;
  std::call_once(once, [onFatal] {
    g_onFatal.store(onFatal);
    install();
  });
}

std::string CaptureStack(int skip) { return stackText(skip + 1); }

void AbortUnhandled() {
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace ovelis::platform
