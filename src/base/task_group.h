// The tasks a component has started and not yet seen end, so that its shutdown can wait for them
// (with a limit) instead of counting by hand and polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/asio.h"

namespace ovelis::base {

class TaskGroup {
 public:
  // Counts as one task until destroyed (for work the group did not start itself).
  class Hold {
   public:
    Hold() = default;
    explicit Hold(TaskGroup* g) : g_(g) {}
    Hold(Hold&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        g_ = o.g_;
        o.g_ = nullptr;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

   private:
    void release() {
      if (g_) g_->leave();
      g_ = nullptr;
    }
    TaskGroup* g_ = nullptr;
  };

  Hold Enter();

  // Starts `task` on `ex`, counted until it ends (an exception ends it like a return).
  template <class Executor>
  void Spawn(const Executor& ex, asio::awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [h = Enter()](std::exception_ptr) {});
  }

  // Runs `fn` on `ex` (a pool), counted until it returns.
  template <class Executor, class Fn>
  void Post(const Executor& ex, Fn fn) {
    asio::post(ex, [h = Enter(), fn = std::move(fn)]() mutable { fn(); });
  }

  std::size_t Size() const;

  // Suspends until no task is left or `limit` has passed; true when none is left.
  asio::awaitable<bool> Wait(std::chrono::steady_clock::duration limit);

  // Blocks until no task is left: for destructors, after the stop has ended what it can. Never
  // call it from one of the group's own tasks.
  void Join();

 private:
  void leave();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace ovelis::base
