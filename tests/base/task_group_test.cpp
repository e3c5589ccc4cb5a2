#include "base/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <optional>
#include <thread>

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> fail() {
  co_await nap(1ms);
  throw std::runtime_error("task failed");
}

TEST(TaskGroupTest, ShutdownWaitsForTasksAndHoldsWithALimit) {
  asio::io_context io;
  TaskGroup g;
  std::optional<bool> first, second, third;
  std::optional<TaskGroup::Hold> held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Nothing started: no wait at all.
        first = co_await g.Wait(1h);
        g.Spawn(io.get_executor(), nap(5ms));
        g.Spawn(io.get_executor(), nap(15ms));
        g.Spawn(io.get_executor(), fail());  // an exception ends a task like a return
        held.emplace(g.Enter());
        TaskGroup::Hold moved = std::move(*held);  // the count moves with the token
        held.reset();
        EXPECT_EQ(g.Size(), 4u);
        // The hold outlives the limit: false, and the tasks are done by then.
        second = co_await g.Wait(50ms);
        EXPECT_EQ(g.Size(), 1u);
        held.emplace(std::move(moved));
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          co_await nap(5ms);
          held.reset();
        }, asio::detached);
        third = co_await g.Wait(1h);  // woken when the last one leaves, long before the limit
      },
      asio::detached);
  io.run_for(30s);  // an unwoken wait would leave `third` unset
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, false);
  EXPECT_EQ(third, true);
  EXPECT_EQ(g.Size(), 0u);
}

// A destructor's wait: jobs posted to a pool count until they return.
TEST(TaskGroupTest, JoinWaitsForPostedJobs) {
  asio::thread_pool pool(2);
  TaskGroup g;
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    g.Post(pool.get_executor(), [&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      ++done;
    });
  }
  EXPECT_EQ(g.Size(), 3u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  g.Join();
  EXPECT_EQ(done.load(), 3);
  releaser.join();
  pool.join();
}

}  // namespace
}  // namespace ovelis::base
