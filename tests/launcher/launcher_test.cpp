// The launcher and the autostart registration against stand-ins on PATH: a user service manager
// that works, is down, or claims success without registering; a service at the install path that
// binds at once, late or never; zenity and xdg-open that record how they were called.
#include "launcher/launcher.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "lifecycle/autostart.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::launcher {
namespace {

using namespace std::chrono_literals;
const std::string kFakes = OVELIS_LAUNCHER_TEST_DIR "/fakes";

// Binding to port 0 on loopback lets the kernel pick a port, which getsockname reads back. The
// socket is then closed, so the number is only free at that moment, not reserved.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Splits on newlines. A trailing newline adds no empty last element, and empty text gives an empty
// vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A private data folder, config folder and PATH with the stand-ins first.
struct Desk {
  explicit Desk(const std::string& systemctlMode = "ok", const std::string& bindDelay = "0")
      : appdata("APPDATA", tmp.Join("appdata")),
        config("XDG_CONFIG_HOME", tmp.Join("config")),
        path("PATH", kFakes + ":" + std::string(std::getenv("PATH"))),
        log("FAKE_LOG", tmp.Join("calls.log")),
        mode("FAKE_SYSTEMCTL", systemctlMode),
        delay("FAKE_BIND_DELAY", bindDelay),
        noUI("OV_LAUNCHER_NO_UI", std::nullopt) {
    data = tmp.Join("appdata") + "/Ovelis";
    // MkdirAll returns a falsy error on success.
    EXPECT_FALSE(base::MkdirAll(data, 0700));
    // The launcher reads the port to probe from helper.port, so each Desk gets a port of its own.
    port = freePort();
    testutil::WriteFile(data + "/helper.port", std::to_string(port));
  }
  ~Desk() {
    // Stand-in services still running end here, not 30 s later.
    if (testutil::Exists(data + "/fake-service.pids")) {
      for (const auto& l : lines(testutil::ReadFile(data + "/fake-service.pids"))) ::kill(std::stoi(l), SIGKILL);
    }
  }
  void InstallService() {
    std::string program = data + "/helper";
    testutil::WriteFile(program, testutil::ReadFile(kFakes + "/service.py"));
    ::chmod(program.c_str(), 0700);
  }
  std::vector<std::string> Calls() const {
    return testutil::Exists(tmp.Join("calls.log")) ? lines(testutil::ReadFile(tmp.Join("calls.log")))
                                                   : std::vector<std::string>{};
  }
  std::string Units() const { return tmp.Join("config") + "/systemd/user/"; }
  std::string Entry() const { return tmp.Join("config") + "/autostart/OvelisHelper.desktop"; }

