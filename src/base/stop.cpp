#include "base/stop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ovelis::base {

namespace asio = boost::asio;

struct Stop::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu; set once
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::optional<Clock::time_point> deadline;
  asio::any_io_executor timers;                // empty: deadlines are only seen, not timed
  std::shared_ptr<asio::steady_timer> timer;   // this stop's own deadline, while it may be pending
  Registration parent_reg;  // keeps the child hooked to its parent while it lives
  bool firing = false;      // guarded by mu: the first Fire is still running the callbacks

  ~State() {
    // Timers are not thread-safe: the pending wait is ended on the timer's own executor.
    if (timer) asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
  }

  // What the stop reports: its error, or the deadline's once that has passed. Needs mu.
  Error seen() const {
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
    return {};
  }
};

Stop::Registration::Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

Stop::Registration& Stop::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Stop::Registration::~Registration() { Reset(); }

void Stop::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = s_.lock()) {
    std::lock_guard<std::mutex> l(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  s_.reset();
}

Stop::Stop() : s_(std::make_shared<State>()) {}

Stop::Stop(asio::any_io_executor timers) : s_(std::make_shared<State>()) { s_->timers = std::move(timers); }

Stop Stop::Child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    child->deadline = s_->deadline;
    child->timers = s_->timers;
  }
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> parent = s_;  // weak: the parent must not own its children
  child->parent_reg = OnFire([weak, parent] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c) return;
    Error why;
    if (p) {
      std::lock_guard<std::mutex> l(p->mu);
      why = p->seen();
    }
    Stop(c).fire(why);
  });
  return Stop(child);
}

Stop Stop::WithDeadline(Clock::time_point deadline) const {
  Stop c = Child();
  std::lock_guard<std::mutex> l(c.s_->mu);
  if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // the parent's comes first
  c.s_->deadline = deadline;
  if (c.s_->timers && !c.s_->err) {
    c.s_->timer = std::make_shared<asio::steady_timer>(c.s_->timers, deadline);
    std::weak_ptr<State> weak = c.s_;
    c.s_->timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) Stop(s).fire(ErrDeadlineExceeded);
    });
  }
  return c;
}

Stop Stop::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Stop::Fire() const { fire(ErrCanceled); }

namespace {
// How many callback runs this thread is inside; trivially destructible, so fine as thread_local on
// every platform.
thread_local int tInCallbacks = 0;
}  // namespace

void Stop::fire(const Error& why) const {
  std::map<std::uint64_t, std::function<void()>> cbs;
  {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->err) {
      // A later Fire returns once the first one's callbacks are done, so its caller may tear
      // down what they use (a runtime whose timers a child's state still points at). A thread that
      // is itself running callbacks does not wait: two stops firing each other from two threads
      // would otherwise wait on each other.
      if (tInCallbacks == 0) s_->cv.wait(l, [&] { return !s_->firing; });
      return;
    }
    // A deadline that passed unobserved stays the reason it reports.
    Error passed = s_->seen();
    s_->err = passed ? passed : why ? why : ErrCanceled;
    s_->firing = true;
    cbs.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  struct Done {
    State& s;
    explicit Done(State& st) : s(st) { ++tInCallbacks; }
    ~Done() {
      --tInCallbacks;
      {
        std::lock_guard<std::mutex> l(s.mu);
        s.firing = false;
      }
      s.cv.notify_all();
    }
  } done(*s_);
  for (auto& [id, fn] : cbs) fn();
  cbs.clear();  // what the callbacks hold goes before a waiting Fire returns
}

bool Stop::Fired() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return static_cast<bool>(s_->seen());
}

Error Stop::Err() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->seen();
}

std::optional<Clock::time_point> Stop::Deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

Stop::Registration Stop::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->seen()) {
      std::uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return {};
}

bool Stop::WaitFor(Clock::duration timeout) const {
  std::unique_lock<std::mutex> l(s_->mu);
  auto until = Clock::now() + timeout;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(l, until, [&] { return static_cast<bool>(s_->err); });
  return static_cast<bool>(s_->seen());
}

void Stop::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(l, *s_->deadline, [&] { return static_cast<bool>(s_->err); });
  } else {
    s_->cv.wait(l, [&] { return static_cast<bool>(s_->err); });
  }
}

}  // namespace ovelis::base
