#include "base/stop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ovelis::base {

struct Stop::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu; set once
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::optional<Clock::time_point> deadline;
  Registration parent_reg;  // keeps the child hooked to its parent while it lives
};

namespace {

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // leaked on purpose: lives until exit
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Stop::State> s, std::function<void()> fire) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.emplace(when, Entry{std::move(s), std::move(fire)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<Stop::State> state;
    std::function<void()> fire;
  };
  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      Entry e = std::move(it->second);
      queue_.erase(it);
      l.unlock();
      if (!e.state.expired()) e.fire();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
};

}  // namespace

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

Stop Stop::Child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    child->deadline = s_->deadline;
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
      why = p->err;
    }
    Stop(c).fire(why);
  });
  return Stop(child);
}

Stop Stop::WithDeadline(Clock::time_point deadline) const {
  Stop c = Child();
  {
    std::lock_guard<std::mutex> l(c.s_->mu);
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // the parent's comes first
    c.s_->deadline = deadline;
  }
  std::weak_ptr<State> weak = c.s_;
  DeadlineTimer::Get().Add(deadline, weak, [weak] {
    if (auto s = weak.lock()) Stop(s).fire(ErrDeadlineExceeded);
  });
  return c;
}

Stop Stop::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Stop::Fire() const { fire(ErrCanceled); }

void Stop::fire(const Error& why) const {
  std::map<std::uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->err) return;
    s_->err = why ? why : ErrCanceled;
    cbs.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : cbs) fn();
}

bool Stop::Fired() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Stop::Err() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Stop::Deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

Stop::Registration Stop::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->err) {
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
  return s_->cv.wait_for(l, timeout, [&] { return static_cast<bool>(s_->err); });
}

void Stop::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return static_cast<bool>(s_->err); });
}

}  // namespace ovelis::base