  testutil::TempDir tmp;
  testutil::EnvGuard appdata, config, path, log, mode, delay, noUI;
  std::string data;
  int port = 0;
};

TEST(Launcher, AServiceThatAnswersIsLeftAlone) {
  Desk d;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(d.port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(fd, 4);
  // The listener is closed only after the call, so it answers for the whole probe.
  auto r = StartInstalledHelper(2s);
  ::close(fd);
  EXPECT_EQ(r.Outcome, OutcomeAlreadyRunning);
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_TRUE(d.Calls().empty());  // no registration touched
}

TEST(Launcher, AMissingProgramIsReportedWithoutTouchingAnything) {
  Desk d;
  auto r = StartInstalledHelper(2s);
  EXPECT_EQ(r.Outcome, OutcomeMissing);
  EXPECT_EQ(r.Err.Text(), d.data + "/helper: no such file or directory");
  EXPECT_TRUE(d.Calls().empty());
  auto box = BoxFor(r, d.data);
  // 0x10 is the flags value of the missing-program box, whose text names the data folder.
  EXPECT_EQ(box.flags, 0x10u);
  EXPECT_NE(box.text.find("\n" + d.data + "\n\n直接重装而不加白名单"), std::string::npos);
}

TEST(Launcher, RepairsRegistersStartsAndReports) {
  struct Case {
    const char* name;
    std::string systemctl, bindDelay;
    int outcome;
    std::string mechanism;
    std::vector<std::string> stepPrefixes;
    bool units, entry;
  };
  // Shared start of the fallback step in the two failing-manager cases; the reason the task could
  // not be used follows it.
  const std::string fallback =
      "register autostart (run-key): scheduled task unavailable, fell back to Run key (no crash recovery): ";
  // "down": the manager fails, no unit remains, and an autostart entry plus a direct spawn take
  // over. "claim": systemctl reports success without registering, leaving both unit and entry.
  // "nostart": the unit registers but does not bring the service up in time, so a direct spawn
  // follows and the outcome stays Started.
  std::vector<Case> cases = {
      {"user manager works", "ok", "0", OutcomeStarted, "scheduled-task",
       {"register autostart (scheduled-task): ok", "schtasks /run: ok"}, true, false},
      {"no user manager", "down", "0", OutcomeStartedUnsupervised, "direct",
       {fallback + "schtasks /create: systemctl: exit status 1: Failed to connect to bus", "direct spawn: ok"}, false,
       true},
      {"manager claims success", "claim", "0", OutcomeStartedUnsupervised, "direct",
       {fallback + "schtasks reported success but the task is not registered", "direct spawn: ok"}, true, true},
      {"the service binds late", "ok", "1.5", OutcomeStarted, "scheduled-task",
       {"register autostart (scheduled-task): ok", "schtasks /run: ok"}, true, false},
      {"registered, but its start is slow", "nostart", "0", OutcomeStarted, "direct",
       {"register autostart (scheduled-task): ok", "schtasks /run: ok", "direct spawn: ok"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d(c.systemctl, c.bindDelay);
    d.InstallService();
    // The nostart case gets 1.5 s, so the launcher stops waiting for the manager's start and
    // spawns directly. The other cases allow 10 s, which covers the 1.5 s late bind.
    auto r = StartInstalledHelper(c.systemctl == "nostart" ? 1500ms : 10s);
    EXPECT_EQ(r.Outcome, c.outcome) << r.Trace() << "\n" << r.Err.Text();
    EXPECT_EQ(r.Mechanism, c.mechanism);
    ASSERT_EQ(r.Steps.size(), c.stepPrefixes.size()) << r.Trace();
    // Only prefixes are compared, because step texts may carry more detail after them.
    for (std::size_t i = 0; i < r.Steps.size(); ++i) EXPECT_EQ(r.Steps[i].rfind(c.stepPrefixes[i], 0), 0u) << r.Steps[i];
    EXPECT_EQ(testutil::Exists(d.Units() + "ovelis-helper.service"), c.units);
    EXPECT_EQ(testutil::Exists(d.Entry()), c.entry);
    if (c.entry) {
      EXPECT_NE(testutil::ReadFile(d.Entry()).find("Exec=\"" + d.data + "/helper\"\n"), std::string::npos);
    }
  }
}

TEST(Launcher, AServiceThatNeverAnswersEndsInTheFailureBox) {
  // With the manager down and a service that never binds, every path fails and the wait times out.
  Desk d("down", "never");
  d.InstallService();
  auto r = StartInstalledHelper(1s);
  EXPECT_EQ(r.Outcome, OutcomeFailed);
  // The error names the probed address and the timeout exactly as passed, here 1s.
  EXPECT_EQ(r.Err.Text(), "helper did not answer on 127.0.0.1:" + std::to_string(d.port) + " within 1s");
  auto box = BoxFor(r, d.data);
  // 0x14 is the flags value the dialog test maps to --question. Here the box asks whether to open
  // the log folder.
  EXPECT_EQ(box.flags, 0x14u);
  EXPECT_EQ(box.title, "无法启动 Ovelis 助手");
  EXPECT_NE(box.text.find("诊断信息：\n" + r.Trace() + "\n" + r.Err.Text() + "\n\n是否现在打开日志文件夹？"),
            std::string::npos);
}

TEST(Autostart, RegistrationIsIdempotentMatchedByItsPathAndRemovable) {
  Desk d;
  const std::string program = d.data + "/helper";
  auto first = lifecycle::EnsureAutostart(program);
  ASSERT_EQ(first.mechanism, "scheduled-task") << first.err.Text();
  // Calls recorded so far. Registering again, even through an unclean spelling of the same path,
  // must not run "--user enable" again.
  auto calls = d.Calls().size();
  EXPECT_EQ(lifecycle::EnsureAutostart(d.data + "//./helper").mechanism, "scheduled-task");
  for (std::size_t i = calls; i < d.Calls().size(); ++i) EXPECT_NE(d.Calls()[i].rfind("--user enable", 0), 0u);

  // Another program path counts as missing and is registered anew.
  EXPECT_FALSE(lifecycle::supervisorTaskMatches(d.data + "/other", {}));
  EXPECT_EQ(lifecycle::EnsureAutostart(d.data + "/other").mechanism, "scheduled-task");
  EXPECT_TRUE(lifecycle::supervisorTaskMatches(d.data + "/other", {}));

  // A run-key left from an earlier fallback goes once the task works.
  ASSERT_FALSE(lifecycle::ensureRunKey(program));
  EXPECT_EQ(lifecycle::EnsureAutostart(program).mechanism, "scheduled-task");
  EXPECT_FALSE(testutil::Exists(d.Entry()));

  ASSERT_FALSE(lifecycle::ensureRunKey(program));
  // RemoveAutostart deletes the unit, the timer and the entry, disables the timer and reloads the
  // manager.
  EXPECT_FALSE(lifecycle::RemoveAutostart());
  EXPECT_FALSE(testutil::Exists(d.Units() + "ovelis-helper.service"));
  EXPECT_FALSE(testutil::Exists(d.Units() + "ovelis-helper.timer"));
  EXPECT_FALSE(testutil::Exists(d.Entry()));
  // daemon-reload comes last, so the manager drops units that are already deleted.
  EXPECT_EQ(d.Calls().back(), "--user daemon-reload");
  bool disabled = false;
  for (const auto& c : d.Calls()) disabled |= c == "--user disable --now ovelis-helper.timer";
  EXPECT_TRUE(disabled);
}

TEST(Autostart, PathsThatNeedQuotingStayOnePathInUnitAndEntry) {
  struct Case {
    std::string path, execStart, exec;
  };
  std::vector<Case> cases = {
      {"/home/ann/Ovelis/helper", "ExecStart=\"/home/ann/Ovelis/helper\"\n", "Exec=\"/home/ann/Ovelis/helper\"\n"},
      {"/home/a b/100%/$x\"q\\", "ExecStart=\"/home/a b/100%%/$$x\\\"q\\\\\"\n", "Exec=\"/home/a b/100%%/\\\\$x\\\\\"q\\\\\\\\\"\n"},
  };
  for (const auto& c : cases) {
    auto unit = lifecycle::serviceUnitText(c.path);
    ASSERT_TRUE(unit.Ok());
    EXPECT_NE(unit.value.find(c.execStart), std::string::npos) << unit.value;
    auto entry = lifecycle::autostartEntryText(c.path);
    ASSERT_TRUE(entry.Ok());
    EXPECT_NE(entry.value.find(c.exec), std::string::npos) << entry.value;
  }
  // A newline in the path would begin a new key in the unit or the entry, so both builders refuse
  // it.
  EXPECT_FALSE(lifecycle::serviceUnitText("/a\nExecStartPre=/bin/evil").Ok());
  EXPECT_FALSE(lifecycle::autostartEntryText("/a\nExec=/bin/evil").Ok());

  // Through the stand-in manager, which unquotes as systemd does: the awkward path still matches.
  Desk d;
  EXPECT_EQ(lifecycle::EnsureAutostart(cases[1].path).mechanism, "scheduled-task");
  // execStartPath takes the path= field from the manager's ExecStart property text and keeps its
  // spaces.
  EXPECT_EQ(lifecycle::execStartPath("{ path=/x y/helper ; argv[]=/x y/helper ; ignore_errors=no }"), "/x y/helper");
  // CleanPath drops doubled slashes, "." parts and a trailing slash, but keeps "..", which it does
  // not resolve.
  EXPECT_EQ(lifecycle::CleanPath("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(lifecycle::CleanPath("/a/../b"), "/a/../b");
}

// The built program, as a designer starts it.
TEST(LauncherProgram, PrintsTheBoxWithoutAUIAndOpensTheLogsAfterAFailure) {
  // No UI and a service that never binds, so the built program prints its boxes rather than
  // showing them.
  Desk d("down", "never");
  testutil::EnvGuard noUI("OV_LAUNCHER_NO_UI", "1");
  {
    testutil::Process p({testutil::BinDir() + "/Ovelis"}, {}, d.tmp.Path());
    // The first run has no installed service, so its output must be exactly the missing-program
    // box in "[flags] title", newline, text form.
    ASSERT_EQ(p.Wait(), 0);
    auto missing = BoxFor(StartReport{OutcomeMissing, "", {}, base::Error::New(d.data + "/helper: no such file or directory")},
                          d.data);
    EXPECT_EQ(p.Stdout(), "[0x10] " + missing.title + "\n" + missing.text + "\n");
  }
  d.InstallService();
  testutil::Process p({testutil::BinDir() + "/Ovelis"}, {}, d.tmp.Path());
  ASSERT_EQ(p.Wait(60s), 0);
  EXPECT_EQ(p.Stdout().rfind("[0x14] 无法启动 Ovelis 助手\n", 0), 0u) << p.Stdout();
  // The built program waits 12 s for the service, as the timeout in its error text shows.
  EXPECT_NE(p.Stdout().find("within 12s\n\n是否现在打开日志文件夹？\n"), std::string::npos) << p.Stdout();
  // After the failure box, the program opens the logs folder through xdg-open; the call is polled
  // for rather than checked once.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& c : d.Calls())
      if (c == "xdg-open " + d.data + "/logs") return true;
    return false;
  }));
}

TEST(LauncherBox, ADesktopDialogCarriesTheTextAndTheAnswer) {
  Desk d;
  testutil::EnvGuard display("DISPLAY", ":77");
  struct Case {
    unsigned flags;
    std::string exitCode;
    int answer;
    std::string kind;
  };
  // The flags choose the dialog kind: 0x40 info, 0x30 warning, 0x14 question. A question answers 6
  // on zenity exit 0 and 7 on exit 1, while info and warning answer 1.
  std::vector<Case> cases = {
      {0x40, "0", 1, "--info"}, {0x30, "0", 1, "--warning"}, {0x14, "0", 6, "--question"}, {0x14, "1", 7, "--question"}};
  for (const auto& c : cases) {
    ::unlink(d.tmp.Join("calls.log").c_str());
    testutil::EnvGuard exit("FAKE_ZENITY_EXIT", c.exitCode);
    EXPECT_EQ(messageBox(c.flags, "Ovelis 助手已启动", "后台服务已经起来了。\n第二行"), c.answer);
    auto args = testutil::ReadFile(d.tmp.Join("calls.log"));
    EXPECT_EQ(args.rfind(c.kind + '\0' + "--title=Ovelis 助手已启动" + '\0' + "--text=后台服务已经起来了。\n第二行" + '\0', 0), 0u);
  }
  // An embedded NUL cannot travel in a process argument; messageBox returns 0 for such text.
  std::string withZero("a\0b", 3);
  EXPECT_EQ(messageBox(0x40, "t", withZero), 0);
}

}  // namespace
}  // namespace ovelis::launcher
