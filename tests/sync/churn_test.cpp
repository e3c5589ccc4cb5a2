#include "sync/churn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ovelis::sync {
namespace {

using namespace std::chrono_literals;
using Clock = ArtboardChurn::Clock;

// A detector on a hand-moved clock.
class ChurnTest : public ::testing::Test {
 protected:
  ChurnTest() {
    churn_.Now = [this] { return now_; };
  }
  std::optional<ChurnReport> NoteAfter(Clock::duration step, const std::string& id) {
    now_ += step;
    return churn_.Note(id);
  }

  Clock::time_point now_ = Clock::time_point() + 1000h;
  ArtboardChurn churn_;
};

TEST_F(ChurnTest, TwelfthSelectionWithinTenSecondsReports) {
  for (int i = 0; i < 11; ++i) {
    EXPECT_FALSE(NoteAfter(500ms, i % 2 ? "a" : "b")) << i;
  }
  auto r = NoteAfter(500ms, "c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Switches, 12);
  EXPECT_EQ(r->Distinct, 3);
  EXPECT_EQ(r->PingPong, 9);  // b a b a ... b a c: positions 2..10
  EXPECT_DOUBLE_EQ(r->Window, 5.5);
  EXPECT_DOUBLE_EQ(r->Rate, 12 / 5.5);
}

TEST_F(ChurnTest, NoSecondReportWithinSixtySeconds) {
  for (int i = 0; i < 11; ++i) NoteAfter(100ms, "a");
  ASSERT_TRUE(NoteAfter(100ms, "a"));
  EXPECT_FALSE(NoteAfter(100ms, "a")) << "entries stay, but the report is held back";
  // Another burst 30 s later: still within the quiet period.
  now_ += 30s;
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(NoteAfter(100ms, "b"));
  // 60 s after the report a burst reports again.
  now_ += 30s;
  std::optional<ChurnReport> r;
  for (int i = 0; i < 12 && !r; ++i) r = NoteAfter(10ms, "c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Distinct, 1) << "the old burst fell out of the window";
}

TEST_F(ChurnTest, EntriesOlderThanTheWindowAreDroppedBeforeCounting) {
  const auto t0 = now_;
  for (int i = 0; i < 11; ++i) {
    now_ = t0 + i * 100ms;
    ASSERT_FALSE(churn_.Note("a"));
  }
  // At t0+10.5 s the entries at t0..t0+0.4 s are older than 10 s; the one at t0+0.5 s is exactly
  // 10 s old and stays.
  now_ = t0 + 10500ms;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(churn_.Note("b")) << i;  // 6 old + 5 new
  auto r = churn_.Note("b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Switches, 12);
  EXPECT_EQ(r->Distinct, 2);
  EXPECT_EQ(r->PingPong, 0);
  EXPECT_DOUBLE_EQ(r->Window, 10.0);
  EXPECT_DOUBLE_EQ(r->Rate, 1.2);
}

TEST_F(ChurnTest, PingPongCounting) {
  struct Case {
    std::vector<std::string> seq;
    int pingpong;
    int distinct;
  };
  const Case cases[] = {
      {{"a", "b", "a", "b"}, 2, 2},
      {{"a", "a", "a"}, 0, 1},                // repeats are not ping-pong
      {{"a", "b", "c", "a", "b", "c"}, 0, 3},  // a cycle of three is not either
      {{"a", "b", "a", "a", "b", "a"}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.seq));
    ArtboardChurn churn;
    auto t = Clock::time_point() + 5h;
    churn.Now = [&] { return t; };
    // Pad the front with distinct filler so the case's pattern ends the window.
    std::vector<std::string> seq;
    for (std::size_t i = c.seq.size(); i < 12; ++i) seq.push_back("f" + std::to_string(i));
    seq.insert(seq.end(), c.seq.begin(), c.seq.end());
    std::optional<ChurnReport> r;
    for (const auto& id : seq) {
      t += 10ms;
      r = churn.Note(id);
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PingPong, c.pingpong);
    EXPECT_EQ(r->Distinct, c.distinct + static_cast<int>(12 - c.seq.size()));
  }
}

TEST_F(ChurnTest, ZeroWindowGivesZeroRate) {
  std::optional<ChurnReport> r;
  for (int i = 0; i < 12; ++i) r = churn_.Note("a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Window, 0);
  EXPECT_EQ(r->Rate, 0);
}

TEST(ChurnReportTest, LogForms) {
  struct Case {
    double window, rate;
    std::int64_t windowSec;
    double perSec;
  };
  const Case cases[] = {
      {2.5, 1.25, 3, 1.3}, {2.49, 1.24, 2, 1.2}, {0, 0, 0, 0}, {9.999, 12.0, 10, 12.0}, {0.5, 24.0, 1, 24.0},
  };
  for (const auto& c : cases) {
    ChurnReport r;
    r.Window = c.window;
    r.Rate = c.rate;
    EXPECT_EQ(r.WindowSec(), c.windowSec) << c.window;
    EXPECT_DOUBLE_EQ(r.PerSec(), c.perSec) << c.rate;
  }
}

TEST(ChurnRealClockTest, UsesSystemClockWhenNoneIsSet) {
  ArtboardChurn churn;
  std::optional<ChurnReport> r;
  for (int i = 0; i < 12; ++i) r = churn.Note(i % 2 ? "a" : "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Switches, 12);
  EXPECT_GE(r->Window, 0);
}

TEST(ChurnFloodTest, KeepsAtMostTenThousandEntriesDroppingTheOldest) {
  struct Case {
    int selections;  // within one window, the last one included
    int switches;
    double window;  // from the oldest kept: 0.4 ms later for each one dropped
  };
  const Case cases[] = {
      {9999, 9999, 5.0},
      {10000, 10000, 5.0},
      {10001, 10000, 4.9996},
      {10002, 10000, 4.9992},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selections);
    ArtboardChurn churn;
    const auto t0 = Clock::time_point() + 1000h;
    auto now = t0;
    churn.Now = [&] { return now; };
    for (int i = 0; i < 12; ++i) churn.Note("a");  // the first report, at t0
    // 55 s later a flood, one selection every 0.4 ms, and the last 60 s after the report.
    const auto start = t0 + 55s;
    for (int i = 0; i < c.selections - 1; ++i) {
      now = start + i * std::chrono::microseconds(400);
      ASSERT_FALSE(churn.Note("x" + std::to_string(i % 7)));
    }
    now = t0 + 60s;
    auto r = churn.Note("y");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Switches, c.switches);
    EXPECT_EQ(r->Distinct, 8);
    EXPECT_DOUBLE_EQ(r->Window, c.window);
  }
}

TEST(ChurnConcurrencyTest, SafeFromManyThreads) {
  ArtboardChurn churn;
  const auto fixed = ArtboardChurn::Clock::time_point() + 1h;
  churn.Now = [fixed] { return fixed; };
  std::atomic<int> reports{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (churn.Note("a" + std::to_string((t + i) % 3))) ++reports;
      }
    });
  }
  for (auto& th : threads) th.join();
  // All at one instant: exactly one report, whatever the interleaving.
  EXPECT_EQ(reports.load(), 1);
}

}  // namespace
}  // namespace ovelis::sync
