#include "sync/work_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ovelis::sync::detail {
namespace {

struct Job {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mu;  // guards done
  std::condition_variable cv;
  std::size_t done = 0;

  // Claims and runs indexes until none are left; returns how many this thread ran.
  std::size_t Drain() {
    std::size_t ran = 0;
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      (*fn)(i);
      ++ran;
    }
    return ran;
  }
  void Finished(std::size_t ran) {
    if (ran == 0) return;
    std::lock_guard lk(mu);
    done += ran;
    if (done == n) cv.notify_all();
  }
};

class Pool {
 public:
  Pool() {
    unsigned hc = std::thread::hardware_concurrency();
    std::size_t helpers = hc > 1 ? std::min<unsigned>(hc - 1, 15) : 0;
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t Helpers() const { return threads_.size(); }

  void Run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(job);
    }
    if (n > 2) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
    job->Finished(job->Drain());
    Remove(job);
    std::unique_lock lk(job->mu);
    job->cv.wait(lk, [&] { return job->done == job->n; });
  }

 private:
  void Remove(const std::shared_ptr<Job>& job) {
    std::lock_guard lk(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) queue_.erase(it);
  }

  void Loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
      }
      std::size_t ran = job->Drain();
      // Every index is claimed now: take the job off the queue before reporting, so no helper
      // picks it up again and spins on it.
      Remove(job);
      job->Finished(ran);
    }
  }

  std::mutex mu_;  // guards queue_, stop_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || ThePool().Helpers() == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  ThePool().Run(n, fn);
}

std::size_t HelperThreadCount() { return ThePool().Helpers(); }

}  // namespace ovelis::sync::detail
