/*
 * Tests history::Store and its helpers sanitize and ext. sanitize turns names into file-name parts
 * and ext maps formats to extensions. Saves go to <local day>/<tool>_<name>_<seconds>.<ext>, at
 * most once per interval and only when the bytes changed. Names that clash get suffixes,
 * concurrent saves each produce a whole file, and a failed write is reported. Cleanup removes day
 * folders older than the retention. Fixture tests set up the folder and clock, then build the
 * store with Make.
 */
#include "history/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "history/history_fixtures.h"
#include "testutil/testutil.h"

namespace ovelis::history {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FakeClock;
using testing::FilesUnder;
using testing::LocalDay;
using testing::UTC;

// 2025-03-10 09:46:40 UTC.
constexpr std::int64_t kT0 = 1741600000;

std::string repeatText(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct SanitizeCase {
  const char* name;
  std::string in;
  std::string want;
};

// Leading and trailing spaces (Unicode ones too) are trimmed, ASCII is lowercased, and every other
// character becomes one '-' per code point or invalid byte. "  Hero Banner (B)  " gives "hero" "-"
// "banner" "-" "-" "b" "-". Empty input gives "x". Seventy "页" give seventy dashes, cut to 64
// bytes of output.
const SanitizeCase kSanitizeCases[] = {
    {"Plain", "photoshop", "photoshop"},
    {"SpacesAndBrackets", "  Hero Banner (B)  ", "hero-banner--b-"},
    {"OnlySpaces", "    ", "x"},
    {"Empty", "", "x"},
    {"FourChineseCharacters", "首页横幅", "----"},
    {"KeptPunctuation", "Home_Page-2", "home_page-2"},
    {"PathSeparators", "../a/b\\c", "---a-b-c"},
    {"UnicodeSpacesTrimmed", "\u3000\u00A0Tab\t", "tab"},
    {"AccentsPerCodePoint", "Ünïcode", "-n-code"},
    {"InvalidBytesEachOne", "a\xff\xfe" "b", "a--b"},
    {"KelvinSignLowersToAscii", "\u212A", "k"},
    {"CutAt64Bytes", std::string(70, 'A'), std::string(64, 'a')},
    {"CutAt64BytesOfOutputNotInput", repeatText("页", 70), std::string(64, '-')},
};

class HistorySanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(HistorySanitize, MapsToFileNamePart) {
  const SanitizeCase& c = GetParam();
  EXPECT_EQ(sanitize(c.in), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistorySanitize, ::testing::ValuesIn(kSanitizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HistoryExt, FromFormat) {
  const std::pair<const char*, const char*> cases[] = {
      {"JPEG", "jpg"}, {"jpg", "jpg"}, {"jpeg", "jpg"}, {"Png", "png"}, {"webp", "webp"},
      {"gif", "bin"},  {"", "bin"},    {"raw", "bin"},
  };
  // Matching ignores case and jpeg is shortened to jpg; any unknown or empty format gives "bin".
  for (const auto& [in, want] : cases) EXPECT_EQ(ext(in), want) << in;
}

class HistoryStore : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Join("history"); }
  // Replaces any store built before, so a test can change the clock or folder first.
  Store& Make() {
    store_ = std::make_unique<Store>(dir_.Path(), logging::Logger(log_, logging::Level::kDebug), clock_.Fn());
    return *store_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : log_->Records()) out.push_back(r["msg"]);
    return out;
  }

  testutil::TempDir dir_;
  FakeClock clock_{kT0};
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  std::unique_ptr<Store> store_;
};

TEST_F(HistoryStore, NothingOnDiskUntilTheFirstSave) {
  Make();
  EXPECT_FALSE(testutil::Exists(Root()));
}

TEST_F(HistoryStore, SavesUnderTheLocalDayWithOwnerOnlyModes) {
  Store& s = Make();
  auto png = Bytes("first");
  // Save returns whether a file was written plus an error. "JPEG" becomes ".jpg" and "Home Page"
  // becomes "home-page".
  auto [saved, err] = s.Save("photoshop", "a1", "Home Page", "JPEG", png);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(saved);
  const std::string day = Root() + "/" + LocalDay(kT0);
  const std::string file = day + "/photoshop_home-page_1741600000.jpg";
  EXPECT_EQ(FilesUnder(Root()), (std::map<std::string, std::string>{
                                    {LocalDay(kT0) + "/photoshop_home-page_1741600000.jpg", "first"}}));
#ifndef _WIN32
  // Permission bits are POSIX's; on Windows the profile's ACL guards the data folder.
  EXPECT_EQ(testutil::Mode(file), 0600);
  // The day folder is owner-only as well as the file.
  EXPECT_EQ(testutil::Mode(day), 0700);
#endif
}

TEST_F(HistoryStore, EmptyNameFallsBackToTheArtboardID) {
  Store& s = Make();
  // The tool is lowercased too ("Sketch" becomes "sketch"), and the empty name falls back to the
  // ID "Board 7", giving "board-7".
  ASSERT_TRUE(s.Save("Sketch", "Board 7", "", "png", Bytes("x")).first);
  EXPECT_TRUE(testutil::Exists(Root() + "/" + LocalDay(kT0) + "/sketch_board-7_1741600000.png"));
}

TEST_F(HistoryStore, MissingToolArtboardOrBytesAreSkippedSilently) {
  Store& s = Make();
  auto b = Bytes("x");
  // Any empty tool, artboard or byte vector gives no save and no error, and no folder is created.
  for (auto [saved, err] : {s.Save("", "a1", "A", "png", b), s.Save("photoshop", "", "A", "png", b),
                            s.Save("photoshop", "a1", "A", "png", {})}) {
    EXPECT_FALSE(saved);
    EXPECT_FALSE(err);
  }
  EXPECT_FALSE(testutil::Exists(Root()));
}

// One image handed to Save: when (seconds after kT0), which artboard, which content, and whether
// it is written.
struct SaveStep {
  int at;
  const char* artboard;
  const char* content;
  bool saved;
};

struct DedupeCase {
  const char* name;
  std::vector<SaveStep> steps;
};

// The skip interval is per artboard and counts from the last save only. At +5 the save is skipped,
// while +8 and +9 are written. Bytes equal to the artboard's last saved bytes are skipped at any
// time (a1 "A" at +9), but earlier content after a different save is written again.
const DedupeCase kDedupeCases[] = {
    {"SameBytesTwiceSavedOnce", {{0, "a1", "A", true}, {100, "a1", "A", false}}},
    {"FiveSecondsSkippedNineSaved", {{0, "a1", "A", true}, {5, "a1", "B", false}, {9, "a1", "C", true}}},
    {"SkipDoesNotRestartTheInterval", {{0, "a1", "A", true}, {5, "a1", "B", false}, {8, "a1", "B", true}}},
    {"EarlierContentAgainAfterAnother", {{0, "a1", "A", true}, {9, "a1", "B", true}, {18, "a1", "A", true}}},
    {"ArtboardsIndependent",
     {{0, "a1", "A", true}, {1, "a2", "A", true}, {2, "a2", "B", false}, {9, "a1", "A", false}, {10, "a2", "B", true}}},
};

class HistoryDedupe : public HistoryStore, public ::testing::WithParamInterface<DedupeCase> {};

TEST_P(HistoryDedupe, SavesAtMostOncePerIntervalAndOnlyChangedBytes) {
  Store& s = Make();
  std::map<std::string, std::string> want;
  for (const auto& step : GetParam().steps) {
    clock_.Set(kT0 + step.at);
    // The artboard ID doubles as the name, so the expected path can use step.artboard.
    auto [saved, err] = s.Save("photoshop", step.artboard, step.artboard, "png", Bytes(step.content));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(saved, step.saved) << "at +" << step.at << "s, " << step.artboard;
    if (step.saved) {
      want[LocalDay(kT0 + step.at) + "/photoshop_" + step.artboard + "_" + std::to_string(kT0 + step.at) + ".png"] =
          step.content;
    }
  }
  EXPECT_EQ(FilesUnder(Root()), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryDedupe, ::testing::ValuesIn(kDedupeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryStore, AlikeNamesInOneSecondGetSuffixesInsteadOfOverwriting) {
  Store& s = Make();
  ASSERT_TRUE(s.Save("photoshop", "a1", "Hero Banner", "png", Bytes("one")).first);
  ASSERT_TRUE(s.Save("photoshop", "a2", "hero banner", "png", Bytes("two")).first);
  // All three names sanitize to "hero-banner" in the same second, so later saves get _1 and _2 in
  // call order instead of overwriting.
  ASSERT_TRUE(s.Save("photoshop", "a3", "HERO/BANNER", "png", Bytes("three")).first);
  const std::string d = LocalDay(kT0) + "/";
  EXPECT_EQ(FilesUnder(Root()), (std::map<std::string, std::string>{
                                    {d + "photoshop_hero-banner_1741600000.png", "one"},
                                    {d + "photoshop_hero-banner_1741600000_1.png", "two"},
                                    {d + "photoshop_hero-banner_1741600000_2.png", "three"},
                                }));
}

TEST_F(HistoryStore, ConcurrentAlikeNamesKeepEveryImageWhole) {
  Store& s = Make();
  constexpr int kWriters = 8;
  std::vector<std::string> contents;
  // Each writer gets 256 KiB of its own letter, so a torn or mixed file would show up as content
  // missing from the multiset.
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto b = std::vector<std::uint8_t>(contents[i].begin(), contents[i].end());
      auto [saved, err] = s.Save("photoshop", "a" + std::to_string(i), "Same Name", "png", b);
      if (!saved || err) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::multiset<std::string> got;
  for (const auto& [name, content] : FilesUnder(Root())) {
    // No temporary file may be left behind after every save has returned.
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    got.insert(content);
  }
  EXPECT_EQ(got, std::multiset<std::string>(contents.begin(), contents.end()));
}

TEST_F(HistoryStore, FailedWriteIsReportedAndNotTriedAgain) {
  Store& s = Make();
  testutil::WriteFile(Root(), "not a folder");
  auto [saved, err] = s.Save("photoshop", "a1", "A", "png", Bytes("A"));
  EXPECT_FALSE(saved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("history mkdir: ", 0), 0u) << err.Text();
  ASSERT_TRUE(fs::remove(Root()));
  clock_.Set(kT0 + 60);
  // With the folder cleared and 60 seconds passed, the same bytes are still not written, and no
  // error is returned.
  auto again = s.Save("photoshop", "a1", "A", "png", Bytes("A"));
  EXPECT_FALSE(again.first);
  EXPECT_FALSE(again.second);
}

// A clock instant, and the retention, against which folders are kept or purged.
struct PurgeCase {
  const char* name;
  const char* now;  // UTC
  int retention;
  std::set<std::string> removed;
};

const std::set<std::string> kDayFolders = {"2024-12-31", "2025-02-07", "2025-02-08", "2025-03-08",
                                           "2025-03-09", "2025-03-10"};

// The cutoff depends only on the UTC date: with 30 days on 2025-03-10 (at 00:00 or 23:59),
// 2025-02-08 is kept and 2025-02-07 goes. With 1 day, 2025-03-09 is kept and 2025-03-08 goes. Zero
// or negative retention removes nothing, and 3650 days reaches back past every folder.
const PurgeCase kPurgeCases[] = {
    {"ThirtyDaysAtDayStart", "2025-03-10T00:00:00", 30, {"2024-12-31", "2025-02-07"}},
    {"ThirtyDaysAtDayEnd", "2025-03-10T23:59:59", 30, {"2024-12-31", "2025-02-07"}},
    {"OneDay", "2025-03-10T12:00:00", 1, {"2024-12-31", "2025-02-07", "2025-02-08", "2025-03-08"}},
    {"ZeroKeepsEverything", "2025-03-10T12:00:00", 0, {}},
    {"NegativeKeepsEverything", "2025-03-10T12:00:00", -3, {}},
    {"LongRetention", "2025-03-10T12:00:00", 3650, {}},
};

class HistoryPurge : public HistoryStore, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(HistoryPurge, RemovesOnlyDayFoldersBeforeTheUTCCutoff) {
  const PurgeCase& c = GetParam();
  for (const auto& d : kDayFolders) {
    // Each day folder holds nested content, so removal has to go below the top level.
    ASSERT_FALSE(base::MkdirAll(Root() + "/" + d + "/inner"));
    testutil::WriteFile(Root() + "/" + d + "/inner/photoshop_a_1.png", "x");
  }
  // Never ours to remove: a folder that is not a date, an impossible date, a file named like a
  // day, and a link to a folder outside.
  ASSERT_FALSE(base::MkdirAll(Root() + "/notes"));
  // A name shaped like a date that is not a real day is left alone.
  ASSERT_FALSE(base::MkdirAll(Root() + "/2025-02-30"));
  testutil::WriteFile(Root() + "/2025-01-01", "a file");
  ASSERT_FALSE(base::MkdirAll(dir_.Join("outside")));
  testutil::WriteFile(dir_.Join("outside/keep.png"), "keep");
  // Windows makes links only with a privilege (wine not at all): there the link is left out when
  // it cannot be made.
  std::error_code linkErr;
  // A link named like an old day points outside the root; keep.png must survive, so the link is
  // not followed.
  fs::create_directory_symlink(dir_.Join("outside"), Root() + "/2020-01-01", linkErr);
#ifndef _WIN32
  ASSERT_FALSE(linkErr) << linkErr.message();
#endif

  clock_.Set(UTC(c.now));
  Store& s = Make();
  auto [n, err] = s.Cleanup(c.retention);
  EXPECT_FALSE(err) << err.Text();
  // The count is the number of day folders removed.
  EXPECT_EQ(n, static_cast<int>(c.removed.size()));
  for (const auto& d : kDayFolders) EXPECT_EQ(testutil::Exists(Root() + "/" + d), !c.removed.count(d)) << d;
  for (const char* kept : {"notes", "2025-02-30", "2025-01-01", "2020-01-01"}) {
    if (linkErr && std::string_view(kept) == "2020-01-01") continue;
    EXPECT_TRUE(testutil::Exists(Root() + "/" + kept)) << kept;
  }
  EXPECT_EQ(testutil::ReadFile(dir_.Join("outside/keep.png")), "keep");
  auto msgs = Messages();
  // Exactly one log record when something was removed and none otherwise; it is the last record,
  // carrying the count and the retention.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "purged old history"), c.removed.empty() ? 0 : 1);
  if (!c.removed.empty()) {
    auto rec = log_->Records().back();
    EXPECT_EQ(rec["component"], "history");
    EXPECT_EQ(rec["dirs"], n);
    EXPECT_EQ(rec["retentionDays"], c.retention);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryPurge, ::testing::ValuesIn(kPurgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryStore, PurgeWithoutAFolderIsNoError) {
  // A missing history folder means there is nothing to purge.
  auto [n, err] = Make().Cleanup(30);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
}

TEST_F(HistoryStore, PurgeOfAnUnreadableFolderFails) {
  // A file at the root cannot be listed, so Cleanup fails with a readdir error and a count of
  // zero.
  testutil::WriteFile(Root(), "not a folder");
  auto [n, err] = Make().Cleanup(30);
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("history readdir: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace ovelis::history
