#include <signal.h>

#include <atomic>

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

}  // namespace ovelis::platform
