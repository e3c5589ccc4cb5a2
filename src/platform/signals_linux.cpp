#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/signals.h"

namespace ovelis::platform {

namespace {

std::atomic<void (*)()> g_onStop{nullptr};

void onStopSignal(int sig) {
  const int saved = errno;
  if (auto fn = g_onStop.load()) fn();
  // A run of this handler can begin before AddStopRequests replaces it and end after the caller
  // looked for early requests (a loaded machine preempts it in between): the request then goes on
  // to the handler that replaced this one, or it would be lost.
  struct sigaction now{};
  if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != onStopSignal && now.sa_handler != SIG_DFL &&
      now.sa_handler != SIG_IGN) {
    ::kill(::getpid(), sig);
  }
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void OnStopRequest(void (*fn)()) {
  g_onStop.store(fn);
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void AddStopRequests(boost::asio::signal_set& set) {
  set.add(SIGINT);
  set.add(SIGTERM);
}

std::error_code RequestStop(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    return {pid == 0 ? ESRCH : errno, std::system_category()};
  }
  return {};
}

std::string StopEventName(std::uint32_t pid) { return "Local\\OvelisHelperStop-" + std::to_string(pid); }

}  // namespace ovelis::platform
