#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/signals.h"

namespace ovelis::platform {

namespace {

std::atomic<void (*)()> g_onStop{nullptr};

void onStopSignal(int) {
  if (auto fn = g_onStop.load()) fn();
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
