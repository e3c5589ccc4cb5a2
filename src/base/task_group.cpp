/*
 * Counts live tasks under one mutex: Enter raises the count and returns a Hold whose destruction
 * calls leave. When the count drops to zero, leave wakes threads blocked in Join and cancels every
 * timer parked by Wait, so those coroutines resume before their limit.
 */
#include "base/task_group.h"

#include <algorithm>

namespace ovelis::base {

TaskGroup::Hold TaskGroup::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  ++count_;
  return Hold(this);
}

std::size_t TaskGroup::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return count_;
}

void TaskGroup::leave() {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (--count_ == 0) wake = waiters_;
    if (count_ == 0) idle_.notify_all();
  }
  // Timers are not thread-safe: each is woken on its own executor.
  for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
}

void TaskGroup::Join() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [&] { return count_ == 0; });
}

asio::awaitable<bool> TaskGroup::Wait(std::chrono::steady_clock::duration limit) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (count_ == 0) co_return true;
    waiters_.push_back(timer);
  }
  boost::system::error_code ec;
  // Both expiry and leave's cancel resume here, so the error code is ignored and the count decides
  // the result.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard<std::mutex> l(mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), timer));
  co_return count_ == 0;
}

}  // namespace ovelis::base
