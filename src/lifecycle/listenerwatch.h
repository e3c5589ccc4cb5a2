// The listener watchdog: the service dials its own listeners every few seconds; one that stops
// accepting while the process lives is declared dead so a fresh process can take over.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "logging/logger.h"

namespace ovelis::lifecycle {

struct ListenerEntry {
  std::string name;
  std::function<std::string()> addr;  // "host:port", or empty while there is nothing to dial
};

using DialFunc = std::function<base::Error(const std::string& addr, std::chrono::milliseconds timeout)>;
using OnDeadFunc = std::function<void(const std::string& name, const base::Error& err)>;

struct WatchTiming {
  std::chrono::milliseconds probeInterval{5000};
  std::chrono::milliseconds dialTimeout{3000};
  std::chrono::milliseconds reprobeInterval{1000};
  std::chrono::milliseconds failureWindow{60000};
};

// Blocks until the stop fires.
void WatchListeners(const base::Stop& stop, const logging::Logger& log, std::vector<ListenerEntry> entries,
                    OnDeadFunc onDead);

// The loop with its timing, dial and clock replaceable.
void watchListeners(const base::Stop& stop, const logging::Logger& log, std::vector<ListenerEntry> entries,
                    OnDeadFunc onDead, WatchTiming timing, DialFunc dial,
                    std::function<base::Clock::time_point()> now = base::Clock::now);

// A TCP connection to "host:port" (numeric host; IPv6 in brackets), closed at once.
base::Error DialTCP(const std::string& addr, std::chrono::milliseconds timeout);

// Whole seconds the way durations are written in logs: "0s", "45s", "1m5s", "1h0m0s".
std::string DurationText(std::chrono::seconds d);

}  // namespace ovelis::lifecycle
