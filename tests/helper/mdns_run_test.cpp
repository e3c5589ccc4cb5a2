// The assembled service's mDNS row, inside a network namespace of the test's own (the multicast
// never reaches the machine's networks): the runner publishes once the LAN port is bound, the
// record carries the owner of the adopted sign-in, follows a sign-out made by a plug-in, and the
// service stops cleanly while that plug-in is still sending images.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "discovery/qr.h"
#include "helper/run.h"
#include "running_service.h"
#include "testutil/fake_vendor.h"
#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/design_gen.h"
#include "tools/plugin_client.h"

namespace ovelis::helper {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The TXT records the browser has resolved so far, newest last.
std::vector<Strings> records(const testutil::Process& browser) {
  std::vector<Strings> out;
  std::istringstream in(browser.Stdout());
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "resolved" && j["txt"].is_array())
      out.push_back(j["txt"].get<Strings>());
  }
  return out;
}

bool latestIs(const testutil::Process& browser, const Strings& txt) {
  auto r = records(browser);
  return !r.empty() && r.back() == txt;
}

TEST(RunMDNSTest, PublishesTheOwnerFollowsSignOutAndStopsWhilePluginsSend) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  testutil::NetNS ns("run");
  if (!ns.Ok()) GTEST_SKIP() << "cannot create a network namespace";
  ASSERT_TRUE(ns.AddLAN("10.77.0.9"));
  testutil::TempDir tmp;
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  testutil::EnvGuard keys("OVELIS_KEY_DIR", tmp.Join("keys"));
  testutil::EnvGuard noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // Another of the maker's applications is signed in: the service adopts it at start.
  std::filesystem::create_directories(tmp.Join("kestavo"));
  testutil::WriteFile(tmp.Join("kestavo/user.json"),
                      R"({"access_token":"tok-1","uid":"u-42","email":"ann@example.com","name":"Ann"})");

  testutil::Process browser(
      ns.Exec({"/usr/bin/python3", testutil::TestsDir() + "/discovery/browse_ovelis.py", "120"}),
      {}, tmp.Path());
  ASSERT_TRUE(testutil::WaitUntil([&] { return browser.Stdout().find("ready") != std::string::npos; }))
      << browser.Stderr();

  auto mem = std::make_shared<logging::MemoryWriter>();
  RunConfig c = RunningService::Config(logging::Logger(mem, logging::Level::kDebug));
  c.mdnsEnabled = true;
  c.lanOptions.listenAddress = "0.0.0.0";  // the namespace's own LAN
  // Nothing answers here: the sign-out's notice to the account API fails, the sign-out does not.
  c.accountAPIURL = "https://127.0.0.1:9";
  RunningService service(std::move(c), [&](std::thread& t, std::function<void()> fn) { return ns.Thread(t, fn); });
  ASSERT_TRUE(service.WaitRunning());

  const std::string owner = "uid=" + discovery::OwnerFingerprint("u-42");
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return latestIs(browser, {"version=4", "tool=unknown", "artboard=-", owner, "ip=10.77.0.9"}); }, 30s))
      << browser.Stdout() << browser.Stderr();

  // A plug-in, inside the namespace, where the bus's loopback is.
  std::unique_ptr<tools::PluginClient> plugin;
  std::atomic<bool> sending{true};
  std::thread sender;
  ASSERT_TRUE(ns.Run([&] {
    auto bus = tools::FindBus(tmp.Join("Ovelis"));
    ASSERT_FALSE(bus.err) << bus.err.Text();
    plugin = std::make_unique<tools::PluginClient>();
    tools::PluginConfig cfg;
    cfg.port = bus.value.port;
    cfg.token = bus.value.token;
    cfg.tool = "figma";
    auto err = plugin->Connect(cfg, 20s);
    ASSERT_FALSE(err) << err.Text();
  }));
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return latestIs(browser, {"version=4", "tool=figma", "artboard=-", "tools=figma", owner, "ip=10.77.0.9"});
  }, 30s)) << browser.Stdout();

  ASSERT_FALSE(plugin->Send("logout", nlohmann::ordered_json::object()));
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return latestIs(browser, {"version=4", "tool=figma", "artboard=-", "tools=figma", "ip=10.77.0.9"});
  }, 30s)) << browser.Stdout();

  // Images keep arriving while the service stops: sessions and image jobs end after the bus's
  // shutdown began, and still reach the state's listeners.
  sender = std::thread([&] {
    const auto frame = tools::GenerateDesign(640, 360, 1);
    for (int i = 0; i < 2000 && sending.load(); ++i) {
      if (plugin->SendPixmap("a1", "rgba8", 640, 360, frame, i)) break;
    }
  });
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& l : mem->Lines())
      if (l.find("pixmap received from plugin") != std::string::npos) return true;
    return false;
  }));
  service.StopAndJoin();
  sending = false;
  sender.join();
  EXPECT_TRUE(service.Result().Is(base::ErrCanceled) || !service.Result()) << service.Result().Text();
}

}  // namespace
}  // namespace ovelis::helper
