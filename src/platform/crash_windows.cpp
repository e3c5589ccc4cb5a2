#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/crash.h"
#include "platform/win_util.h"

namespace ovelis::platform {

namespace {

std::atomic<FatalHandler> g_onFatal{nullptr};
std::atomic<bool> g_reported{false};

// "  helper.exe+0x1a2b3" per frame: the module's file name and the offset into it, which a map
// file or the debug build resolves.
std::string frames(void* const* pcs, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    char line[320];
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(pcs[i]), &mod) && mod) {
      wchar_t path[MAX_PATH];
      DWORD len = ::GetModuleFileNameW(mod, path, MAX_PATH);
      std::wstring_view full(path, len);
      auto slash = full.find_last_of(L"\\/");
      std::string name = win::Narrow(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
      std::snprintf(line, sizeof line, "  %s+0x%llx\n", name.c_str(),
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pcs[i]) -
                                                    reinterpret_cast<std::uintptr_t>(mod)));
    } else {
      std::snprintf(line, sizeof line, "  ?+0x%llx\n",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pcs[i])));
    }
    out += line;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string stackText(int skip) {
  void* pcs[62];
  USHORT n = ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip), 62, pcs, nullptr);
  return frames(pcs, n);
}

const char* exceptionText(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "exception 0xC0000005: access violation";
    case EXCEPTION_STACK_OVERFLOW: return "exception 0xC00000FD: stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "exception 0xC000001D: illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "exception 0xC0000094: integer division by zero";
    case EXCEPTION_IN_PAGE_ERROR: return "exception 0xC0000006: in-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "exception 0x80000002: misaligned access";
    case EXCEPTION_PRIV_INSTRUCTION: return "exception 0xC0000096: privileged instruction";
    default: return "fatal exception";
  }
}

void report(const char* what, const std::string& stack) {
  if (g_reported.exchange(true)) return;
  if (FatalHandler f = g_onFatal.load()) f(what, stack);
}

// Runs on the faulting thread: the faulting address first, then the frames above the filter.
LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  const DWORD code = ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionCode : 0;
  std::string stack;
  if (ep && ep->ExceptionRecord) {
    void* at = ep->ExceptionRecord->ExceptionAddress;
    stack = frames(&at, 1);
    std::string rest = stackText(1);
    if (!rest.empty()) stack += "\n" + rest;
  }
  report(exceptionText(code), stack);
  // Ended here with the exception's code, as the system would, but without its error-report
  // dialog (or wine's debugger) keeping a windowless service's process alive.
  ::TerminateProcess(::GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  report("signal SIGABRT: abort", stackText(1));
  std::signal(SIGABRT, SIG_DFL);
  std::_Exit(3);  // what the C runtime's abort exits with
}

}  // namespace

void InstallFatalHandler(FatalHandler onFatal) {
  static std::once_flag once;
  std::call_once(once, [onFatal] {
    g_onFatal.store(onFatal);
    // Room on this thread's stack for the report after an overflow.
    ULONG guarantee = 64 * 1024;
    ::SetThreadStackGuarantee(&guarantee);
    ::SetUnhandledExceptionFilter(onException);
    std::signal(SIGABRT, onAbort);
  });
}

std::string CaptureStack(int skip) { return stackText(skip + 1); }

void AbortUnhandled() {
  std::signal(SIGABRT, SIG_DFL);
  std::_Exit(3);
}

}  // namespace ovelis::platform
