// The child-process runner with /bin/sh as the program (the adb tests cover limits on scripts).
#include "base/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "testutil/testutil.h"

namespace ovelis::base {
namespace {

using namespace std::chrono_literals;

// Every script runs through "sh -c", so "sh" is the program name that appears in the error texts
// expected below.
RunResult Sh(const std::string& script, RunOptions opts = {}) { return RunProcess({"sh", "-c", script}, opts); }

// For each case the runner must report the exit code, the signal, the combined output and the
// error text. An exitCode of -1 goes with death by a signal. Stdout and stderr share one output
// string in the order they were written. A nonzero status or a signal becomes an error such as
// "sh: exit status 7".
TEST(RunProcess, ExitAndOutput) {
  struct Case {
    const char* name;
    std::string script;
    int exitCode, signal;
    std::string output, err;
  } cases[] = {
      {"both streams, in order", "echo out; echo err >&2; echo out2", 0, 0, "out\nerr\nout2\n", ""},
      {"exit status", "echo no; exit 7", 7, 0, "no\n", "sh: exit status 7"},
      {"signal", "kill -TERM $$", -1, SIGTERM, "", "sh: killed by signal 15"},
      // The service ignores SIGPIPE; its programs must not inherit that.
      {"default signals", "kill -PIPE $$", -1, SIGPIPE, "", "sh: killed by signal 13"},
      {"no terminal input", "cat; echo done", 0, 0, "done\n", ""},
      {"no inherited descriptors", "ls /proc/self/fd", 0, 0, "0\n1\n2\n3\n", ""},
  };
  // What the service has set up that programs must not get: an ignored SIGPIPE, a descriptor
  // without close-on-exec.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  // Opened without O_CLOEXEC, so this descriptor would reach the child unless the runner closes it
  // there; the "no inherited descriptors" case checks the child's own listing.
  int leak = ::open("/dev/null", O_RDONLY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Sh(c.script);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err ? r.err.Text() : "", c.err);
    EXPECT_FALSE(r.timedOut);
  }
  ::close(leak);
  ::signal(SIGPIPE, oldPipe);
}

// The output is cut at 1000 bytes and truncated is set, but the pipeline keeps writing until all 8
// MiB are out.
TEST(RunProcess, OutputIsCappedAndTheRestDrained) {
  RunOptions opts;
  opts.maxOutput = 1000;
  // 8 MiB through a 64 KiB pipe: it ends only if the rest is read.
  auto r = Sh("head -c 8388608 /dev/zero | tr '\\0' x; echo end >&2", opts);
  // No error although the output stopped at the cap: the pipeline ran to its end with status 0,
  // and the stderr line fell past the cap.
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, std::string(1000, 'x'));
  EXPECT_TRUE(r.truncated);
}

// opts.env is laid over the inherited environment rather than replacing it: the KEEP value passes
// through, SET is overridden and ADD is new.
TEST(RunProcess, EnvironmentAdditions) {
  testutil::EnvGuard keep("OV_PROC_KEEP", "kept");
  testutil::EnvGuard replace("OV_PROC_SET", "old");
  RunOptions opts;
  opts.env = {{"OV_PROC_SET", "new"}, {"OV_PROC_ADD", "added"}};
  auto r = Sh("echo $OV_PROC_KEEP $OV_PROC_SET $OV_PROC_ADD", opts);
  EXPECT_EQ(r.output, "kept new added\n");
}

// Each failure leaves started false and gives "start <program>: <reason>". The file "plain" is
// written and never made executable, so it is expected to fail with permission denied. An empty
// program name gives a text with no name in it.
TEST(RunProcess, StartFailures) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("plain"), "#!/bin/sh\n");
  struct Case {
    std::string prog, err;
  } cases[] = {
      {"ovelis-no-such-program", "start ovelis-no-such-program: no such file or directory"},
      {dir.Join("missing"), "start " + dir.Join("missing") + ": no such file or directory"},
      {dir.Join("plain"), "start " + dir.Join("plain") + ": permission denied"},
      {"", "start: no program"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess({c.prog});
    EXPECT_FALSE(r.started) << c.prog;
    EXPECT_EQ(r.err.Text(), c.err);
  }
}

// A stop fired before the call returns ErrCanceled without starting anything, and the touched file
// never appears.
TEST(RunProcess, StopBeforeAndDuring) {
  testutil::TempDir dir;
  Stop fired;
  fired.Fire();
  RunOptions opts;
  opts.stop = &fired;
  auto r = Sh("touch '" + dir.Join("ran") + "'", opts);
  EXPECT_TRUE(r.err.Is(ErrCanceled)) << r.err.Text();
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(testutil::Exists(dir.Join("ran")));

  Stop stop;
  std::thread firer([&] {
    // Firing only once "sleeping" exists makes the stop land while sleep 300 runs, which exec has
    // put in place of the shell.
    testutil::WaitUntil([&] { return testutil::Exists(dir.Join("sleeping")); });
    stop.Fire();
  });
  opts.stop = &stop;
  opts.limit = 120s;
  r = Sh("touch '" + dir.Join("sleeping") + "'; exec sleep 300", opts);
  firer.join();
  EXPECT_EQ(r.err.Text(), "sh: context canceled");
  EXPECT_TRUE(r.err.Is(ErrCanceled));
  // The stop kills the child with SIGKILL, and timedOut stays false because the 120s limit was
  // never reached.
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.timedOut);
}

// Whole seconds print as "Ns" and anything else as milliseconds, so 1500ms is not shown as
// seconds.
TEST(RunProcess, FormatLimit) {
  EXPECT_EQ(FormatLimit(10s), "10s");
  EXPECT_EQ(FormatLimit(250ms), "250ms");
  EXPECT_EQ(FormatLimit(1500ms), "1500ms");
}

}  // namespace
}  // namespace ovelis::base
