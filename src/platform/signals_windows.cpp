#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "platform/win_util.h"

namespace ovelis::platform {

namespace {

std::atomic<void (*)()> g_onStop{nullptr};

void onStopSignal(int sig) {
  // The C runtime resets a handler to the default before calling it.
  std::signal(sig, onStopSignal);
  if (auto fn = g_onStop.load()) fn();
}

// Closing the console window, logging off and shutting down come as console events the C runtime
// does not turn into signals; they become SIGTERM here, as the session manager's stop on Linux.
// Ctrl-C and Ctrl-Break are left to the runtime (SIGINT, SIGBREAK).
BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    std::raise(SIGTERM);
    return TRUE;
  }
  return FALSE;
}

// The named stop event: consoles cannot address one process, and a service started detached has
// none; a tool or a test sets the event to ask for the same stop as SIGTERM.
void watchStopRequests() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::wstring name = win::Widen(StopEventName(::GetCurrentProcessId()));
    HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (!ev) return;
    std::thread([ev] {
      while (::WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) std::raise(SIGTERM);
    }).detach();
  });
}

}  // namespace

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails with an error.
void IgnoreBrokenPipe() {}

void OnStopRequest(void (*fn)()) {
  g_onStop.store(fn);
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGBREAK, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  watchStopRequests();
}

void AddStopRequests(boost::asio::signal_set& set) {
  set.add(SIGINT);
  set.add(SIGBREAK);
  set.add(SIGTERM);
  watchStopRequests();
}

std::error_code RequestStop(std::uint32_t pid) {
  HANDLE ev = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, win::Widen(StopEventName(pid)).c_str());
  if (!ev) return win::LastError();
  std::error_code ec = ::SetEvent(ev) ? std::error_code() : win::LastError();
  ::CloseHandle(ev);
  return ec;
}

std::string StopEventName(std::uint32_t pid) { return "Local\\OvelisHelperStop-" + std::to_string(pid); }

}  // namespace ovelis::platform
