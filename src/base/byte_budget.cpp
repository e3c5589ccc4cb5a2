#include "base/byte_budget.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace ovelis::base {

struct ByteBudget::state {
  explicit state(std::uint64_t t) : total(t) {}

  const std::uint64_t total;
  mutable std::mutex mu;
  std::uint64_t held = 0;       // guarded by mu
  std::deque<Waiter*> queue;  // guarded by mu; a waiter removes itself before it is gone

  // Grants from the front of the queue while the front fits. The waiters returned are woken
  // after mu is released: the last reference to one may be dropped there, and its destructor
  // takes mu.
  std::vector<std::shared_ptr<Waiter>> grantLocked() {
    std::vector<std::shared_ptr<Waiter>> granted;
    while (!queue.empty()) {
      Waiter* w = queue.front();
      if (w->n_ > total - held) break;
      queue.pop_front();
      auto alive = w->weak_from_this().lock();
      if (!alive) {
        // Its destructor waits for mu; it finds nothing left to undo.
        w->phase_ = Waiter::phase::cancelled;
        continue;
      }
      held += w->n_;
      w->phase_ = Waiter::phase::granted;
      granted.push_back(std::move(alive));
    }
    return granted;
  }

  void giveBack(std::uint64_t n) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard l(mu);
      held -= n;
      granted = grantLocked();
    }
    wake(std::move(granted));
  }

  // The timer of a waiter belongs to its executor, whatever thread grants it. A timer set to
  // expire now also completes a wait that starts only later, so no wake-up is lost.
  static void wake(std::vector<std::shared_ptr<Waiter>> ws) {
    for (auto& w : ws) {
      auto ex = w->wake_.get_executor();
      asio::post(ex, [w = std::move(w)] { w->wake_.expires_at(asio::steady_timer::time_point::min()); });
    }
  }
};

ByteBudget::ByteBudget(std::uint64_t total) : s_(std::make_shared<state>(total)) {}

std::uint64_t ByteBudget::Total() const { return s_->total; }

std::uint64_t ByteBudget::Held() const {
  std::lock_guard l(s_->mu);
  return s_->held;
}

std::size_t ByteBudget::Waiting() const {
  std::lock_guard l(s_->mu);
  return s_->queue.size();
}

std::shared_ptr<ByteBudget::Waiter> ByteBudget::Wait(std::uint64_t bytes, asio::any_io_executor ex) {
  std::shared_ptr<Waiter> w(new Waiter(s_, std::min(bytes, s_->total), std::move(ex)));
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard l(s_->mu);
    s_->queue.push_back(w.get());
    granted = s_->grantLocked();
  }
  state::wake(std::move(granted));
  return w;
}

ByteBudget::Share::Share(Share&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    if (s_ && n_ > 0) s_->giveBack(n_);
    s_ = std::move(o.s_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

ByteBudget::Share::~Share() {
  if (s_ && n_ > 0) s_->giveBack(n_);
}

void ByteBudget::Share::Shrink(std::uint64_t bytes) {
  if (!s_ || bytes >= n_) return;
  auto excess = n_ - bytes;
  n_ = bytes;
  s_->giveBack(excess);
}

ByteBudget::Waiter::Waiter(std::shared_ptr<state> s, std::uint64_t n, asio::any_io_executor ex)
    : s_(std::move(s)), n_(n), wake_(std::move(ex), asio::steady_timer::time_point::max()) {}

ByteBudget::Waiter::~Waiter() { leave(); }

bool ByteBudget::Waiter::leave() {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard l(s_->mu);
    switch (phase_) {
      case phase::queued: {
        auto& q = s_->queue;
        q.erase(std::find(q.begin(), q.end(), this));
        break;
      }
      case phase::granted:
        s_->held -= n_;
        break;
      case phase::taken:
      case phase::cancelled:
        return false;
    }
    phase_ = phase::cancelled;
    // Whoever was behind this one may fit now.
    granted = s_->grantLocked();
  }
  state::wake(std::move(granted));
  return true;
}

void ByteBudget::Waiter::Cancel() {
  if (!leave()) return;
  if (auto self = weak_from_this().lock()) state::wake({std::move(self)});
}

asio::awaitable<ByteBudget::Share> ByteBudget::Waiter::Ready() {
  for (;;) {
    {
      std::lock_guard l(s_->mu);
      if (phase_ == phase::granted) {
        phase_ = phase::taken;
        co_return Share(s_, n_);
      }
      if (phase_ != phase::queued) co_return Share();
    }
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace ovelis::base
