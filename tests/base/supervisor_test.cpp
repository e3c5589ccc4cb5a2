/*
 * Tests of Supervisor, which runs named tasks on threads (Go) or as coroutines on an executor
 * (Serve), hands each one a Stop and collects the Error it returns. WaitFirst gives the first
 * failure and ignores cancellation errors; after the stop fires, WaitAll returns once every task
 * has ended. SignalQueue's coalescing of pokes is checked at the end.
 */
#include "base/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/runtime.h"
#include "base/signal_queue.h"

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

// returned counts the coroutines that came back, so the test can see that WaitAll waited for all
// three.
asio::awaitable<Error> quietCoroutine(Stop s, std::atomic<int>& returned) {
  co_await WaitStop(s);
  ++returned;
  co_return s.Err();
}

// Posting to its own executor first makes the failure arrive after a suspension, not while Serve
// is still starting the coroutine.
asio::awaitable<Error> failingCoroutine(Error err) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return err;
}

// Threads (Go) and coroutines (Serve) alike.
TEST(Supervisor, FirstFailureWinsAndEveryTaskIsWaitedFor) {
  Runtime rt(Runtime::Sizes{2, 1, 1});
  for (bool coroutines : {false, true}) {
    Stop stop = rt.NewStop();
    Supervisor sup(stop);
    std::atomic<int> returned{0};
    Error first = Error::New("bind 127.0.0.1:9527: address already in use");
    for (int i = 0; i < 3; ++i) {
      if (coroutines) {
        sup.Serve("quiet", rt.Exec().io, [&](const Stop& s) { return quietCoroutine(s, returned); });
        continue;
      }
      sup.Go("quiet", [&](const Stop& s) {
        s.Wait();
        ++returned;
        return s.Err();  // cancellation is not a failure
      });
    }
    if (coroutines) {
      sup.Serve("failing", rt.Exec().io, [&](const Stop&) { return failingCoroutine(first); });
    } else {
      sup.Go("failing", [&](const Stop&) { return first; });
    }
    // The failure comes out while the three quiet tasks are still waiting on the stop.
    Error got = sup.WaitFirst();
    EXPECT_TRUE(got.Is(first));
    stop.Fire();
    sup.WaitAll();
    EXPECT_EQ(returned.load(), 3);
  }
}

// Ten tasks fail at once and none may block on reporting; an error must still come out of
// WaitFirst.
TEST(Supervisor, FullFailureQueueNeverBlocksReturningTasks) {
  Stop stop;
  Supervisor sup(stop);
  for (int i = 0; i < 10; ++i) {
    sup.Go("failing", [i](const Stop&) { return Error::New("fail " + std::to_string(i)); });
  }
  sup.WaitAll();  // would hang if reporting blocked on a full queue
  EXPECT_TRUE(sup.WaitFirst());
}

TEST(Supervisor, StopWithoutFailureReturnsNoError) {
  Stop stop;
  Supervisor sup(stop);
  sup.Go("quiet", [](const Stop& s) {
    s.Wait();
    return Error();
  });
  stop.Fire();
  EXPECT_FALSE(sup.WaitFirst());
  sup.WaitAll();
}

// Poke returns true only when it sets a pending signal, and repeated pokes merge into one. Once
// Wait takes that signal, TryTake finds nothing, and a Wait on the empty queue returns false when
// the stop fires.
TEST(SignalQueue, BurstOfPokesGivesOneSignal) {
  SignalQueue q;
  EXPECT_TRUE(q.Poke());
  EXPECT_FALSE(q.Poke());
  EXPECT_FALSE(q.Poke());
  Stop stop;
  EXPECT_TRUE(q.Wait(stop));
  EXPECT_FALSE(q.TryTake());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.Fire();
  });
  EXPECT_FALSE(q.Wait(stop));
  t.join();
}

}  // namespace
}  // namespace ovelis::base
