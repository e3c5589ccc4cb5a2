// The device links in the assembled service: the transport a link session is listed with, and a
// plug-in's USB switch, which is stored and connects even when nothing can be reached.
#include "helper/link_wiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "running_service.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"

namespace ovelis::helper {
namespace {

using namespace std::chrono_literals;

// "wifi2rx" lacks the colon that follows "wifi2r" in the session ids above, and falls back to
// "usb".
TEST(LinkWiring, TransportFollowsTheSessionID) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {{"usb:ios:12", "usb"},
               {"usb:android:R58M", "usb"},
               {"wifi2:10.0.0.2:9527", "wifi2"},
               {"wifi2r:10.0.0.2:54330", "wifi2r"},
               {"wifi2rx", "usb"}};
  for (const auto& c : cases) EXPECT_EQ(LinkTransport(c.id), c.want) << c.id;
}

// Runs the whole service with its data under a temporary APPDATA and drives the USB switch from a
// plug-in connected to it.
TEST(LinkWiring, USBSwitchIsStoredAndItsFailedConnectOnlyLogged) {
  testutil::TempDir tmp;
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  auto mem = std::make_shared<logging::MemoryWriter>();
  RunningService service(RunningService::Config(logging::Logger(mem, logging::Level::kDebug)));
  ASSERT_TRUE(service.WaitRunning());
  const std::string data = tmp.Join("Ovelis");
  tools::PluginClient plugin;
  // A falsy error means the plug-in connected.
  auto connected = ConnectPlugin(data, plugin);
  ASSERT_FALSE(connected) << connected.Text();

  auto stored = [&] {
    // Parsing with exceptions off yields a discarded value on bad JSON, which is_object rejects,
    // so the result reads as false.
    auto j = nlohmann::json::parse(testutil::ReadFile(data + "/settings.json"), nullptr, false);
    return j.is_object() ? j.value("usbEnabled", false) : false;
  };
  // Collects the "err" field of every "usb connect failed" record.
  auto failures = [&] {
    std::vector<std::string> out;
    for (const auto& r : mem->Records())
      if (r.value("msg", "") == "usb connect failed") out.push_back(r.value("err", ""));
    return out;
  };
  ASSERT_FALSE(plugin.Send("set_usb_enabled", {{"enabled", false}}));
  // The setting is written asynchronously, so the test polls the file until it turns false.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !stored(); }));
  ASSERT_FALSE(plugin.Send("set_usb_enabled", {{"enabled", true}}));
  // Waits until switching on has both been stored and produced its failed connect.
  ASSERT_TRUE(testutil::WaitUntil([&] { return stored() && !failures().empty(); }));
  EXPECT_EQ(failures()[0].rfind("usbmuxd_unreachable: ", 0), 0u) << failures()[0];
  // Only switching on connects.
  EXPECT_EQ(failures().size(), 1u);
  service.StopAndJoin();
  // The failed connect is only logged, so the service still ends without error.
  EXPECT_FALSE(service.Result()) << service.Result().Text();
}

}  // namespace
}  // namespace ovelis::helper
