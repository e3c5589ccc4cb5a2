#include "lifecycle/crashlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/supervisor.h"
#include "testutil/testutil.h"

namespace ovelis::lifecycle {
namespace {

using testutil::TempDir;

std::vector<std::string> crashFiles(const std::string& logs) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
    if (e.path().filename().string().rfind("crash-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

TEST(CrashLog, FileNameModeAndContentShape) {
  TempDir tmp;
  std::string path = WriteCrashLog(tmp.Path(), "boom", "  frame one\n  frame two");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(testutil::FullMatch(std::filesystem::path(path).filename().string(), R"(crash-[0-9]{8}-[0-9]{6}\.log)"));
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
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  TempDir tmp;
  std::string logPath = tmp.Join("records");
  EXPECT_DEATH(
      {
        auto out = std::make_shared<logging::FdWriter>(::open(logPath.c_str(), O_WRONLY | O_CREAT, 0600));
        logging::Logger log(out, logging::Level::kInfo);
        RecoverCrash(tmp.Path(), &log);
        base::Stop stop;
        base::Supervisor sup(stop);
        sup.Go("crasher", [](const base::Stop&) -> base::Error { throw std::runtime_error("index out of range [5]"); });
        sup.WaitAll();
      },
      "index out of range");
  auto files = crashFiles(tmp.Join("logs"));
  ASSERT_EQ(files.size(), 1u);
  std::string content = testutil::ReadFile(files[0]);
  EXPECT_EQ(content.rfind("panic: index out of range [5]\ntime: ", 0), 0u) << content;
  // The trace is taken where the exception was thrown, not after unwinding.
  EXPECT_NE(content.find("__cxa_throw"), std::string::npos) << content;
  std::string records = testutil::ReadFile(logPath);
  EXPECT_NE(records.find(R"("msg":"panic; wrote crash log and exiting","panic":"index out of range [5]","crashLog":")" +
                         files[0] + "\""),
            std::string::npos)
      << records;
}

TEST(CrashLogDeathTest, CrashWithoutLogsFolderStillLogsAndDies) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir tmp;
  testutil::WriteFile(tmp.Join("logs"), "");
  std::string logPath = tmp.Join("records");
  EXPECT_DEATH(
      {
        auto out = std::make_shared<logging::FdWriter>(::open(logPath.c_str(), O_WRONLY | O_CREAT, 0600));
        logging::Logger log(out, logging::Level::kInfo);
        RecoverCrash(tmp.Path(), &log);
        std::terminate();
      },
      "");
  EXPECT_NE(testutil::ReadFile(logPath).find(R"("crashLog":"")"), std::string::npos);
}

}  // namespace
}  // namespace ovelis::lifecycle
