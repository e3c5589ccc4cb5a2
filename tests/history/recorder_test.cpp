/*
 * Tests the history recorder and the daily cleanup task as the helper wires them. The recorder
 * listens to a sync::State and hands each image of the selected tool to a disk executor, which
 * saves it through history::Store. Tests either use a one-thread pool and call Flush, or use an
 * io_context run by hand so they can see exactly what was queued. The cleanup task is driven by
 * ManualDays, which replaces each daily wait with one the test releases, so every purge pass can
 * be checked against the settings of that moment.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <thread>

#include "helper/history_wiring.h"
#include "history/history_fixtures.h"
#include "sync/state_fixtures.h"
#include "testutil/testutil.h"

namespace ovelis::helper {
namespace {

using history::testing::FakeClock;
using history::testing::FilesUnder;
using history::testing::LocalDay;
using history::testing::UTC;
using sync::testing::Board;
using sync::testing::PNGImage;

// Start time for the fake clock; saved file names carry the clock's seconds, so Name(part, kRecT0)
// predicts each file.
constexpr std::int64_t kRecT0 = 1741600000;

// A picture whose bytes differ by `seed`.
sync::ImagePtr recImage(const std::string& artboard, int seed) {
  // An 8x8 opaque white RGBA picture where only the first byte depends on `seed`, so different
  // seeds give different encoded bytes and the store's unchanged-bytes skip does not apply.
  sync::DecodedImage img{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 255)};
  img.Pix[0] = static_cast<std::uint8_t>(seed);
  return PNGImage(artboard, img);
}

// Runs what was queued on a hand-run disk; the number of handlers run.
std::size_t recDrain(asio::io_context& disk) {
  // run() leaves the context stopped once it runs out of work; without restart a second drain
  // would run nothing. The returned count lets a test prove that nothing was queued.
  disk.restart();
  return disk.run();
}

// FilesUnder reports contents as strings, so the expected contents are built the same way.
std::string recBytes(const sync::ImagePtr& img) { return std::string(img->Bytes.begin(), img->Bytes.end()); }

class HistoryRecorder : public ::testing::Test {
 protected:
  // Both artboards belong to the selected tool, with a1 current; a2 has an empty name, so its
  // files are named after its ID.
  HistoryRecorder() {
    state_.RegisterTool("photoshop");
    state_.SetArtboards("photoshop", {Board("a1", "Home Page", 8, 8), Board("a2", "", 8, 8)}, "a1");
  }
  std::string Root() const { return store_.Root(); }
  // Expected path relative to the root, with `_suffix` only when suffix is nonzero, e.g.
  // Name("home-page", kRecT0) gives "<local day>/photoshop_home-page_1741600000.png".
  std::string Name(const char* part, std::int64_t secs, int suffix = 0) const {
    return LocalDay(secs) + "/photoshop_" + part + "_" + std::to_string(secs) +
           (suffix ? "_" + std::to_string(suffix) : "") + ".png";
  }

  testutil::TempDir dir_;
  FakeClock clock_{kRecT0};
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger logger_{log_, logging::Level::kDebug};
  // Declared after clock_ and logger_ because members are built in declaration order, and the
  // store takes both at construction.
  history::Store store_{dir_.Path(), logger_, clock_.Fn()};
  sync::State state_;
};

TEST_F(HistoryRecorder, SavesTheSelectedToolsImagesThroughTheState) {
  asio::thread_pool disk(1);
  historyRecorder rec(store_, state_, logger_, disk.get_executor());
  auto home = recImage("a1", 1), unnamed = recImage("a2", 2);
  state_.UpdateImage("photoshop", home);
  state_.UpdateImage("photoshop", unnamed);
  // Another tool's image reaches only tool-image listeners; the recorder keeps to the selection.
  state_.RegisterTool("sketch");
  state_.SetArtboards("sketch", {Board("s1", "Other", 8, 8)}, "s1");
  state_.UpdateImage("sketch", recImage("s1", 3));
  // Files are read only after Flush, so they reflect the writes queued on the pool.
  rec.Flush();
  EXPECT_EQ(FilesUnder(Root()), (std::map<std::string, std::string>{{Name("home-page", kRecT0), recBytes(home)},
                                                                      {Name("a2", kRecT0), recBytes(unnamed)}}));
}

TEST_F(HistoryRecorder, NoToolSelectedSavesNothing) {
  sync::State empty;
  asio::thread_pool disk(1);
  historyRecorder rec(store_, empty, logger_, disk.get_executor());
  // Called directly because an empty State raises no events; a null image must be ignored as well,
  // and the history folder is never created.
  rec.OnImageChanged(recImage("a1", 1), nullptr);
  rec.OnImageChanged(nullptr, nullptr);
  rec.Flush();
  EXPECT_FALSE(testutil::Exists(Root()));
}

// The disk is an I/O context the test runs by hand, so images pile up behind a busy disk.
TEST_F(HistoryRecorder, BusyDiskKeepsOnlyTheNewestImagePerArtboard) {
  asio::io_context disk;
  historyRecorder rec(store_, state_, logger_, disk.get_executor());
  auto a = recImage("a1", 1), b = recImage("a1", 2), other = recImage("a2", 3);
  // The io_context is not run yet, so these three updates all queue before any write happens.
  state_.UpdateImage("photoshop", a);
  clock_.Set(kRecT0 + 1);
  state_.UpdateImage("photoshop", other);
  clock_.Set(kRecT0 + 2);
  // b replaces a for a1 while the disk is busy: a's bytes never reach disk, and b is stamped
  // kRecT0+2, the time it arrived.
  state_.UpdateImage("photoshop", b);
  recDrain(disk);
  rec.Flush();
  // Written with the time each arrived.
  EXPECT_EQ(FilesUnder(Root()), (std::map<std::string, std::string>{{Name("home-page", kRecT0 + 2), recBytes(b)},
                                                                      {Name("a2", kRecT0 + 1), recBytes(other)}}));

  // Within the interval of that save: no work is queued at all, nothing written.
  clock_.Set(kRecT0 + 9);
  // Seven seconds after a1's save at +2 the update is skipped; at +10, eight seconds after that
  // save, it is written.
  state_.UpdateImage("photoshop", recImage("a1", 4));
  // Zero handlers shows the recorder decided to skip before queuing any work.
  EXPECT_EQ(recDrain(disk), 0u);
  // Past it: written again.
  clock_.Set(kRecT0 + 10);
  auto later = recImage("a1", 5);
  state_.UpdateImage("photoshop", later);
  recDrain(disk);
  rec.Flush();
  EXPECT_EQ(FilesUnder(Root()).at(Name("home-page", kRecT0 + 10)), recBytes(later));
  // a2 at +1, a1 at +2 and a1 at +10.
  EXPECT_EQ(FilesUnder(Root()).size(), 3u);
}

TEST_F(HistoryRecorder, DestructionWaitsForQueuedWritesAndStopsListening) {
  asio::io_context disk;
  auto img = recImage("a1", 1);
  std::thread runner;
  {
    historyRecorder rec(store_, state_, logger_, disk.get_executor());
    state_.UpdateImage("photoshop", img);
    // Only this thread runs the disk. The destructor at the closing brace must wait until it has
    // written the queued image.
    runner = std::thread([&disk] { disk.run(); });
  }
  runner.join();
  EXPECT_EQ(FilesUnder(Root()), (std::map<std::string, std::string>{{Name("home-page", kRecT0), recBytes(img)}}));
  clock_.Set(kRecT0 + 100);
  // A hundred seconds later is well past the interval, yet nothing is queued, so the destroyed
  // recorder no longer listens to the state.
  state_.UpdateImage("photoshop", recImage("a1", 2));
  EXPECT_EQ(recDrain(disk), 0u);
  EXPECT_EQ(FilesUnder(Root()).size(), 1u);
}

TEST_F(HistoryRecorder, FailedSaveIsLoggedAndTheStateCarriesOn) {
  // A plain file where the root should be makes the store's mkdir fail.
  testutil::WriteFile(Root(), "not a folder");
  asio::thread_pool disk(1);
  historyRecorder rec(store_, state_, logger_, disk.get_executor());
  auto img = recImage("a1", 1);
  state_.UpdateImage("photoshop", img);
  rec.Flush();
  // The save failure does not keep the state from holding the new image.
  EXPECT_EQ(state_.Snapshot().Image, img);
  int warned = 0;
  for (const auto& r : log_->Records()) {
    if (r["msg"] != "history save failed") continue;
    ++warned;
    EXPECT_EQ(r["level"], "WARN");
    EXPECT_EQ(r["tool"], "photoshop");
    EXPECT_EQ(r["artboard"], "a1");
    // rfind from position 0 checks that the error text starts with the prefix.
    EXPECT_EQ(r["err"].get<std::string>().rfind("history mkdir: ", 0), 0u) << r["err"];
  }
  EXPECT_EQ(warned, 1);
}

// Each wait the purge task asks for is recorded and ends only when the test passes it (or the
// stop fires).
class ManualDays {
 public:
  // The awaitable resolves to true when the stop fired or the channel reported an error, and to
  // false when Pass released it.
  HistorySleepFn Fn() {
    return [this](base::Stop s, base::Clock::duration d) { return sleep(std::move(s), d); };
  }
  std::size_t Asked() const {
    std::lock_guard l(mu_);
    return asked_.size();
  }
  std::vector<base::Clock::duration> AskedFor() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  void Pass() {
    std::lock_guard l(mu_);
    // Does nothing when no wait has been asked for yet. It reaches only the most recent wait's
    // channel.
    if (waiting_) waiting_->try_send(boost::system::error_code{}, false);
  }

 private:
  using channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  asio::awaitable<bool> sleep(base::Stop stop, base::Clock::duration d) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Each wait gets a fresh channel with room for one message, so a send from Pass or the stop
    // does not block and is kept even if it comes before the receive starts.
    auto ch = std::make_shared<channel>(ex, 1);
    {
      std::lock_guard l(mu_);
      asked_.push_back(d);
      waiting_ = ch;
    }
    // The stop sends true into the same channel, so whichever of Pass and the stop comes first
    // decides the result.
    auto reg = stop.OnFire([ch] { ch->try_send(boost::system::error_code{}, true); });
    auto got = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec, fired] = got;
    co_return fired || ec;
  }

  // mutable so that the const Asked and AskedFor can lock it.
  mutable std::mutex mu_;
  std::vector<base::Clock::duration> asked_;
  std::shared_ptr<channel> waiting_;
};

TEST(HistoryCleanupTask, PurgesAtStartThenDailyWithTheRetentionOfThatMoment) {
  testutil::TempDir dir;
  auto mem = std::make_shared<logging::MemoryWriter>();
  logging::Logger log(mem, logging::Level::kDebug);
  auto settingsStore = settings::Load(dir.Path(), log);
  ASSERT_FALSE(settingsStore.err) << settingsStore.err.Text();
  // Retention 0 keeps everything, so the purge at start must leave the old folder in place.
  settingsStore.value->Update([](settings::Settings& s) { s.HistoryRetentionDays = 0; });
  FakeClock clock(UTC("2025-03-10T12:00:00"));
  history::Store store(dir.Path(), log, clock.Fn());
  const std::string old = store.Root() + "/2025-01-01";
  ASSERT_FALSE(base::MkdirAll(old));
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& r : mem->Records()) out.push_back(r["msg"]);
    return out;
  };

  base::Runtime rt(base::Runtime::Sizes{2, 1, 1, 1});
  ManualDays days;
  base::Stop stop;
  {
    historyCleanup task(stop, store, *settingsStore.value, log, rt.Exec(), days.Fn());
    // Once the first wait has been asked for, the purge at start has already run.
    ASSERT_TRUE(testutil::WaitUntil([&] { return days.Asked() == 1; }));
    EXPECT_TRUE(testutil::Exists(old)) << "retention 0 keeps everything";

    // Raised before Pass, so the next pass reads 30: 2025-01-01 is more than 30 days before
    // 2025-03-10 and is removed.
    settingsStore.value->Update([](settings::Settings& s) { s.HistoryRetentionDays = 30; });
    days.Pass();
    ASSERT_TRUE(testutil::WaitUntil([&] { return days.Asked() == 2; }));
    EXPECT_FALSE(testutil::Exists(old));
    auto msgs = messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "purged old history"), 1);

    ASSERT_TRUE(std::filesystem::remove_all(store.Root()) > 0);
    // The root is replaced by a file, so the next pass fails to read it; the failure is logged
    // once, and the task still asks for a third wait.
    testutil::WriteFile(store.Root(), "not a folder");
    days.Pass();
    ASSERT_TRUE(testutil::WaitUntil([&] { return days.Asked() == 3; }));
    msgs = messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "history cleanup failed"), 1);
  }
  // Destruction ended the task without the run's stop.
  EXPECT_FALSE(stop.Fired());
  // Every wait asked for was one day.
  for (auto d : days.AskedFor()) EXPECT_EQ(d, std::chrono::hours(24));
}

}  // namespace
}  // namespace ovelis::helper
