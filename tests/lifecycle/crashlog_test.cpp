#include "lifecycle/crashlog.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/fs.h"
#include "base/supervisor.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace ovelis::lifecycle {
namespace {

using testutil::TempDir;

std::vector<std::string> crashFiles(const std::string& logs) {
  std::vector<std::string> out;
  std::vector<platform::DirEntry> entries;
  (void)platform::ListDir(logs, entries);
  for (const auto& e : entries) {
    if (e.name.rfind("crash-", 0) == 0) out.push_back(base::JoinPath(logs, e.name));
  }
  return out;
}

std::string baseName(const std::string& path) { return path.substr(path.find_last_of(base::kSeparators) + 1); }

// The dying child of a death test finds the test's folder here: on Windows it is a new run of the
// program, which makes folders of its own.
constexpr const char* kDirVar = "OVELIS_TEST_CRASH_DIR";

void useChildProcessStyle() {
#ifndef _WIN32
  GTEST_FLAG_SET(death_test_style, "fast");  // Windows has only the re-run ("threadsafe")
#endif
}

// The folder of this death test: the parent's own, which a Windows child (a new run of the test)
// finds in the environment instead of making one.
std::string deathTestDir(const TempDir& tmp, std::optional<testutil::EnvGuard>& var) {
  if (auto inherited = platform::EnvValue(kDirVar); inherited && !inherited->empty()) return *inherited;
  var.emplace(kDirVar, tmp.Path());
  return tmp.Path();
}

// In the dying child: log records to <dir>/records and crash logs under <dir>.
logging::Logger childLogger(std::string& dir) {
  dir = platform::EnvValue(kDirVar).value_or("");
  platform::OpenOptions o;
  o.write = o.create = true;
  std::error_code ec;
  auto out = std::make_shared<logging::FdWriter>(platform::File::Open(base::JoinPath(dir, "records"), o, ec).Release());
  return logging::Logger(out, logging::Level::kInfo);
}

TEST(CrashLog, FileNameModeAndContentShape) {
  TempDir tmp;
  std::string path = WriteCrashLog(tmp.Path(), "boom", "  frame one\n  frame two");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(testutil::FullMatch(baseName(path), R"(crash-[0-9]{8}-[0-9]{6}\.log)"));
  EXPECT_EQ(testutil::Mode(path), 0600);
  std::string content = testutil::ReadFile(path);
  EXPECT_TRUE(testutil::FullMatch(content, R"re(panic: boom\ntime: [0-9T:.-]+Z\n\n  frame one\n  frame two\n)re"))
      << content;
}

TEST(CrashLog, UnwritableLogsFolderGivesEmptyPath) {
  TempDir tmp;
  testutil::WriteFile(tmp.Join("logs"), "a file where the folder belongs");
  EXPECT_EQ(WriteCrashLog(tmp.Path(), "boom", ""), "");
}

// A task that throws takes the whole process down, leaving the crash log and the log line.
TEST(CrashLogDeathTest, ExceptionInASupervisedTaskWritesCrashLogWithStack) {
  useChildProcessStyle();
  TempDir tmp;
  std::optional<testutil::EnvGuard> dirVar;
  const std::string root = deathTestDir(tmp, dirVar);
  EXPECT_DEATH(
      {
        std::string dir;
        logging::Logger log = childLogger(dir);
        RecoverCrash(dir, &log);
        base::Stop stop;
        base::Supervisor sup(stop);
        sup.Go("crasher", [](const base::Stop&) -> base::Error { throw std::runtime_error("index out of range [5]"); });
        sup.WaitAll();
      },
      "index out of range");
  auto files = crashFiles(base::JoinPath(root, "logs"));
  ASSERT_EQ(files.size(), 1u);
  std::string content = testutil::ReadFile(files[0]);
  EXPECT_EQ(content.rfind("panic: index out of range [5]\ntime: ", 0), 0u) << content;
#ifdef _WIN32
  // Module and offset per frame (no symbols in the program).
  EXPECT_NE(content.find("\n  lifecycle_test.exe+0x"), std::string::npos) << content;
#else
  // The trace is taken where the exception was thrown, not after unwinding.
  EXPECT_NE(content.find("__cxa_throw"), std::string::npos) << content;
#endif
  std::string records = testutil::ReadFile(base::JoinPath(root, "records"));
  nlohmann::json crashLog = files[0];
  EXPECT_NE(records.find(R"("msg":"panic; wrote crash log and exiting","panic":"index out of range [5]","crashLog":)" +
                         crashLog.dump()),
            std::string::npos)
      << records;
}

TEST(CrashLogDeathTest, CrashWithoutLogsFolderStillLogsAndDies) {
  useChildProcessStyle();
  TempDir tmp;
  std::optional<testutil::EnvGuard> dirVar;
  const std::string root = deathTestDir(tmp, dirVar);
  testutil::WriteFile(base::JoinPath(root, "logs"), "");
  EXPECT_DEATH(
      {
        std::string dir;
        logging::Logger log = childLogger(dir);
        RecoverCrash(dir, &log);
        std::terminate();
      },
      "");
  EXPECT_NE(testutil::ReadFile(base::JoinPath(root, "records")).find(R"("crashLog":"")"), std::string::npos);
}

#ifdef _WIN32
// A hardware fault reaches the unhandled-exception filter: the crash log names it, with the stack
// of module+offset lines from the faulting thread. (On Linux the sanitizers own SIGSEGV.)
TEST(CrashLogDeathTest, AccessViolationWritesCrashLogWithModuleOffsets) {
  TempDir tmp;
  std::optional<testutil::EnvGuard> dirVar;
  const std::string root = deathTestDir(tmp, dirVar);
  EXPECT_DEATH(
      {
        std::string dir;
        logging::Logger log = childLogger(dir);
        RecoverCrash(dir, &log);
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      },
      "access violation");
  auto files = crashFiles(base::JoinPath(root, "logs"));
  ASSERT_EQ(files.size(), 1u);
  std::string content = testutil::ReadFile(files[0]);
  EXPECT_EQ(content.rfind("panic: exception 0xC0000005: access violation\ntime: ", 0), 0u) << content;
  EXPECT_TRUE(testutil::FullMatch(content, R"re((.|\n)*\n\n  lifecycle_test\.exe\+0x[0-9a-f]+\n(.|\n)*)re")) << content;
}
#endif

}  // namespace
}  // namespace ovelis::lifecycle
