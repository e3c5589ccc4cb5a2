/*
 * Runs image work on a process-wide set of helper threads, built on first use, that share one
 * queue of invitations. ParallelFor and TaskGroup each wrap their work in a Source, queue one
 * entry per helper they want woken, and then work on it themselves on the calling thread. A helper
 * that pops an entry calls Work once, which returns at once if nothing is left. Sources are held
 * by shared_ptr, so a late helper can still touch a job whose caller has returned. Each Source
 * signals its own completion through its own mutex and condition variable, apart from the pool's.
 */
#include "sync/work_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ovelis::sync::detail {
namespace {

// Something helpers can work on; each queue entry is one invitation to call Work once.
struct Source {
  virtual ~Source() = default;
  virtual void Work() = 0;
};

class Pool {
 public:
  Pool() {
    unsigned hc = std::thread::hardware_concurrency();
    // One core is left for the calling thread, which always works too: 8 hardware threads give 7
    // helpers, 32 give 15, and 1 or an unknown count (0) gives none.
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

  void Invite(const std::shared_ptr<Source>& s, std::size_t count) {
    {
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < count; ++i) queue_.push_back(s);
    }
    if (count == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }

 private:
  void Loop() {
    for (;;) {
      std::shared_ptr<Source> s;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        // An empty queue here means stop_ is set, so entries still queued at shutdown are run
        // before the helper exits.
        if (queue_.empty()) return;
        s = std::move(queue_.front());
        queue_.pop_front();
      }
      s->Work();
    }
  }

  std::mutex mu_;  // guards queue_, stop_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Source>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

struct ForJob final : Source {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mu;  // guards done
  std::condition_variable cv;
  std::size_t done = 0;

  void Work() override {
    std::size_t ran = 0;
    for (;;) {
      // Relaxed order is enough because each index is handed out only once; results reach the
      // waiting caller through mu when done is updated.
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      (*fn)(i);
      ++ran;
    }
    // A helper that arrives after every index is taken touches neither fn nor done, and the
    // shared_ptr keeps the job alive even if the caller has returned.
    if (ran == 0) return;
    std::lock_guard lk(mu);
    done += ran;
    if (done == n) cv.notify_all();
  }
};

}  // namespace

struct TaskGroup::State final : Source {
  std::mutex mu;  // guards tasks, pending
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::size_t pending = 0;  // submitted and not yet finished

  // Runs one waiting task; false when none is waiting.
  bool RunOne() {
    std::function<void()> t;
    {
      std::lock_guard lk(mu);
      if (tasks.empty()) return false;
      t = std::move(tasks.front());
      tasks.pop_front();
    }
    // The task runs outside mu so other threads can take tasks meanwhile; pending drops only after
    // it returns, which is what Wait waits for.
    t();
    std::lock_guard lk(mu);
    if (--pending == 0) cv.notify_all();
    return true;
  }
  void Work() override { RunOne(); }
};

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Run(std::function<void()> task) {
  // With no helpers the task runs inline, so Wait finds nothing queued.
  if (ThePool().Helpers() == 0) {
    task();
    return;
  }
  {
    std::lock_guard lk(st_->mu);
    st_->tasks.push_back(std::move(task));
    ++st_->pending;
  }
  ThePool().Invite(st_, 1);
}

void TaskGroup::Wait() {
  // Tasks that no helper has picked up run here first; the wait then covers those still running on
  // helpers.
  while (st_->RunOne()) {
  }
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->pending == 0; });
}

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  const std::size_t helpers = ThePool().Helpers();
  if (n == 1 || helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<ForJob>();
  job->fn = &fn;
  job->n = n;
  // At most n-1 helpers, since the caller takes part; n=3 with 7 helpers queues 2 entries.
  ThePool().Invite(job, std::min(n - 1, helpers));
  job->Work();
  std::unique_lock lk(job->mu);
  job->cv.wait(lk, [&] { return job->done == job->n; });
}

std::size_t HelperThreadCount() { return ThePool().Helpers(); }

}  // namespace ovelis::sync::detail
