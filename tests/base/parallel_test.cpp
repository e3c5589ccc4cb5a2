#include "base/parallel.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

// A pool whose every thread waits at a gate until the test opens it, so nothing posted to it runs.
class BusyPool {
 public:
  explicit BusyPool(int threads) : pool_(threads) {
    for (int i = 0; i < threads; ++i) {
      asio::post(pool_, [this] {
        std::unique_lock l(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
      });
    }
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return waiting_ == threads; });
  }
  ~BusyPool() {
    Open();
    pool_.join();
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  asio::any_io_executor Exec() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(ParallelFor, EveryIndexRunsOnce) {
  struct Case {
    int threads;  // 0: no pool
    std::size_t n;
  };
  const Case cases[] = {{0, 0}, {0, 7}, {1, 1}, {1, 50}, {3, 2}, {3, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.n) + " indices");
    std::optional<asio::thread_pool> pool;
    asio::any_io_executor ex;
    if (c.threads > 0) ex = pool.emplace(c.threads).get_executor();
    std::vector<std::atomic<int>> runs(c.n);
    ParallelFor(ex, c.n, [&](std::size_t i) { runs[i]++; });
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    if (pool) pool->join();
  }
}

// The caller never waits on the pool's queue: with every pool thread taken, it does all the work
// itself. The helpers it posted start after it has returned and must find nothing to do (ASan
// would see them touch what the call had freed).
TEST(ParallelFor, CallerFinishesAloneWhenThePoolIsTaken) {
  BusyPool busy(2);
  const auto me = std::this_thread::get_id();
  {
    std::vector<int> runs(40);
    std::set<std::thread::id> who;
    ParallelFor(busy.Exec(), runs.size(), [&](std::size_t i) {
      runs[i]++;
      who.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(runs, std::vector<int>(40, 1));
    EXPECT_EQ(who, std::set<std::thread::id>{me});
  }
  {
    std::vector<int> runs(5);
    std::set<std::thread::id> who;
    ParallelTasks tasks(busy.Exec());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      tasks.Run([&, i] {
        runs[i]++;
        who.insert(std::this_thread::get_id());
      });
    }
    tasks.Wait();
    EXPECT_EQ(runs, std::vector<int>(5, 1));
    EXPECT_EQ(who, std::set<std::thread::id>{me});
  }
}  // the posted helpers run now, in ~BusyPool

// Every pool thread inside a call on the same pool, with a group nested in each index: all finish.
TEST(ParallelFor, NestedOnEveryPoolThreadFinishes) {
  constexpr int kThreads = 3, kOuter = 6;
  constexpr std::size_t kIndices = 64, kTasks = 8;
  asio::thread_pool pool(kThreads);
  const asio::any_io_executor ex = pool.get_executor();
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::atomic<std::size_t> ran{0};
  for (int o = 0; o < kOuter; ++o) {
    asio::post(pool, [&] {
      ParallelFor(ex, kIndices, [&](std::size_t) {
        ParallelTasks inner(ex);
        for (std::size_t t = 0; t < kTasks; ++t) inner.Run([&] { ran++; });
      });
      std::lock_guard l(mu);
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return finished == kOuter; })) << "stuck";
  }
  EXPECT_EQ(ran.load(), kOuter * kIndices * kTasks);
  pool.join();
}

TEST(ParallelTasks, WithoutAPoolATaskRunsAtOnce) {
  ParallelTasks tasks{asio::any_io_executor()};
  int ran = 0;
  tasks.Run([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  tasks.Run([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  tasks.Wait();
  EXPECT_EQ(ran, 2);
}

// Tasks handed in while earlier ones run elsewhere all run once, and Wait covers every one.
TEST(ParallelTasks, WaitCoversEveryTaskHandedIn) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> runs(30);
    {
      ParallelTasks tasks(pool.get_executor());
      for (std::size_t i = 0; i < runs.size(); ++i) tasks.Run([&, i] { runs[i]++; });
      tasks.Wait();
      for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << round << " " << i;
      tasks.Run([&] { runs[0]++; });
    }  // the destructor waits for the last one
    EXPECT_EQ(runs[0].load(), 2) << round;
  }
  pool.join();
}

}  // namespace
}  // namespace ovelis::base
