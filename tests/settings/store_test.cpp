/*
 * Tests the settings store. Load reads settings.json from a folder, writes defaults on first
 * start, sets an undecodable file aside as .bak and clamps out-of-range numbers in memory. Update
 * changes the in-memory record and rewrites the whole file through a .tmp file and a rename.
 * Table-driven suites cover decoding and clamping, and single tests cover failed writes, stale
 * temporary files and snapshot copies. Two stress tests run writers on threads and, off Windows,
 * in forked processes, while a reader checks that every read is whole. Each test gets a fresh
 * TempDir and an in-memory log through the SettingsStore fixture.
 */
#include "settings/store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "platform/files.h"
#include "testutil/testutil.h"

namespace ovelis::settings {
namespace {

using testutil::TempDir;

// Exact bytes of a freshly written defaults file: two-space indent, keys in this order, no
// trailing newline. Tests compare it with string equality, so any change to the encoder's layout
// must be made here too.
constexpr char kDefaultsFile[] = R"({
  "schemaVersion": 1,
  "quality": "high",
  "captureFps": 10,
  "autoStart": true,
  "autoUpdate": true,
  "preferredDiscovery": [
    "lan",
    "cloud",
    "qr",
    "usb"
  ],
  "usbEnabled": true,
  "language": "zh-Hans",
  "historyRetentionDays": 30,
  "lastActiveTool": "",
  "exportScale": 0
})";

using testutil::Exists;

class SettingsStore : public ::testing::Test {
 protected:
  std::string File() const { return dir_.Join("settings.json"); }
  // Logs at debug level into log_ so tests can search the records. A failed load is only an
  // EXPECT, so it returns a null pointer; callers ASSERT on it before use. Calling it twice yields
  // two separate stores over one file.
  std::shared_ptr<Store> MustLoad() {
    auto r = Load(dir_.Path(), logging::Logger(log_, logging::Level::kDebug));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }
  TempDir dir_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
};

TEST_F(SettingsStore, FirstStartWritesDefaultsWithAllKeysOwnerOnly) {
  auto store = MustLoad();
  ASSERT_TRUE(store);
  EXPECT_EQ(testutil::ReadFile(File()), kDefaultsFile);
  EXPECT_EQ(testutil::Mode(File()), 0600);
  EXPECT_EQ(store->Snapshot(), Defaults());
  // Every field is emitted, empty strings and zeros included, which gives the 11 keys seen in
  // kDefaultsFile.
  EXPECT_EQ(ToJSON(store->Snapshot()).size(), 11u);
}

struct LoadCase {
  const char* name;
  const char* content;
  bool damaged;          // set aside as .bak and replaced by the defaults
  // Null for damaged cases; it is only called when damaged is false.
  Settings (*want)();    // expected record when not damaged
};

// The value-initialised record, which "{}" and all-null keys decode to. PreferredDiscovery stays
// absent here, unlike EmptyList, where it is a present empty list.
Settings Zero() { return Settings{}; }
Settings Mixed() {
  Settings s;
  s.Quality = "low";
  s.CaptureFps = 24;
  // A null list element decodes to an empty string rather than marking the file damaged.
  s.PreferredDiscovery = std::vector<std::string>{"usb", ""};
  s.ExportScale = 3;
  return s;
}
Settings EmptyList() {
  Settings s;
  s.PreferredDiscovery = std::vector<std::string>{};
  return s;
}

// Nulls and unknown keys are tolerated. A wrong type, a fraction or exponent for an int, a value
// beyond int range, a non-object top level or trailing text marks the file damaged.
const LoadCase kLoadCases[] = {
    {"EmptyObjectIsZeroRecord", "{}", false, Zero},
    {"NullsKeepZero", R"({"quality":null,"captureFps":null,"preferredDiscovery":null,"autoStart":null})", false, Zero},
    {"UnknownKeysIgnored", R"({"quality":"low","captureFps":24,"preferredDiscovery":["usb",null],"exportScale":3,"future":{"x":[1]}})",
     false, Mixed},
    {"EmptyListStaysEmpty", R"({"preferredDiscovery":[]})", false, EmptyList},
    {"CaptureFpsAsString", R"({"captureFps":"10"})", true, nullptr},
    {"FractionForInt", R"({"exportScale":1.5})", true, nullptr},
    {"ExponentForInt", R"({"historyRetentionDays":1e1})", true, nullptr},
    {"IntOutOfRange", R"({"captureFps":99999999999})", true, nullptr},
    {"NumberForBool", R"({"usbEnabled":1})", true, nullptr},
    {"NumberInList", R"({"preferredDiscovery":["lan",2]})", true, nullptr},
    {"ListForString", R"({"language":["en"]})", true, nullptr},
    {"InvalidJSON", R"({"quality":"high",)", true, nullptr},
    {"Truncated", R"({"quality":"hi)", true, nullptr},
    {"EmptyFile", "", true, nullptr},
    {"ArrayTopLevel", "[]", true, nullptr},
    {"NullTopLevel", "null", true, nullptr},
    {"TrailingGarbage", "{} x", true, nullptr},
};

