// Devices the service dials itself: over a usbmux tunnel (the scripted usbmux service splicing it
// to a listening headless viewer) and to an address a plug-in types in.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "sync/codec.h"
#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/design_gen.h"
#include "tools/plugin_client.h"
#include "usb/fake_mux.h"

namespace ovelis {
namespace {

using namespace std::chrono_literals;
using e2e::ReadBytes;
using e2e::Service;
using nlohmann::json;
using testutil::Process;

// The port from the viewer's "listening on ADDR:PORT" line; 0 before it is there.
int ListenPort(const Process& viewer) {
  std::string out = viewer.Stdout();
  auto at = out.find("listening on ");
  if (at == std::string::npos) return 0;
  auto nl = out.find('\n', at);
  if (nl == std::string::npos) return 0;
  auto colon = out.rfind(':', nl);
  return std::atoi(out.c_str() + colon + 1);
}

// The first device of the plug-in's status messages whose transport is `transport`.
std::optional<json> WaitDevice(tools::PluginClient& plugin, const std::string& transport) {
  std::optional<json> found;
  testutil::WaitUntil([&] {
    auto s = plugin.WaitFor("status", 100ms);
    if (s && (*s)["payload"].contains("devices"))
      for (const auto& d : (*s)["payload"]["devices"])
        if (d.value("transport", "") == transport) found = d;
    return found.has_value();
  });
  return found;
}

// An artboard from the plug-in; the viewer's canvas must equal it.
void SendArtboard(tools::PluginClient& plugin, std::vector<std::uint8_t>& want, int w, int h) {
  want = tools::GenerateDesign(w, h, 1);
  auto png = sync::EncodePNG(want, w, h, static_cast<std::size_t>(w) * 4);
  ASSERT_TRUE(png.Ok());
  ASSERT_FALSE(plugin.SendArtboardList("doc", "Doc", {{"a1", "One", w, h, "", "", ""}}));
  ASSERT_FALSE(plugin.SendCurrentArtboard("a1"));
  ASSERT_FALSE(plugin.SendPixmap("a1", "png", w, h, png.value));
}

void ExpectCanvas(const std::string& path, const std::vector<std::uint8_t>& want) {
  auto got = sync::DecodeBytes(ReadBytes(path), "png");
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_TRUE(got.value.Pix == want) << "the viewer's canvas differs from the artboard";
}

TEST_F(Service, USBSwitchTunnelsTheArtboardToTheDevice) {
  auto viewer = std::make_unique<Process>(
      std::vector<std::string>{testutil::BinDir() + "/ovelis-viewer", "-listen", "127.0.0.1:0", "-frames", "1",
                               "-timeout-s", "60", "-png", tmp.Join("canvas.png")},
      std::map<std::string, std::string>{}, tmp.Path());
  ASSERT_TRUE(testutil::WaitUntil([&] { return ListenPort(*viewer) != 0; })) << viewer->Stderr();
  json list = {{"reply",
                {{"DeviceList",
                  {{{"DeviceID", 5},
                    {"MessageType", "Attached"},
                    {"Properties", {{"ConnectionType", "USB"}, {"DeviceID", 5}, {"SerialNumber", "00008101-000A1B2C"}}}}}}}}};
  json splice = {{"reply", {{"MessageType", "Result"}, {"Number", 0}}},
                 {"splice", "127.0.0.1:" + std::to_string(ListenPort(*viewer))}};
  usb::fakes::FakeMux mux({{"ListDevices", {list}}, {"Connect", {splice}}});
  serviceEnv["USBMUXD_SOCKET_ADDRESS"] = mux.Address();
  serviceEnv["OV_ADB_PATH"] = tmp.Join("no-adb-here");
  startHelper();

  tools::PluginClient plugin;
  ASSERT_FALSE(plugin.Connect(pluginConfig()));
  ASSERT_FALSE(plugin.Send("set_usb_enabled", {{"enabled", true}}));
  auto dev = WaitDevice(plugin, "usb");
  ASSERT_TRUE(dev) << helper->Stdout();
  EXPECT_EQ((*dev)["name"], "headless viewer");
  EXPECT_EQ(json::parse(testutil::ReadFile(data + "/settings.json")).value("usbEnabled", false), true);

  std::vector<std::uint8_t> want;
  SendArtboard(plugin, want, 300, 200);
  ASSERT_EQ(viewer->Wait(60s), 0) << viewer->Stdout() << viewer->Stderr() << helper->Stdout();
  ExpectCanvas(tmp.Join("canvas.png"), want);
  EXPECT_NE(helper->Stdout().find("\"msg\":\"usb session established\""), std::string::npos);
}

// The apps' ports are fixed, so the viewer and the service share a network namespace of their own.
TEST_F(Service, AddDeviceIPReachesTheAppPortAndAnswersWithTheManagersError) {
  testutil::NetNS ns("adip");
  if (!ns.Ok()) GTEST_SKIP() << "needs root to make a network namespace";
  launcher = [&](std::vector<std::string> argv) { return ns.Exec(std::move(argv)); };
  auto viewer = std::make_unique<Process>(
      ns.Exec({testutil::BinDir() + "/ovelis-viewer", "-listen", "127.0.0.2:9527", "-frames", "1", "-timeout-s", "60",
               "-png", tmp.Join("canvas.png")}),
      std::map<std::string, std::string>{}, tmp.Path());
  ASSERT_TRUE(testutil::WaitUntil([&] { return ListenPort(*viewer) != 0; })) << viewer->Stderr();
  serviceEnv["OV_ADB_PATH"] = tmp.Join("no-adb-here");
  startHelper();

  tools::PluginClient plugin;
  base::Error err;
  ASSERT_TRUE(ns.Run([&] { err = plugin.Connect(pluginConfig()); }));
  ASSERT_FALSE(err) << err.Text();

  ASSERT_FALSE(plugin.Send("add_device_ip", {{"ip", "127.0.0.2"}}, "r1"));
  auto r = plugin.WaitFor("add_device_ip_result", 20s);
  ASSERT_TRUE(r) << helper->Stdout();
  EXPECT_EQ((*r)["payload"]["ok"], true) << r->dump();
  auto dev = WaitDevice(plugin, "wifi2");
  ASSERT_TRUE(dev) << helper->Stdout();

  // The same address again while its session lives, and an address where nothing listens.
  struct Case {
    std::string ip, wantPrefix;
  } cases[] = {{"127.0.0.2", "already connected to 127.0.0.2"},
               {"127.0.0.3", "device not reachable at 127.0.0.3 (tried :54330 and :9527): "}};
  for (const auto& c : cases) {
    ASSERT_FALSE(plugin.Send("add_device_ip", {{"ip", c.ip}}, "r-" + c.ip));
    auto res = plugin.WaitFor("add_device_ip_result", 20s);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)["payload"]["ok"], false);
    EXPECT_EQ((*res)["payload"].value("error", "").rfind(c.wantPrefix, 0), 0u) << res->dump();
  }

  std::vector<std::uint8_t> want;
  SendArtboard(plugin, want, 260, 180);
  ASSERT_EQ(viewer->Wait(60s), 0) << viewer->Stdout() << viewer->Stderr() << helper->Stdout();
  ExpectCanvas(tmp.Join("canvas.png"), want);
}

}  // namespace
}  // namespace ovelis
