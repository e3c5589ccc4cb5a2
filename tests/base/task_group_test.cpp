#include "base/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

// A task that runs until the test opens `gate` (cancels it), then returns or throws.
asio::awaitable<void> gated(asio::steady_timer& gate, bool fails) {
  boost::system::error_code ec;
  co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (fails) throw std::runtime_error("task failed");
}

TEST(TaskGroupTest, ShutdownWaitsForTasksAndHoldsWithALimit) {
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  TaskGroup g;
  std::optional<bool> empty, running, heldOnly, woken;
  std::optional<TaskGroup::Hold> held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Nothing started: no wait at all.
        empty = co_await g.Wait(1h);
        g.Spawn(io.get_executor(), gated(gate, false));
        g.Spawn(io.get_executor(), gated(gate, false));
        g.Spawn(io.get_executor(), gated(gate, true));  // an exception ends a task like a return
        held.emplace(g.Enter());
        TaskGroup::Hold moved = std::move(*held);  // the count moves with the token
        held.reset();
        EXPECT_EQ(g.Size(), 4u);
        // Nothing can end until the gate opens: the limit passes first and nothing has left.
        running = co_await g.Wait(1ms);
        EXPECT_EQ(g.Size(), 4u);
        gate.cancel();
        for (int i = 0; i < 1000 && g.Size() > 1; ++i) co_await asio::post(io, asio::use_awaitable);
        EXPECT_EQ(g.Size(), 1u);  // the three tasks are gone, the hold is not
        heldOnly = co_await g.Wait(1ms);
        held.emplace(std::move(moved));
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          co_await asio::post(io, asio::use_awaitable);  // runs once the wait below is waiting
          held.reset();
        }, asio::detached);
        woken = co_await g.Wait(1h);  // woken when the last one leaves, long before the limit
      },
      asio::detached);
  io.run_for(30s);  // an unwoken wait would leave `woken` unset
  EXPECT_EQ(empty, true);
  EXPECT_EQ(running, false);
  EXPECT_EQ(heldOnly, false);
  EXPECT_EQ(woken, true);
  EXPECT_EQ(g.Size(), 0u);
}

// A destructor's wait: jobs posted to a pool count until they return.
TEST(TaskGroupTest, JoinWaitsForPostedJobs) {
  asio::thread_pool pool(2);
  TaskGroup g;
  std::mutex mu;
  std::condition_variable cv;
  bool joining = false;  // guarded by mu
  bool release = false;  // guarded by mu
  std::atomic<int> done{0};
  std::atomic<bool> joined{false};
  for (int i = 0; i < 3; ++i) {
    g.Post(pool.get_executor(), [&] {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
      }
      EXPECT_FALSE(joined.load()) << "Join returned before a job did";
      ++done;
    });
  }
  EXPECT_EQ(g.Size(), 3u);
  // The jobs are let go only once the test is on its way into Join.
  std::thread releaser([&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return joining; });
    release = true;
    cv.notify_all();
  });
  {
    std::lock_guard l(mu);
    joining = true;
  }
  cv.notify_all();
  g.Join();
  joined = true;
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(g.Size(), 0u);
  releaser.join();
  pool.join();
}

}  // namespace
}  // namespace ovelis::base
