// The start-up reports and the autostart sync, against stand-in firewall front-ends and the
// stand-in service manager the launcher tests use.
#include "helper/diagnostics.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "base/fs.h"
#include "base/runtime.h"
#include "testutil/testutil.h"

namespace ovelis::helper {
namespace {

using namespace std::chrono_literals;

// The directory of fake programs, under OVELIS_SOURCE_DIR when that is set, else relative to the
// working directory.
std::string fakesDir() {
  const char* src = std::getenv("OVELIS_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/launcher/fakes";
}

// A logger writing to memory at debug level; With returns every record whose msg is exactly the
// given text.
struct Logged {
  std::shared_ptr<logging::MemoryWriter> mem = std::make_shared<logging::MemoryWriter>();
  logging::Logger log{mem, logging::Level::kDebug};
  std::vector<nlohmann::ordered_json> With(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : mem->Records())
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }
};

// Writes a shell script and makes it executable by its owner, so it can run as a command found on
// PATH.
void script(const std::string& path, const std::string& body) {
  testutil::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
}

// firewallText turns CRLF into LF, trims the surrounding whitespace, cuts long output with an
// ellipsis, and appends a failure in parentheses after the text.
TEST(FirewallReport, OutputIsNormalisedCutAndCarriesTheFailure) {
  struct Case {
    const char* name;
    std::string output;
    base::Error err;
    std::string want;
  };
  // 5000 bytes is past the cut: the first 2000 are kept, then the ellipsis.
  std::string big(5000, 'x');
  std::vector<Case> cases = {
      {"line ends", "  Status: active\r\n\r\nTo Action From\r\n", {}, "Status: active\n\nTo Action From"},
      {"too long", big, {}, std::string(2000, 'x') + "…"},
      {"failed", "Operation not permitted\n", base::Error::New("nft: exit status 1"),
       "Operation not permitted (err: nft: exit status 1)"},
  };
  for (const auto& c : cases) {
    base::RunResult r;
    r.output = c.output;
    r.err = c.err;
    EXPECT_EQ(firewallText(r), c.want) << c.name;
  }
  // A cut never splits a character.
  base::RunResult r;
  // 1999 ASCII bytes then three 3-byte UTF-8 characters: the first would end at byte 2002, past
  // 2000, so the cut falls at 1999 and all three go.
  r.output = std::string(1999, 'a') + "防火墙";
  EXPECT_EQ(firewallText(r), std::string(1999, 'a') + "…");
}

// PATH holds only the temporary folder, so only scripts written there are found, and an empty
// extraDirs adds no other directory to the search.
TEST(FirewallReport, TheFrontEndThatExistsIsAskedAndTheServicesRuleFound) {
  testutil::TempDir tmp;
  testutil::EnvGuard path("PATH", tmp.Path());
  FirewallOptions opts;
  opts.extraDirs = {};
  {
    Logged l;
    logFirewallState(l.log, opts);
    auto states = l.With("firewall profile states");
    ASSERT_EQ(states.size(), 1u);
    // With no front-end the states record is still logged once, with a fixed text under the netsh
    // key.
    EXPECT_EQ(states[0]["netsh"], "no firewall front-end found (nft, ufw, firewall-cmd)");
    EXPECT_EQ(states[0]["component"], "fwcheck");
  }
  // A fake ufw that exits 3 for any arguments but status verbose, so only that call yields the
  // table.
  script(tmp.Join("ufw"),
         "[ \"$*\" = 'status verbose' ] || exit 3\n"
         "printf 'Status: active\\r\\nTo                         Action      From\\r\\n"
         "22/tcp                     ALLOW IN    Anywhere\\r\\n"
         "9527/tcp                   ALLOW IN    Anywhere                   # Ovelis Helper\\r\\n'\n");
  {
    Logged l;
    logFirewallState(l.log, opts);
    auto states = l.With("firewall profile states");
    auto rule = l.With("firewall helper rule");
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(rule.size(), 1u);
    EXPECT_EQ(states[0]["program"], "ufw");
    // The CRLF line ends come back as LF.
    EXPECT_EQ(states[0]["netsh"].get<std::string>().rfind("Status: active\nTo", 0), 0u);
    // The rule record is the one table line naming the helper and port 9527, kept whole.
    EXPECT_EQ(rule[0]["netsh"], "9527/tcp                   ALLOW IN    Anywhere                   # Ovelis Helper");
  }
  // nft comes first; without root it says so, and the report says it failed.
  script(tmp.Join("nft"), "echo 'Operation not permitted (you must be root)' >&2\nexit 1\n");
  {
    Logged l;
    logFirewallState(l.log, opts);
    auto rule = l.With("firewall helper rule");
    ASSERT_EQ(rule.size(), 1u);
    EXPECT_EQ(l.With("firewall profile states")[0]["program"], "nft");
    // With both present nft is asked instead of ufw, and its failure follows the not-found text in
    // the rule record.
    EXPECT_EQ(rule[0]["netsh"].get<std::string>().rfind("no rule mentions Ovelis or port 9527 (err: ", 0), 0u);
  }
}

// Every probe points at a missing path under the temporary folder, so each check fails; the
// record's last six keys must come in a fixed order.
TEST(USBReport, TheBackendProbeIsLoggedInItsOrder) {
  testutil::TempDir tmp;
  // Every pool size is 1; the coroutine runs on io with the blocking executor, and get on the
  // use_future result waits for it to finish.
  base::Runtime rt{base::Runtime::Sizes{1, 1, 1, 1}};
  Logged l;
  usb::ProbeOptions opts;
  opts.mux.address = tmp.Join("no-usbmuxd");
  opts.systemctl = tmp.Join("no-systemctl");
  opts.driverDirs = {tmp.Path()};
  asio::co_spawn(rt.Exec().io, logAppleMobileDeviceState(l.log, rt.Exec().blocking, opts), asio::use_future).get();
  auto rec = l.With("apple mobile device service");
  ASSERT_EQ(rec.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : rec[0].items()) keys.push_back(k);
  // Only the trailing six keys are compared, so fields placed before them do not matter.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"component", "usbmuxdReachable", "service", "driver", "driverPresent", "sc"}));
  EXPECT_EQ(rec[0]["component"], "usbcheck");
  EXPECT_EQ(rec[0]["usbmuxdReachable"].get<std::string>().rfind("NO: ", 0), 0u);
  EXPECT_EQ(rec[0]["driver"], tmp.Join("usbmuxd"));
  EXPECT_EQ(rec[0]["driverPresent"], false);
}

// The helper file in the data folder makes that folder the installed copy; a self path through /./
// must still count as it, while a build-folder path must not.
TEST(AutostartSync, OnlyTheInstalledCopyRegistersAndTheSettingDecides) {
  struct Case {
    const char* name;
    bool installedCopy;
    int parent;
    bool autoStart;
    std::string systemctl;
    std::string msg, level, mechanism;
  };
  // A parent PID of 1 means started by the system and skips; with the fake systemctl down,
  // registration falls back to another mechanism at WARN.
  std::vector<Case> cases = {
      {"started by the system", true, 1, true, "ok", "autostart: managed by launchd; skipping re-registration", "DEBUG", ""},
      {"a developer build", false, 0, true, "ok", "autostart: skipping (not running from install path)", "DEBUG", ""},
      {"registered", true, 0, true, "ok", "autostart: registered", "INFO", "scheduled-task"},
      {"no user manager", true, 0, true, "down", "autostart: registered without supervision", "WARN", "run-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    testutil::EnvGuard appdata("APPDATA", tmp.Join("appdata"));
    testutil::EnvGuard config("XDG_CONFIG_HOME", tmp.Join("config"));
    // The fakes come first on PATH so they are run instead of real commands, and FAKE_LOG names
    // the file they log their calls to.
    testutil::EnvGuard path("PATH", fakesDir() + ":" + std::string(std::getenv("PATH")));
    testutil::EnvGuard calls("FAKE_LOG", tmp.Join("calls.log"));
    testutil::EnvGuard mode("FAKE_SYSTEMCTL", c.systemctl);
    const std::string data = tmp.Join("appdata") + "/Ovelis";
    ASSERT_FALSE(base::MkdirAll(data, 0700));
    testutil::WriteFile(data + "/helper", "");
    Logged l;
    auto store = settings::Load(data, l.log);
    ASSERT_TRUE(store.Ok());
    store.value->Update([&](settings::Settings& s) { s.AutoStart = c.autoStart; });
    AutostartSyncOptions opts;
    opts.self = c.installedCopy ? data + "/./helper" : tmp.Join("build/helper");
    opts.parentPID = c.parent;
    syncAutostart(l.log, *store.value, opts);
    auto rec = l.With(c.msg);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["level"], c.level);
    if (!c.mechanism.empty()) {
      EXPECT_EQ(rec[0]["mechanism"], c.mechanism);
    }
    // The call log exists exactly when a fake was run, that is, in both cases that do not skip.
    EXPECT_EQ(testutil::Exists(tmp.Join("calls.log")), c.msg.find("skipping") == std::string::npos);

    // Switched off: the next start removes what was registered.
    if (c.mechanism.empty()) continue;
    store.value->Update([](settings::Settings& s) { s.AutoStart = false; });
    syncAutostart(l.log, *store.value, opts);
    // With AutoStart off, both the desktop autostart entry and the systemd user timer are gone.
    EXPECT_FALSE(testutil::Exists(tmp.Join("config") + "/autostart/OvelisHelper.desktop"));
    EXPECT_FALSE(testutil::Exists(tmp.Join("config") + "/systemd/user/ovelis-helper.timer"));
  }
}

}  // namespace
}  // namespace ovelis::helper
