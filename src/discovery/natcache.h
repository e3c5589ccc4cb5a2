// The NAT verdict reported at signaling registration, probed at most once at a time per process
// and kept for 30 minutes while the address set stays the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/stop.h"
#include "logging/logger.h"

namespace ovelis::discovery {

class NATCache {
 public:
  struct Options {
    // The address key: the advertised addresses joined with ",". Default: a fresh selection.
    std::function<std::string()> AddrKey;
    // Probes host (ports 3478 and 3479); default netutil::ProbeNAT.
    std::function<std::string(const base::Stop&, const std::string& host)> Probe;
    std::function<std::chrono::steady_clock::time_point()> Now;
    std::chrono::milliseconds Life{30 * 60 * 1000};
    std::chrono::milliseconds ProbeLimit{10000};
  };

  NATCache();
  explicit NATCache(Options opts);

  // The verdict when it is fresh and the address set has not changed; else "".
  std::string Cached();
  // The cached verdict, or the result of one probe shared by every concurrent caller. An empty
  // verdict (inconclusive) is never cached. "" when stop fires while waiting for another's probe.
  std::string Ensure(const base::Stop& stop, const std::string& signalingURL, const logging::Logger& log);

 private:
  std::string cachedLocked(const std::string& key);

  Options opts_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::string verdict_;
  std::string key_;
  std::chrono::steady_clock::time_point at_{};
  bool inFlight_ = false;
  std::uint64_t probes_ = 0;  // finished probes, so waiters see theirs end
};

// The process-wide cache.
NATCache& processNAT();
std::string cachedNAT();
std::string ensureNAT(const base::Stop& stop, const std::string& signalingURL, const logging::Logger& log);

// The host of a URL without port or brackets; "" when the URL cannot be parsed.
std::string signalingHost(const std::string& url);
std::string natAddrKey();

}  // namespace ovelis::discovery
