// The child-process runner on Windows, with the system's cmd.exe as the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/process.h"
#include "base/stop.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

RunResult Cmd(const std::string& line, RunOptions opts = {}) { return RunProcess({"cmd", "/c", line}, opts); }

// This test program started again to run one of the DISABLED_ children below.
std::vector<std::string> self(const std::string& child) {
  std::error_code ec;
  return {platform::ExecutablePath(ec), "--gtest_also_run_disabled_tests", "--gtest_filter=RunProcessWindowsChild.DISABLED_" + child};
}

TEST(RunProcessWindows, ExitAndOutputOfBothStreams) {
  struct Case {
    const char* name;
    std::string line;
    int exitCode;
    std::string output, err;
  } cases[] = {
      {"both streams, in order", "echo out& echo err 1>&2& echo out2", 0, "out\r\nerr \r\nout2\r\n", ""},
      {"exit status", "echo no& exit 7", 7, "no\r\n", "cmd: exit status 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Cmd(c.line);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err.Text(), c.err);
  }
}

// Arguments reach a C++ program as they were given: spaces, quotes, backslashes, UTF-8.
TEST(RunProcessWindows, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"plain", "two words", "quote\"inside", "trailing\\", "\\\"", "",
                                         "\xe7\x94\xa8\xe6\x88\xb7"};
  auto argv = self("EchoArguments");
  argv.push_back("--");
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProcess(argv);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text() << r.output;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\r\n";  // the C runtime's text mode
  EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
}

TEST(RunProcessWindows, MissingProgramStartsNothing) {
  RunResult r = RunProcess({"ovelis-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.err.Is(std::errc::no_such_file_or_directory)) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("start ovelis-no-such-program: ", 0), 0u) << r.err.Text();
}

TEST(RunProcessWindows, EnvironmentIsAddedAndOutputCapped) {
  RunOptions o;
  o.env = {{"OVELIS_CHILD_VALUE", "abc"}, {"Path", platform::EnvValue("PATH").value_or("")}};
  o.maxOutput = 4;
  RunResult r = Cmd("echo %OVELIS_CHILD_VALUE%xyz", o);
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output, "abcx");
}

// A stop ends the program before its own end.
TEST(RunProcessWindows, StopEndsTheProgram) {
  Stop stop;
  RunOptions o;
  o.stop = &stop;
  o.limit = 60s;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.Fire();
  });
  RunResult r = RunProcess(self("WaitsLong"), o);
  stopper.join();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.err.Is(ErrCanceled)) << r.err.Text();
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProcessWindows, LimitEndsTheProgram) {
  RunOptions o;
  o.limit = 300ms;
  RunResult r = RunProcess(self("WaitsLong"), o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_NE(r.err.Text().find(": timed out after 300ms"), std::string::npos) << r.err.Text();
}

// Run only as the children of the tests above.
TEST(RunProcessWindowsChild, DISABLED_EchoArguments) {
  // What main() was given, read again in UTF-8 (main's own argv is in the ANSI code page).
  const auto& given = ::testing::internal::GetArgvs();
  std::vector<char*> raw;
  for (const auto& a : given) raw.push_back(const_cast<char*>(a.c_str()));
  const auto argv = platform::CommandLineArguments(static_cast<int>(raw.size()), raw.data());
  auto dash = std::find(argv.begin(), argv.end(), "--");
  for (auto it = dash == argv.end() ? dash : dash + 1; it != argv.end(); ++it) std::printf("[%s]\n", it->c_str());
  std::fflush(stdout);
}

TEST(RunProcessWindowsChild, DISABLED_WaitsLong) { std::this_thread::sleep_for(60s); }

}  // namespace
}  // namespace ovelis::base
