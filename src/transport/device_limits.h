// Bounds on what devices can make the service do: pure bookkeeping with the time passed in, so
// the rules are tested without sockets or sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovelis::transport {

using limitClock = std::chrono::steady_clock;

// A token bucket: `burst` messages at once, then `perSecond` on average.
class controlBudget {
 public:
  controlBudget(int burst, double perSecond);
  bool Take(limitClock::time_point now);
  // The earliest time Take can succeed.
  limitClock::time_point NextToken(limitClock::time_point now);

 private:
  void refill(limitClock::time_point now);
  double burst_;
  double perSecond_;
  double tokens_;
  std::optional<limitClock::time_point> last_;
};

// Holds back repeats of a request: the first of a key goes out at once, repeats within `floor`
// of the last one sent collapse into one held request that carries the newest value.
class requestGate {
 public:
  requestGate(limitClock::duration floor, std::size_t maxKeys);
  // True: send it now. False: it is held (replacing the value of one already held) until Due hands
  // it out, or dropped when `maxKeys` keys are already remembered (counted by Dropped).
  bool Offer(const std::string& key, std::string value, limitClock::time_point now);
  // The held requests whose floor has passed, oldest first; they count as sent at `now`.
  std::vector<std::pair<std::string, std::string>> Due(limitClock::time_point now);
  std::optional<limitClock::time_point> NextDue() const;
  std::uint64_t Dropped() const { return dropped_; }

 private:
  struct entry {
    limitClock::time_point lastSent;
    std::optional<std::string> held;
    std::uint64_t heldSeq = 0;
  };
  void prune(limitClock::time_point now);
  limitClock::duration floor_;
  std::size_t maxKeys_;
  std::map<std::string, entry> keys_;
  std::uint64_t seq_ = 0;
  std::uint64_t dropped_ = 0;
};

// Open connections in all and per remote address. Thread-safe.
class connLimiter {
 public:
  connLimiter(int maxTotal, int maxPerAddress);
  // Takes a slot for `address` ("" counts only against the total); false when a cap is reached.
  bool Acquire(const std::string& address);
  void Release(const std::string& address);
  int Open() const;

 private:
  const int maxTotal_;
  const int maxPerAddress_;
  mutable std::mutex mu_;  // guards the members below
  int total_ = 0;
  std::map<std::string, int> perAddress_;
};

}  // namespace ovelis::transport
