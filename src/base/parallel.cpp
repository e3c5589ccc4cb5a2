#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ovelis::base {
namespace {

// Helper tasks one call posts at most: the other threads of a pool sized to the cores.
std::size_t maxHelpers() {
  static const std::size_t n = [] {
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 1 ? std::size_t(std::min(hc - 1, 15u)) : std::size_t(0);
  }();
  return n;
}

// Shared with the helper tasks, which may start after the call has returned: they then find every
// index taken and touch nothing but this.
struct forJob {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mu;  // guards done
  std::condition_variable cv;
  std::size_t done = 0;

  void work() {
    std::size_t ran = 0;
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      (*fn)(i);
      ++ran;
    }
    if (ran == 0) return;
    std::lock_guard lk(mu);
    done += ran;
    if (done == n) cv.notify_all();
  }
};

}  // namespace

void ParallelFor(const asio::any_io_executor& pool, std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  const std::size_t helpers = pool ? std::min(n - 1, maxHelpers()) : 0;
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<forJob>();
  job->fn = &fn;
  job->n = n;
  // post, never dispatch: from a pool thread a dispatch would run the helper right here, first.
  for (std::size_t h = 0; h < helpers; ++h) asio::post(pool, [job] { job->work(); });
  job->work();
  std::unique_lock lk(job->mu);
  job->cv.wait(lk, [&] { return job->done == job->n; });
}

struct ParallelTasks::State {
  std::mutex mu;  // guards tasks, pending
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::size_t pending = 0;  // handed in and not yet finished

  // Runs one waiting task; false when none is waiting.
  bool runOne() {
    std::function<void()> t;
    {
      std::lock_guard lk(mu);
      if (tasks.empty()) return false;
      t = std::move(tasks.front());
      tasks.pop_front();
    }
    t();
    std::lock_guard lk(mu);
    if (--pending == 0) cv.notify_all();
    return true;
  }
};

ParallelTasks::ParallelTasks(asio::any_io_executor pool)
    : pool_(maxHelpers() > 0 ? std::move(pool) : asio::any_io_executor{}), st_(std::make_shared<State>()) {}

ParallelTasks::~ParallelTasks() { Wait(); }

void ParallelTasks::Run(std::function<void()> task) {
  if (!pool_) {
    task();
    return;
  }
  {
    std::lock_guard lk(st_->mu);
    st_->tasks.push_back(std::move(task));
    ++st_->pending;
  }
  asio::post(pool_, [st = st_] { st->runOne(); });
}

void ParallelTasks::Wait() {
  while (st_->runOne()) {
  }
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->pending == 0; });
}

}  // namespace ovelis::base
