// The stop signal: one cancellation shared by everything a run starts. Children fire with their
// parent, or earlier on their own deadline or Fire.
//
// A deadline is part of the signal's state: Fired, Err and every wait (Wait, WaitFor and the
// Asio waits in base/asio.h) see it as soon as it passes. The callbacks of OnFire run at the
// deadline when the root was given an executor: the deadline is then an Asio timer on it. A root
// without one (small tests) has its deadlines seen only by checks and waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ovelis::base {

using Clock = std::chrono::steady_clock;

class Stop {
 public:
  struct State;

  // Unregisters its callback when destroyed; move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Stop;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    std::weak_ptr<State> s_;
    std::uint64_t id_ = 0;
  };

  // A root stop that fires only through Fire.
  Stop();
  // A root whose deadlines (and its children's) fire from timers on `timers`; the executor's
  // context must outlive every pending deadline or be stopped first.
  explicit Stop(boost::asio::any_io_executor timers);

  Stop Child() const;
  Stop WithDeadline(Clock::time_point deadline) const;
  Stop WithTimeout(Clock::duration timeout) const;

  // Fires with ErrCanceled. A later call fires nothing and returns once the first call's
  // callbacks have run, or at once on a thread that is itself running stop callbacks.
  void Fire() const;
  // True once fired or past the deadline.
  bool Fired() const;
  // Empty until fired, then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the stop fires, on the firing thread, or at once when already fired (or
  // past its deadline). fn must not block.
  [[nodiscard]] Registration OnFire(std::function<void()> fn) const;

  // Blocks until fired, the deadline or the timeout passes; true when fired or past the deadline.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

 private:
  explicit Stop(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void fire(const Error& why) const;
  std::shared_ptr<State> s_;
};

}  // namespace ovelis::base
