// A queue of capacity 1: Poke never blocks and is dropped while a signal already waits, so a
// burst of changes causes one reaction.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/stop.h"

namespace ovelis::base {

class SignalQueue {
 public:
  // True when the signal was queued, false when one was already waiting.
  bool Poke() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_one();
    return true;
  }

  // Takes the waiting signal; false when the stop fired (or its deadline passed) first.
  bool Wait(const Stop& stop) {
    auto reg = stop.OnFire([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    auto ready = [&] { return pending_ || stop.Fired(); };
    if (auto dl = stop.Deadline()) {
      cv_.wait_until(l, *dl, ready);
    } else {
      cv_.wait(l, ready);
    }
    if (!pending_) return false;
    pending_ = false;
    return true;
  }

  bool TryTake() {
    std::lock_guard<std::mutex> l(mu_);
    bool had = pending_;
    pending_ = false;
    return had;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace ovelis::base