class SettingsLoad : public SettingsStore, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, DecodesOrSetsAside) {
  const LoadCase& c = GetParam();
  testutil::WriteFile(File(), c.content);
  // An existing .bak tells the two outcomes apart: a damaged file must overwrite it, and a good
  // one must leave it alone.
  testutil::WriteFile(File() + ".bak", "older copy");
  auto store = MustLoad();
  ASSERT_TRUE(store);
  if (c.damaged) {
    EXPECT_EQ(testutil::ReadFile(File() + ".bak"), c.content);
    EXPECT_EQ(testutil::ReadFile(File()), kDefaultsFile);
    EXPECT_EQ(store->Snapshot(), Defaults());
    bool warned = false;
    for (const auto& r : log_->Records()) warned = warned || (r["level"] == "WARN" && r["component"] == "settings");
    EXPECT_TRUE(warned);
  } else {
    EXPECT_EQ(store->Snapshot(), c.want());
    EXPECT_EQ(testutil::ReadFile(File()), c.content) << "a file that decodes is not rewritten";
    EXPECT_EQ(testutil::ReadFile(File() + ".bak"), "older copy");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Values only an edited file can hold: what Load keeps in memory, and whether it warns.
struct ClampCase {
  const char* name;
  const char* content;
  int retention;
  int exportScale;
  bool warns;
};

// Retention above kMaxHistoryRetentionDays drops to it, while 3650 is kept and 3651 is clamped.
// Negative values become 0, and exportScale is held to 0..4. Clamping touches only memory: the
// file stays as written and no .bak appears.
const ClampCase kClampCases[] = {
    {"InRangeKept", R"({"historyRetentionDays":30,"exportScale":4})", 30, 4, false},
    {"RangeEdgesKept", R"({"historyRetentionDays":3650,"exportScale":0})", 3650, 0, false},
    {"RetentionAboveMax", R"({"historyRetentionDays":3651})", kMaxHistoryRetentionDays, 0, true},
    {"RetentionIntMax", R"({"historyRetentionDays":2147483647})", kMaxHistoryRetentionDays, 0, true},
    {"NegativeRetentionKeepsEverythingAsZero", R"({"historyRetentionDays":-7})", 0, 0, true},
    {"ExportScaleAboveRange", R"({"exportScale":5})", 0, 4, true},
    {"ExportScaleHuge", R"({"exportScale":2147483647})", 0, 4, true},
    {"ExportScaleNegative", R"({"exportScale":-1})", 0, 0, true},
    {"BothOut", R"({"historyRetentionDays":-2147483648,"exportScale":-9})", 0, 0, true},
};

class SettingsClamp : public SettingsStore, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(SettingsClamp, OutOfRangeValuesAreClampedAndTheFileKept) {
  const ClampCase& c = GetParam();
  testutil::WriteFile(File(), c.content);
  auto store = MustLoad();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Snapshot().HistoryRetentionDays, c.retention);
  EXPECT_EQ(store->Snapshot().ExportScale, c.exportScale);
  // Holds in every case, so no clamped value can leave the valid scale range.
  EXPECT_TRUE(ExportScaleValid(store->Snapshot().ExportScale));
  EXPECT_EQ(testutil::ReadFile(File()), c.content);
  EXPECT_FALSE(Exists(File() + ".bak"));
  bool warned = false;
  for (const auto& r : log_->Records()) warned = warned || r["msg"] == "setting out of range, clamped";
  EXPECT_EQ(warned, c.warns);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsClamp, ::testing::ValuesIn(kClampCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "{}" leaves the list absent, so the rewrite stores it as null while every other field is written
// as its zero. Fields are not filled from the defaults.
TEST_F(SettingsStore, ZeroRecordIsWrittenWithNullListAfterUpdate) {
  testutil::WriteFile(File(), "{}");
  auto store = MustLoad();
  auto [got, err] = store->Update([](Settings& s) { s.Quality = "medium"; });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Quality, "medium");
  EXPECT_EQ(testutil::ReadFile(File()), R"({
  "schemaVersion": 0,
  "quality": "medium",
  "captureFps": 0,
  "autoStart": false,
  "autoUpdate": false,
  "preferredDiscovery": null,
  "usbEnabled": false,
  "language": "",
  "historyRetentionDays": 0,
  "lastActiveTool": "",
  "exportScale": 0
})");
}

// Keys missing from the file stay zero after the rewrite, and the unknown key is dropped because
// the whole record is re-encoded.
TEST_F(SettingsStore, UpdateRewritesWholeObjectAndReloads) {
  testutil::WriteFile(File(), R"({"quality":"high","language":"en","lastActiveTool":"figma","unknown":1})");
  auto store = MustLoad();
  auto [got, err] = store->Update([](Settings& s) { s.Quality = "low"; });
  ASSERT_FALSE(err) << err.Text();
  Settings want;
  want.Quality = "low";
  want.Language = "en";
  want.LastActiveTool = "figma";
  EXPECT_EQ(got, want);
  EXPECT_EQ(store->Snapshot(), want);
  // Decoding the bytes on disk checks the file on its own, apart from the store's memory.
  auto reread = Decode(testutil::ReadFile(File()));
  ASSERT_FALSE(reread.err);
  EXPECT_EQ(reread.value, want);
  EXPECT_EQ(testutil::ReadFile(File()).find("unknown"), std::string::npos);
  EXPECT_EQ(testutil::Mode(File()), 0600);
  EXPECT_EQ(MustLoad()->Snapshot(), want);
}

// Snapshot returns an independent copy: pushing onto its list or changing a string leaves the
// store unchanged.
TEST_F(SettingsStore, SnapshotIsACopy) {
  auto store = MustLoad();
  Settings s = store->Snapshot();
  s.PreferredDiscovery->push_back("bluetooth");
  s.Quality = "x";
  EXPECT_EQ(store->Snapshot(), Defaults());
}

// A folder named settings.json.tmp makes opening the temporary file fail. Update returns the error
// but keeps the change in memory, so the memory and the disk now differ.
TEST_F(SettingsStore, FailedTmpWriteKeepsFileAndInMemoryChange) {
  auto store = MustLoad();
  ASSERT_FALSE(platform::MakeDir(File() + ".tmp"));  // the temporary file cannot be opened
  auto [got, err] = store->Update([](Settings& s) { s.Language = "en"; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("write tmp settings: ", 0), 0u) << err.Text();
  EXPECT_EQ(testutil::ReadFile(File()), kDefaultsFile);
  EXPECT_EQ(got.Language, "en");
  EXPECT_EQ(store->Snapshot().Language, "en");
}

// The error carries the "rename settings: " prefix, and the folder's contents survive.
TEST_F(SettingsStore, FailedRenameKeepsFile) {
  auto store = MustLoad();
  // A folder in the file's place cannot be replaced by a rename.
  ASSERT_FALSE(platform::Remove(File()));
  ASSERT_FALSE(platform::MakeDir(File()));
  testutil::WriteFile(File() + "/keep", "x");
  auto [got, err] = store->Update([](Settings& s) { s.ExportScale = 2; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rename settings: ", 0), 0u) << err.Text();
  EXPECT_EQ(testutil::ReadFile(File() + "/keep"), "x");
}

// A read failure is not treated as damage. Load returns the error and a null store, and nothing is
// set aside.
TEST_F(SettingsStore, UnreadableFileEndsLoad) {
  ASSERT_FALSE(platform::MakeDir(File()));
  auto r = Load(dir_.Path());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("read settings: ", 0), 0u) << r.err.Text();
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(Exists(File() + ".bak"));
}

// With no folder, the first write of defaults fails at the temporary file, so Load fails too.
TEST_F(SettingsStore, DefaultsThatCannotBeWrittenEndLoad) {
  auto r = Load(dir_.Join("missing-folder"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("write tmp settings: ", 0), 0u) << r.err.Text();
}

TEST_F(SettingsStore, StaleTmpFromCrashIsIgnoredAndReplaced) {
  testutil::WriteFile(File(), R"({"quality":"low"})");
  // A crash between write and rename leaves a partial temporary file behind, with loose bits.
  testutil::WriteFile(File() + ".tmp", R"({"quality":"hi)");
  // After the Update below, the file is 0600 even though the stale temporary file had 0644.
  ASSERT_FALSE(platform::SetMode(File() + ".tmp", 0644));
  auto store = MustLoad();
  EXPECT_EQ(store->Snapshot().Quality, "low");
  EXPECT_EQ(testutil::ReadFile(File()), R"({"quality":"low"})");
  auto [got, err] = store->Update([](Settings& s) { s.Quality = "medium"; });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Exists(File() + ".tmp"));
  EXPECT_EQ(testutil::Mode(File()), 0600);
  auto reread = Decode(testutil::ReadFile(File()));
  ASSERT_FALSE(reread.err);
  EXPECT_EQ(reread.value.Quality, "medium");
}

// Every content a writer produces parses and carries a padding of the length its counter implies;
// a torn or half-written file fails one of the two checks.
bool WholeContent(const std::string& text) {
  // Defaults are accepted because they are the file's first content, and their captureFps of 10
  // with an empty tool would fail the length rule. Otherwise the tool must be all 'x', with a
  // length of (CaptureFps % 97) * 997: CaptureFps 100 gives 3 * 997 = 2991.
  auto d = Decode(text);
  if (d.err) return false;
  const auto& s = d.value;
  if (s == Defaults()) return true;
  return s.LastActiveTool.size() == static_cast<std::size_t>(s.CaptureFps % 97) * 997 &&
         s.LastActiveTool.find_first_not_of('x') == std::string::npos;
}

// Errors from Update are ignored. Round i writes fps i with matching padding, so round 0 writes an
// empty tool.
void Churn(Store& store, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    store.Update([i](Settings& s) {
      s.CaptureFps = i;
      s.LastActiveTool.assign(static_cast<std::size_t>(i % 97) * 997, 'x');
    });
  }
}

// Spins without sleeping. A failed read also counts as bad, so a moment with no file present fails
// the test just as torn content does.
void PollUntil(const std::string& path, const std::function<bool()>& done, int& reads, int& bad) {
  while (!done()) {
    auto r = base::ReadFile(path);
    if (r.err) {
      ++bad;
      continue;
    }
    ++reads;
    if (!WholeContent(r.value)) ++bad;
  }
}

TEST_F(SettingsStore, ConcurrentStoresInThreadsNeverTearTheFile) {
  auto first = MustLoad();
  auto second = MustLoad();  // two stores on one file: only the file write path serialises them
  std::atomic<int> finished{0};
  std::thread a([&] { Churn(*first, 300); ++finished; });
  std::thread b([&] { Churn(*second, 300); ++finished; });
  int reads = 0, bad = 0;
  PollUntil(File(), [&] { return finished.load() == 2; }, reads, bad);
  a.join();
  b.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_TRUE(WholeContent(testutil::ReadFile(File())));
  // Every writer removed its temporary file.
  EXPECT_FALSE(Exists(File() + ".tmp"));
}

#ifndef _WIN32
// Forked writers: Linux-only (Windows has no fork; the threads above share the same file locks).
TEST_F(SettingsStore, ConcurrentProcessesNeverTearTheFile) {
  // The parent writes the defaults before forking, so both children load an existing file.
  ASSERT_TRUE(MustLoad());
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit, which skips the atexit handlers and stream flushes of its copied
    // state. Exit code 2 reports a failed Load.
    if (pid == 0) {
      auto r = Load(dir_.Path());
      if (r.err) ::_exit(2);
      Churn(*r.value, 300);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  int reads = 0, bad = 0, exited = 0;
  PollUntil(File(), [&] {
    for (pid_t& p : kids) {
      int status = 0;
      // WNOHANG keeps the reader loop running. A reaped pid is set to -1 so it is never waited on
      // twice.
      if (p > 0 && ::waitpid(p, &status, WNOHANG) == p) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        p = -1;
        ++exited;
      }
    }
    return exited == 2;
  }, reads, bad);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_TRUE(WholeContent(testutil::ReadFile(File())));
}
#endif

// Only 0 through 4 are valid; -1 and 5 fall just outside.
TEST(SettingsDefaults, ExportScaleValid) {
  struct {
    int n;
    bool ok;
  } cases[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, false}};
  for (const auto& c : cases) EXPECT_EQ(ExportScaleValid(c.n), c.ok) << c.n;
}

// The invalid byte is replaced with U+FFFD, encoded as EF BF BD, so the output stays valid UTF-8
// and decodes back.
TEST(SettingsDefaults, EncodeReplacesInvalidUTF8) {
  Settings s = Defaults();
  s.LastActiveTool = "a\xff" "b";
  auto bytes = Encode(s);
  ASSERT_FALSE(bytes.err) << bytes.err.Text();
  auto back = Decode(bytes.value);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.LastActiveTool, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace ovelis::settings
