#include "base/byte_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

// Requests by name on one io_context that the test runs until nothing is left to do, so every
// grant has been delivered before the state is read.
struct budgetRig {
  explicit budgetRig(std::uint64_t total) : budget(total) {}

  asio::io_context io;
  ByteBudget budget;
  std::map<std::string, std::shared_ptr<ByteBudget::Waiter>> waiters;
  std::map<std::string, ByteBudget::Share> shares;  // what each awaited request got
  std::set<std::string> refused;                    // awaited requests that got nothing

  static asio::awaitable<void> await(budgetRig& r, std::string name, std::shared_ptr<ByteBudget::Waiter> w) {
    auto s = co_await w->Ready();
    if (s) {
      r.shares[name] = std::move(s);
    } else {
      r.refused.insert(name);
    }
  }

  void Do(const std::string& op, const std::string& name, std::uint64_t n) {
    if (op == "wait" || op == "queue") {
      auto w = budget.Wait(n, io.get_executor());
      waiters[name] = w;
      // "queue" never awaits its grant: a connection that stops before it takes it.
      if (op == "wait") asio::co_spawn(io, await(*this, name, w), asio::detached);
    } else if (op == "cancel") {
      waiters.at(name)->Cancel();
    } else if (op == "forget") {
      waiters.erase(name);
    } else if (op == "drop") {
      shares.erase(name);
    } else if (op == "shrink") {
      shares.at(name).Shrink(n);
    } else {
      ADD_FAILURE() << "unknown op " << op;
    }
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // "A=60 B=30; waiting 1; held 90", then "; refused B" when some request got nothing.
  std::string State() const {
    std::ostringstream o;
    const char* sep = "";
    for (auto& [name, s] : shares) {
      o << sep << name << "=" << s.Bytes();
      sep = " ";
    }
    o << "; waiting " << budget.Waiting() << "; held " << budget.Held();
    if (!refused.empty()) {
      o << "; refused";
      for (auto& r : refused) o << " " << r;
    }
    return o.str();
  }
};

TEST(ByteBudgetTest, GrantsInTurnAndGivesBack) {
  struct Step {
    std::string op, name;
    std::uint64_t bytes;
    std::string want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"grants in arrival order while they fit",
       {{"wait", "A", 60, "A=60; waiting 0; held 60"},
        {"wait", "B", 30, "A=60 B=30; waiting 0; held 90"},
        {"wait", "C", 20, "A=60 B=30; waiting 1; held 90"},
        {"drop", "A", 0, "B=30 C=20; waiting 0; held 50"}}},
      {"a large request is not overtaken by later small ones",
       {{"wait", "A", 60, "A=60; waiting 0; held 60"},
        {"wait", "B", 50, "A=60; waiting 1; held 60"},
        {"wait", "C", 10, "A=60; waiting 2; held 60"},  // C would fit, but B came first
        {"drop", "A", 0, "B=50 C=10; waiting 0; held 60"}}},
      {"cancel leaves the queue and lets the next one in",
       {{"wait", "A", 60, "A=60; waiting 0; held 60"},
        {"wait", "B", 50, "A=60; waiting 1; held 60"},
        {"wait", "C", 10, "A=60; waiting 2; held 60"},
        {"cancel", "B", 0, "A=60 C=10; waiting 0; held 70; refused B"},
        {"cancel", "B", 0, "A=60 C=10; waiting 0; held 70; refused B"},
        {"cancel", "C", 0, "A=60 C=10; waiting 0; held 70; refused B"}}},  // taken: the share owns it
      {"shrinking gives back the excess and wakes the queue",
       {{"wait", "A", 100, "A=100; waiting 0; held 100"},
        {"wait", "B", 30, "A=100; waiting 1; held 100"},
        {"shrink", "A", 70, "A=70 B=30; waiting 0; held 100"},
        {"shrink", "A", 90, "A=70 B=30; waiting 0; held 100"},  // a share never grows
        {"shrink", "B", 0, "A=70 B=0; waiting 0; held 70"}}},
      {"destruction gives back, also a grant never taken and a place in the queue",
       {{"wait", "A", 100, "A=100; waiting 0; held 100"},
        {"queue", "B", 50, "A=100; waiting 1; held 100"},
        {"wait", "C", 50, "A=100; waiting 2; held 100"},
        {"drop", "A", 0, "C=50; waiting 0; held 100"},  // B is granted and holds 50 untaken
        {"forget", "B", 0, "C=50; waiting 0; held 50"},
        {"queue", "D", 80, "C=50; waiting 1; held 50"},
        {"wait", "E", 10, "C=50; waiting 2; held 50"},
        {"forget", "D", 0, "C=50 E=10; waiting 0; held 60"}}},
      {"a request larger than the whole allowance is cut to it",
       {{"wait", "A", 500, "A=100; waiting 0; held 100"},
        {"wait", "B", 1, "A=100; waiting 1; held 100"},
        {"drop", "A", 0, "B=1; waiting 0; held 1"}}},
  };
  for (const auto& c : cases) {
    budgetRig r(100);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      r.Do(s.op, s.name, s.bytes);
      EXPECT_EQ(r.State(), s.want) << c.name << ", step " << i << " (" << s.op << " " << s.name << ")";
    }
  }
}

// Grants and returns from many threads at once: nobody ever holds more than the total, and
// every request is served.
TEST(ByteBudgetTest, ManyThreadsNeverHoldMoreThanTheTotal) {
  constexpr std::uint64_t kTotal = 100;
  constexpr int kConns = 32, kRounds = 50;
  ByteBudget budget(kTotal);
  asio::thread_pool pool(4);
  std::atomic<std::uint64_t> inHand{0};
  std::atomic<bool> over{false};
  std::atomic<int> served{0}, left{kConns};
  std::promise<void> done;
  for (int c = 0; c < kConns; ++c) {
    auto strand = asio::make_strand(pool.get_executor());
    asio::co_spawn(
        strand,
        [&, strand, c]() -> asio::awaitable<void> {
          std::mt19937 rng(c);
          for (int i = 0; i < kRounds; ++i) {
            auto w = budget.Wait(1 + rng() % 60, strand);
            auto s = co_await w->Ready();
            if (inHand.fetch_add(s.Bytes()) + s.Bytes() > kTotal) over = true;
            co_await asio::post(strand, asio::use_awaitable);
            // What is counted in hand leaves the count before the budget has it back.
            if (i % 3 == 0) {
              inHand -= s.Bytes() / 2;
              s.Shrink(s.Bytes() - s.Bytes() / 2);
            }
            inHand -= s.Bytes();
            s = {};
            ++served;
          }
          if (--left == 0) done.set_value();
        },
        asio::detached);
  }
  auto finished = done.get_future().wait_for(60s) == std::future_status::ready;
  pool.join();
  ASSERT_TRUE(finished) << served.load() << " served";
  EXPECT_FALSE(over.load());
  EXPECT_EQ(served.load(), kConns * kRounds);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

}  // namespace
}  // namespace ovelis::base
