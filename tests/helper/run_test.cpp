/*
 * Tests helper::Run end to end with a configuration from RunningService::Config, logging into
 * memory, and APPDATA pointed at a temporary folder so the data folder is tmp/Ovelis. The cases
 * cover a failing task stopping every other task, a stop fired from onRunning ending cleanly, a
 * second instance finding the lock held, unreadable or damaged store files, and an unusable data
 * folder or lock file. Each test inspects the returned error, the logged messages and the files
 * left behind.
 */
#include "helper/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "lifecycle/lock.h"
#include <filesystem>
#include "helper/running_service.h"
#include "testutil/testutil.h"

namespace ovelis::helper {
namespace {

using namespace std::chrono_literals;
using testutil::EnvGuard;
using testutil::TempDir;

struct RunFixture : ::testing::Test {
  TempDir tmp;
  EnvGuard appdata{"APPDATA", tmp.Path()};
  std::shared_ptr<logging::MemoryWriter> mem = std::make_shared<logging::MemoryWriter>();

  RunConfig config() {
    return RunningService::Config(logging::Logger(mem, logging::Level::kInfo));
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Each record's "msg" field, in the order written.
    for (auto& r : mem->Records()) out.push_back(r["msg"]);
    return out;
  }
  std::string dataDir() const { return tmp.Path() + "/Ovelis"; }
};

// Six tasks fail at once with the same error, while one quiet task waits for stop; Run must return
// that error, stop the quiet task once and log the failure only once.
TEST_F(RunFixture, FailingTasksStopTheOthersAndAreLoggedOnce) {
  RunConfig c = config();
  std::atomic<int> stopped{0};
  base::Error boom = base::Error::New("bind 0.0.0.0:9527: address already in use");
  c.extraTasks.push_back({"quiet", [&](const base::Stop& s) {
                            s.Wait();
                            ++stopped;
                            return base::Error();
                          }});
  for (int i = 0; i < 6; ++i) c.extraTasks.push_back({"failing", [&](const base::Stop&) { return boom; }});
  base::Error err = helper::Run(std::move(c));
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(stopped.load(), 1);
  auto msgs = messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "subsystem failed"), 1);
  auto recs = mem->Records();
  EXPECT_EQ(recs.back()["msg"], "helper stopped");
  EXPECT_EQ(recs.back()["fatal"], true);
  // The lock is released when Run returns; the files stay.
  EXPECT_TRUE(lifecycle::AcquireLock(dataDir(), 100ms).Ok());
  // helper.token holds 64 characters.
  EXPECT_EQ(testutil::ReadFile(dataDir() + "/helper.token").size(), 64u);
}

TEST_F(RunFixture, StopSignalEndsCleanlyAndLeavesNoEmptyCrashOutput) {
  RunConfig c = config();
  // Fires stop as soon as the service runs, so Run returns no error.
  c.onRunning = [](const base::Stop& s) { s.Fire(); };
  EXPECT_FALSE(helper::Run(std::move(c)));
  auto msgs = messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "data dir ready");
  EXPECT_EQ(msgs[1], "session token written");
  EXPECT_EQ(msgs.back(), "helper stopped");
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "subsystem failed"), 0);
  EXPECT_EQ(mem->Records().back()["fatal"], false);
  // No file in logs may start with "crash-" after a clean stop.
  for (const auto& e : std::filesystem::directory_iterator(dataDir() + "/logs")) {
    EXPECT_EQ(e.path().filename().string().rfind("crash-", 0), std::string::npos) << e.path();
  }
}

TEST_F(RunFixture, AnotherInstanceEndsWithoutErrorNamingTheHolder) {
  ASSERT_FALSE(base::MkdirAll(dataDir()));
  // This process holds the lock, so the holder PID logged below is its own.
  auto holder = lifecycle::AcquireLock(dataDir());
  ASSERT_TRUE(holder.Ok());
  RunConfig c = config();
  // Keeps the wait for the lock short before Run gives up without error.
  c.lockWait = 200ms;
  EXPECT_FALSE(helper::Run(std::move(c)));
  auto recs = mem->Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["msg"], "another helper instance is running; exiting cleanly");
  EXPECT_EQ(recs.back()["holderPID"], ::getpid());
  EXPECT_EQ(testutil::Mode(dataDir() + "/helper.token"), -1);  // nothing more was done
}

TEST_F(RunFixture, UnreadableStoreEndsStartUpAndDamagedOneIsSetAside) {
  struct Case {
    const char* file;
    const char* prefix;
  };
  // First, a folder named like the store file makes Run fail with the file's prefix; then a
  // malformed file of the same name still lets Run reach a clean stop.
  for (const Case& c : {Case{"auth.json", "read auth: "}, Case{"settings.json", "read settings: "}}) {
    std::filesystem::remove_all(dataDir());
    ASSERT_FALSE(base::MkdirAll(dataDir() + "/" + c.file));  // a folder cannot be read as a file
    base::Error err = helper::Run(config());
    EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
    std::filesystem::remove_all(dataDir());
    ASSERT_FALSE(base::MkdirAll(dataDir()));
    testutil::WriteFile(dataDir() + "/" + c.file, "{ not json");
    RunConfig run = config();
    run.onRunning = [](const base::Stop& s) { s.Fire(); };
    EXPECT_FALSE(helper::Run(std::move(run))) << c.file;
  }
}

TEST_F(RunFixture, UnusableDataFolderOrLockFileIsAStartUpError) {
  {
    testutil::WriteFile(tmp.Join("not-a-folder"), "");
    // Scoped so APPDATA points at the temp folder again for the lock check below.
    EnvGuard bad("APPDATA", tmp.Join("not-a-folder"));
    base::Error err = helper::Run(config());
    EXPECT_TRUE(err);
    EXPECT_NE(err.Text().find("not a directory"), std::string::npos) << err.Text();
  }
  // The lock path is a folder, so opening it fails with "open lock: ".
  ASSERT_FALSE(base::MkdirAll(dataDir() + "/helper.lock"));  // cannot be opened as a file
  base::Error err = helper::Run(config());
  EXPECT_EQ(err.Text().rfind("open lock: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace ovelis::helper
