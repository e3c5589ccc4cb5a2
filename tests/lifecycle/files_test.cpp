/*
 * Checks the helper's on-disk lifecycle state: where the data folder resolves from environment
 * variables, that it and its subfolders are created private, the single-instance lock and the pid
 * it records, the port file, and the access token. The tests work in TempDirs and point APPDATA or
 * OVELIS_APPDATA at them through EnvGuard, so the host's own data folder is not used. Results come
 * back as error values: a false error means success, and a wrapped error is recognised by its text
 * prefix or by Is.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "lifecycle/files.h"
#include "lifecycle/lock.h"
#include "lifecycle/paths.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace ovelis::lifecycle {
namespace {

using namespace std::chrono_literals;
using testutil::EnvGuard;
using testutil::TempDir;

// Joins one path element, so each expected path is built the same way as the path the code under
// test returns.
std::string inFolder(const std::string& dir, const std::string& name) { return base::JoinPath(dir, name); }

// OVELIS_APPDATA (when set and not empty) replaces the base folder wherever APPDATA would, on every
// system; then APPDATA, then the system's own default.
TEST(Paths, DataDirFollowsOverrideThenAppDataThenSystemDefault) {
  TempDir tmp;
  // Unsets the override for the whole test, so a value in the host environment cannot decide the
  // platform checks after the loop, which set no override of their own until the last one.
  EnvGuard none("OVELIS_APPDATA", std::nullopt);
  struct row {
    std::optional<std::string> override, appData;
    std::string want;  // the base folder
  };
  // Each row is override, APPDATA, expected base. An empty override counts as unset (third row),
  // and a set override wins even over an empty or unset APPDATA.
  const row rows[] = {
      {std::nullopt, tmp.Path(), tmp.Path()},
      {tmp.Join("private"), tmp.Path(), tmp.Join("private")},
      {"", tmp.Path(), tmp.Path()},
      {tmp.Join("private"), "", tmp.Join("private")},
      {tmp.Join("private"), std::nullopt, tmp.Join("private")},
  };
  for (const auto& r : rows) {
    EnvGuard o("OVELIS_APPDATA", r.override);
    EnvGuard a("APPDATA", r.appData);
    // The streamed text is printed only when the check fails, naming the row.
    EXPECT_EQ(DataDir().value, inFolder(r.want, "Ovelis")) << r.override.value_or("(unset)") << " " << r.appData.value_or("(unset)");
  }
#ifdef _WIN32
  {
    EnvGuard a("APPDATA", std::nullopt);
    const std::string profile = platform::AccountHomeDir();
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(DataDir().value, inFolder(inFolder(inFolder(profile, "AppData"), "Roaming"), "Ovelis"));
  }
#else
  {
    // An empty APPDATA is ignored like an unset one, so XDG_DATA_HOME decides; the override set
    // just below still beats it.
    EnvGuard a("APPDATA", "");
    EnvGuard x("XDG_DATA_HOME", tmp.Join("xdg"));
    EXPECT_EQ(DataDir().value, tmp.Join("xdg/Ovelis"));
    EnvGuard o("OVELIS_APPDATA", tmp.Join("private"));
    EXPECT_EQ(DataDir().value, tmp.Join("private/Ovelis"));
  }
  {
    EnvGuard a("APPDATA", std::nullopt);
    EnvGuard x("XDG_DATA_HOME", std::nullopt);
    // With neither APPDATA nor XDG_DATA_HOME set, the folder falls back to .local/share under
    // HOME.
    EnvGuard h("HOME", tmp.Join("home"));
    EXPECT_EQ(DataDir().value, tmp.Join("home/.local/share/Ovelis"));
  }
#endif
}

TEST(Paths, EnsureDataDirMakesPrivateFoldersAndReportsFailure) {
  TempDir tmp;
  EnvGuard a("APPDATA", tmp.Join("deep/roaming"));
  auto dir = EnsureDataDir();
  ASSERT_TRUE(dir.Ok()) << dir.err.Text();
  // An empty sub stands for the data folder itself. The folder, logs and history must each be mode
  // 0700, even though deep/roaming did not exist beforehand.
  for (const char* sub : {"", "logs", "history"}) EXPECT_EQ(testutil::Mode(*sub ? inFolder(dir.value, sub) : dir.value), 0700) << sub;

  testutil::WriteFile(tmp.Join("blocker"), "");
  EnvGuard b("APPDATA", tmp.Join("blocker"));  // a file where a folder must go
  EXPECT_FALSE(EnsureDataDir().Ok());
}

TEST(Lock, SecondHolderWaitsThenGetsAnotherInstanceAndPidIsReadable) {
  TempDir tmp;
  auto first = AcquireLock(tmp.Path());
  ASSERT_TRUE(first.Ok()) << first.err.Text();
  EXPECT_FALSE(first.value.Degraded);
  // The lock file is private to the account, and outside Windows it holds the holder's pid as
  // plain decimal text.
  EXPECT_EQ(testutil::Mode(tmp.Join("helper.lock")), 0600);
  const int pid = static_cast<int>(platform::CurrentProcessId());
#ifndef _WIN32
  EXPECT_EQ(testutil::ReadFile(tmp.Join("helper.lock")), std::to_string(pid));
#endif

  // The second caller retries for up to 300 ms and then gives up with ErrAnotherInstance, because
  // the first still holds the lock.
  auto second = AcquireLock(tmp.Path(), 300ms);
  EXPECT_TRUE(second.err.Is(ErrAnotherInstance));
  EXPECT_EQ(second.err.Text(), "another helper instance is already running");
#ifdef _WIN32
  // The locked byte is the pid's first: Windows may refuse to read it while the lock is held.
  const auto seen = LockedPID(tmp.Path());
  EXPECT_TRUE(seen == std::make_pair(pid, true) || seen == std::make_pair(0, false)) << seen.first;
#else
  EXPECT_EQ(LockedPID(tmp.Path()), std::make_pair(pid, true));
#endif

  first.value.Release();
  first.value.Release();  // twice is fine
  // Releasing leaves the file and its pid in place, so LockedPID still reads the former holder
  // after the lock is free.
  EXPECT_EQ(LockedPID(tmp.Path()), std::make_pair(pid, true));
  auto third = AcquireLock(tmp.Path(), 300ms);
  EXPECT_TRUE(third.Ok());
}

TEST(Lock, HolderReleasingDuringTheRetriesLetsTheWaiterIn) {
  TempDir tmp;
  auto first = AcquireLock(tmp.Path());
  ASSERT_TRUE(first.Ok());
  // Frees the lock a quarter second into the waiter's retries. The waiter gets 5 s, so it must get
  // in on a retry rather than time out.
  std::thread releaser([&] {
    std::this_thread::sleep_for(250ms);
    first.value.Release();
  });
  auto second = AcquireLock(tmp.Path(), 5s);
  // Joined before the check, so the thread is finished with first before the result is read.
  releaser.join();
  EXPECT_TRUE(second.Ok()) << second.err.Text();
}

TEST(Lock, OpenFailureIsWrapped) {
  TempDir tmp;
  // A folder named like the lock file makes the open fail. MakeDir returns an empty error on
  // success, hence ASSERT_FALSE.
  ASSERT_FALSE(platform::MakeDir(tmp.Join("helper.lock")));  // a folder cannot be opened for writing
  auto r = AcquireLock(tmp.Path(), 100ms);
  ASSERT_FALSE(r.Ok());
  // rfind from position 0 can only match at the start, so this checks that the error text begins
  // with the wrapping prefix.
  EXPECT_EQ(r.err.Text().rfind("open lock: ", 0), 0u) << r.err.Text();
}

TEST(Lock, LockedPidReadsOnlyPositiveNumbers) {
  TempDir tmp;
  // Surrounding whitespace is trimmed. Zero, negative, non-numeric and empty content all give (0,
  // false), as does a folder with no lock file.
  const std::pair<std::string, std::pair<int, bool>> cases[] = {
      {"1234", {1234, true}}, {" 77\n", {77, true}}, {"0", {0, false}},
      {"-5", {0, false}},     {"abc", {0, false}},   {"", {0, false}},
  };
  for (const auto& [content, want] : cases) {
    testutil::WriteFile(tmp.Join("helper.lock"), content);
    EXPECT_EQ(LockedPID(tmp.Path()), want) << "'" << content << "'";
  }
  EXPECT_EQ(LockedPID(tmp.Join("missing")), std::make_pair(0, false));
}

TEST(PortFile, WrittenAtomicallyAndReadTolerantly) {
  TempDir tmp;
  // The port is written as bare decimal digits with no newline.
  ASSERT_FALSE(WritePortFile(tmp.Path(), 19528));
  EXPECT_EQ(testutil::ReadFile(tmp.Join("helper.port")), "19528");
  EXPECT_EQ(testutil::Mode(tmp.Join("helper.port")), 0600);
  // Mode -1 means no such file: the temporary file behind the atomic write is gone once the write
  // completes.
  EXPECT_EQ(testutil::Mode(tmp.Join("helper.port.tmp")), -1);

  // Whitespace, including CR LF, is trimmed. Values from 1 to 65535 are accepted; 65536,
  // negatives, text or an inner space all read as 0, the same as 0 itself.
  const std::pair<std::string, int> cases[] = {
      {" 9530\r\n", 9530}, {"65535", 65535}, {"1", 1},   {"0", 0},
      {"65536", 0},        {"-1", 0},        {"abc", 0}, {"95 30", 0},
  };
  for (const auto& [content, want] : cases) {
    testutil::WriteFile(tmp.Join("helper.port"), content);
    EXPECT_EQ(ReadPortFile(tmp.Path()), want) << "'" << content << "'";
  }
  EXPECT_EQ(ReadPortFile(tmp.Join("missing")), 0);

  EnvGuard a("APPDATA", tmp.Join("appdata"));
  // With no port file in the data folder yet, the plug-in bus port is 9528. Once a port file is
  // written there, the written port is used.
  EXPECT_EQ(pluginBusPortNow(), 9528);
  // The data folder must exist first: writing into a missing folder fails, as the next test shows.
  ASSERT_FALSE(EnsureDataDir().err);
  ASSERT_FALSE(WritePortFile(tmp.Join("appdata/Ovelis"), 29528));
  EXPECT_EQ(pluginBusPortNow(), 29528);
}

TEST(PortFile, UnwritableFolderGivesTheWrappedError) {
  TempDir tmp;
  base::Error err = WritePortFile(tmp.Join("missing"), 9528);
  EXPECT_EQ(err.Text().rfind("write tmp port: ", 0), 0u) << err.Text();
}

TEST(Token, FreshRandomHexInAPrivateFile) {
  TempDir tmp;
  auto a = NewToken(tmp.Path());
  ASSERT_TRUE(a.Ok());
  std::string onDisk = testutil::ReadFile(tmp.Join("helper.token"));
  // Exactly 64 lowercase hex digits, which is 32 bytes written as text.
  EXPECT_TRUE(onDisk.size() == 64 && onDisk.find_first_not_of("0123456789abcdef") == std::string::npos) << onDisk;
  EXPECT_EQ(onDisk, a.value.String());
  EXPECT_EQ(testutil::Mode(tmp.Join("helper.token")), 0600);
  // Each call makes a new token and overwrites the file, so only the latest token is on disk.
  auto b = NewToken(tmp.Path());
  EXPECT_NE(a.value.String(), b.value.String());
  EXPECT_EQ(testutil::ReadFile(tmp.Join("helper.token")), b.value.String());
}

TEST(Token, MatchesOnlyTheExactText) {
  Token t(std::string(64, 'a'));
  std::string changed = std::string(63, 'a') + "b";
  // Matching is exact text equality: one changed character, one too few or one too many all fail.
  EXPECT_TRUE(t.Matches(std::string(64, 'a')));
  EXPECT_FALSE(t.Matches(changed));
  EXPECT_FALSE(t.Matches(std::string(63, 'a')));
  EXPECT_FALSE(t.Matches(std::string(65, 'a')));
  EXPECT_FALSE(t.Matches(""));
  // A default Token holds empty text and so matches the empty string.
  EXPECT_TRUE(Token().Matches(""));
}

}  // namespace
}  // namespace ovelis::lifecycle
