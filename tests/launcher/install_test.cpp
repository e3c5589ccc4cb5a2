// scripts/install and scripts/uninstall into a private home, and the installed launcher starting
// the real service. The service advertises itself by mDNS, so all of it runs inside a network
// namespace of its own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::launcher {
namespace {

using namespace std::chrono_literals;

// A pid of 0 or less never counts as alive, because kill(0, 0) would probe the whole process group
// and kill(-1, 0) every process. A missing or unparsable lock file must therefore not read as a
// running service. Signal 0 only checks that the process exists and may be signalled.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(Install, InstalledLauncherStartsTheServiceAndUninstallRemovesEverythingButTheData) {
  testutil::NetNS ns("inst");
  // The service's mDNS traffic has to stay inside its own namespace, so the test skips rather than
  // runs when it cannot make one.
  if (!ns.Ok()) GTEST_SKIP() << "cannot create a network namespace";
  testutil::TempDir tmp;
  // When OVELIS_SOURCE_DIR is set, it names the tree that holds scripts/; otherwise that tree is
  // two levels above the launcher test folder.
  const std::string src = std::getenv("OVELIS_SOURCE_DIR") ? std::getenv("OVELIS_SOURCE_DIR") : OVELIS_LAUNCHER_TEST_DIR "/../..";
  const std::string home = tmp.Join("home"), appdata = tmp.Join("appdata"), config = tmp.Join("config");
  const std::string data = appdata + "/Ovelis";
  std::map<std::string, std::string> env = {
      {"HOME", home},
      {"APPDATA", appdata},
      {"XDG_CONFIG_HOME", config},
      {"XDG_DATA_HOME", tmp.Join("share")},
      {"PATH", std::string(OVELIS_LAUNCHER_TEST_DIR "/fakes:") + std::getenv("PATH")},
      {"FAKE_LOG", tmp.Join("calls.log")},
      {"FAKE_SYSTEMCTL", "ok"},
      {"OV_LAUNCHER_NO_UI", "1"},
  };

  // Installs from the build's binary folder, running inside the namespace with tmp as the working
  // directory.
  testutil::Process install(ns.Exec({src + "/scripts/install", "--from", testutil::BinDir()}), env, tmp.Path());
  ASSERT_EQ(install.Wait(60s), 0) << install.Stderr();
  // With OV_LAUNCHER_NO_UI set, the launcher prints its message box to stdout as "[flags] title"
  // instead of showing it.
  EXPECT_NE(install.Stdout().find("[0x40] Ovelis 助手已启动\n"), std::string::npos) << install.Stdout();
  EXPECT_TRUE(testutil::Exists(data + "/helper"));
  // Only the owner's permission bits may be set on the installed helper.
  EXPECT_EQ(testutil::Mode(data + "/helper") & 0777, 0700);
  EXPECT_TRUE(testutil::Exists(home + "/.local/bin/Ovelis"));
  const std::string entry = tmp.Join("share") + "/applications/ovelis.desktop";
  EXPECT_NE(testutil::ReadFile(entry).find("Exec=\"" + home + "/.local/bin/Ovelis\"\n"), std::string::npos);
  // Started by the service manager the launcher registered with.
  EXPECT_NE(testutil::ReadFile(config + "/systemd/user/ovelis-helper.service").find("ExecStart=\"" + data + "/helper\""),
            std::string::npos);
  int pid = 0;
  // The lock file holds the service's pid. Polling until it names a live process proves the
  // service really started, not merely that it was registered.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto text = testutil::Exists(data + "/helper.lock") ? testutil::ReadFile(data + "/helper.lock") : "";
    pid = text.empty() ? 0 : std::atoi(text.c_str());
    return alive(pid);
  }));

  // A second launch finds it running.
  testutil::Process again(ns.Exec({home + "/.local/bin/Ovelis"}), env, tmp.Path());
  ASSERT_EQ(again.Wait(30s), 0);
  // rfind at position 0 checks that the output begins with the running message, with nothing
  // printed before it.
  EXPECT_EQ(again.Stdout().rfind("[0x40] Ovelis 助手正在运行\n", 0), 0u) << again.Stdout();

  testutil::Process uninstall(ns.Exec({src + "/scripts/uninstall"}), env, tmp.Path());
  EXPECT_EQ(uninstall.Wait(60s), 0) << uninstall.Stderr();
  // Uninstall must stop the service; the SIGKILL that follows only keeps a survivor from outliving
  // a failed check.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !alive(pid); }));
  if (alive(pid)) ::kill(pid, SIGKILL);
  // The timer and the autostart entry are included, so files a fallback registration might have
  // written must be gone as well.
  for (const auto& gone : {data + "/helper", home + "/.local/bin/Ovelis", entry,
                           config + "/systemd/user/ovelis-helper.service", config + "/systemd/user/ovelis-helper.timer",
                           config + "/autostart/OvelisHelper.desktop"}) {
    EXPECT_FALSE(testutil::Exists(gone)) << gone;
  }
  EXPECT_TRUE(testutil::Exists(data + "/logs"));  // the user's data stays

  // Only --purge removes the data folder itself.
  testutil::Process purge(ns.Exec({src + "/scripts/uninstall", "--purge"}), env, tmp.Path());
  EXPECT_EQ(purge.Wait(60s), 0);
  EXPECT_FALSE(testutil::Exists(data));
}

}  // namespace
}  // namespace ovelis::launcher
