#include "base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/asio.h"
#include "base/runtime.h"
#include "base/signal_queue.h"
#include <boost/asio/io_context.hpp>

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

TEST(Stop, FiresOnceAndChildrenFollow) {
  Stop root;
  Stop child = root.Child();
  Stop grandchild = child.Child();
  std::atomic<int> calls{0};
  auto reg = grandchild.OnFire([&] { ++calls; });
  EXPECT_FALSE(grandchild.Fired());
  root.Fire();
  root.Fire();
  EXPECT_TRUE(grandchild.Fired());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // Registering after the fact runs at once.
  auto late = child.OnFire([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Stop, ChildFiringLeavesParentAlone) {
  Stop root;
  Stop child = root.Child();
  child.Fire();
  EXPECT_TRUE(child.Fired());
  EXPECT_FALSE(root.Fired());
}

TEST(Stop, DeadlineFiresWithDeadlineErrorAndNeverExtendsParent) {
  Stop root;
  Stop d = root.WithTimeout(30ms);
  EXPECT_TRUE(d.WaitFor(10s));
  EXPECT_TRUE(d.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(root.Fired());

  Stop tight = root.WithTimeout(20ms);
  Stop loose = tight.WithTimeout(1h);
  EXPECT_EQ(loose.Deadline(), tight.Deadline());
  EXPECT_TRUE(loose.WaitFor(10s));
}

TEST(Stop, UnregisteredCallbackIsNotCalled) {
  Stop root;
  bool called = false;
  {
    auto reg = root.OnFire([&] { called = true; });
  }
  root.Fire();
  EXPECT_FALSE(called);
}

// A second Fire may be the caller's last word before it tears down what the callbacks touch (the
// service's runtime, whose timers a child's state points at): it must not return while the first
// Fire, on another thread, is still running them.
TEST(Stop, LaterFireReturnsOnlyAfterTheFirstFiresCallbacksRan) {
  Stop root;
  Stop child = root.Child();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  auto reg = child.OnFire([&] {
    entered.set_value();
    released.wait();
    done = true;
  });
  std::thread first([&] { root.Fire(); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    root.Fire();
    return done.load();
  });
  second.wait_for(50ms);  // room for a second Fire that does not wait to show itself
  release.set_value();
  EXPECT_TRUE(second.get()) << "the second Fire returned while the first one's callbacks ran";
  first.join();
}

// A callback may fire stops itself, its own included; and two stops whose callbacks fire each
// other, fired at once from two threads, must not wait on each other.
TEST(Stop, FiringFromCallbacksNeverWaits) {
  Stop self;
  int calls = 0;
  auto r0 = self.OnFire([&] {
    self.Fire();
    ++calls;
  });
  self.Fire();
  EXPECT_EQ(calls, 1);

  Stop a, b;
  std::promise<void> aIn, bIn;
  std::shared_future<void> aEntered = aIn.get_future().share(), bEntered = bIn.get_future().share();
  auto ra = a.OnFire([&] {
    aIn.set_value();
    bEntered.wait();
    b.Fire();
  });
  auto rb = b.OnFire([&] {
    bIn.set_value();
    aEntered.wait();
    a.Fire();
  });
  auto fa = std::async(std::launch::async, [&] { a.Fire(); });
  auto fb = std::async(std::launch::async, [&] { b.Fire(); });
  if (fa.wait_for(60s) != std::future_status::ready || fb.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "two stops firing each other deadlocked\n");
    std::abort();  // the waiting threads cannot be joined
  }
}

TEST(Stop, WakesCoroutinesOnAnyThread) {
  asio::io_context io;
  Stop stop;
  std::atomic<bool> slept_out{false}, woke{false};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    slept_out = !(co_await SleepFor(stop, 1ms));
    co_await WaitStop(stop);
    woke = true;
  }, asio::detached);
  // Fires only after the sleep ran out: a stalled io thread must not see the stop cut its sleep short.
  std::thread firer([&] {
    for (int i = 0; i < 1000 && !slept_out.load(); ++i) std::this_thread::sleep_for(10ms);
    stop.Fire();
  });
  io.run_for(10s);
  firer.join();
  EXPECT_TRUE(slept_out);
  EXPECT_TRUE(woke);
}

// With an executor the deadline is an Asio timer: callbacks run at it, with nobody waiting.
TEST(Stop, DeadlineOfARootWithAnExecutorRunsCallbacks) {
  Runtime rt(Runtime::Sizes{1, 1, 1});
  Stop root = rt.NewStop();
  Stop child = root.WithTimeout(20ms);
  Stop grandchild = child.Child();
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
  auto reg = grandchild.OnFire([&] {
    std::lock_guard<std::mutex> l(mu);
    called = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return called; }));
  EXPECT_TRUE(grandchild.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(root.Fired());
}

// Without one, every check and wait still sees the deadline, and a later Fire keeps its reason.
TEST(Stop, DeadlineWithoutAnExecutorIsSeenByChecksAndWaits) {
  Stop root;
  Stop d = root.WithTimeout(20ms);
  SignalQueue q;
  EXPECT_FALSE(q.Wait(d));  // returns at the deadline, no signal taken
  EXPECT_TRUE(d.Fired());
  EXPECT_TRUE(d.Child().Fired());
  bool ran = false;
  auto reg = d.OnFire([&] { ran = true; });
  EXPECT_TRUE(ran);
  d.Fire();
  EXPECT_TRUE(d.Err().Is(ErrDeadlineExceeded));

  asio::io_context io;
  Stop later = root.WithTimeout(20ms);
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await WaitStop(later);
    woke = later.Fired();
  }, asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace ovelis::base
