// Devices the service dials itself: over a usbmux tunnel (the scripted usbmux service splicing it
// to a listening headless viewer) and to an address a plug-in types in.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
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
  // Each attempt waits up to 100 ms for one status message. A message without a devices array, or
  // without a matching device, leaves found empty, and polling goes on until WaitUntil gives up,
  // so callers must check the optional.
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
  // want receives the generated RGBA pixels. The PNG rows are w * 4 bytes, so a 300-pixel width
  // gives 1200-byte rows.
  want = tools::GenerateDesign(w, h, 1);
  auto png = sync::EncodePNG(want, w, h, static_cast<std::size_t>(w) * 4);
  ASSERT_TRUE(png.Ok());
  // The list names a1 before it is made current and before its pixels are sent. A failed ASSERT
  // here returns only from this helper, so the calling test carries on to its own checks.
  ASSERT_FALSE(plugin.SendArtboardList("doc", "Doc", {{"a1", "One", w, h, "", "", ""}}));
  ASSERT_FALSE(plugin.SendCurrentArtboard("a1"));
  ASSERT_FALSE(plugin.SendPixmap("a1", "png", w, h, png.value));
}

void ExpectCanvas(const std::string& path, const std::vector<std::uint8_t>& want) {
  // Compares the decoded Pix bytes of the PNG the viewer wrote with the generated pixels, byte for
  // byte.
  auto got = sync::DecodeBytes(ReadBytes(path), "png");
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_TRUE(got.value.Pix == want) << "the viewer's canvas differs from the artboard";
}

// A headless viewer waiting to be dialled, and the scripted usbmux service listing one iPhone
// whose port 54330 is that viewer.
struct TunnelledViewer {
  TunnelledViewer(const testutil::TempDir& tmp, std::map<std::string, std::string>& serviceEnv,
                  const std::vector<std::string>& viewerArgs) {
    // Port 0 lets the viewer take any free port, which ListenPort then reads from its output.
    std::vector<std::string> argv = {testutil::BinDir() + "/ovelis-viewer", "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), viewerArgs.begin(), viewerArgs.end());
    viewer = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, tmp.Path());
    EXPECT_TRUE(testutil::WaitUntil([&] { return ListenPort(*viewer) != 0; })) << viewer->Stderr();
    // The ListDevices reply lists one attached USB device with DeviceID 5. The Connect reply
    // reports result 0 and has the fake mux splice the tunnel to the viewer's real port.
    json list = {{"reply",
                  {{"DeviceList",
                    {{{"DeviceID", 5},
                      {"MessageType", "Attached"},
                      {"Properties",
                       {{"ConnectionType", "USB"}, {"DeviceID", 5}, {"SerialNumber", "00008101-000A1B2C"}}}}}}}}};
    json splice = {{"reply", {{"MessageType", "Result"}, {"Number", 0}}},
                   {"splice", "127.0.0.1:" + std::to_string(ListenPort(*viewer))}};
    mux = std::make_unique<usb::fakes::FakeMux>(json{{"ListDevices", {list}}, {"Connect", {splice}}});
    // Both tests build this before startHelper, so the service starts with the fake mux's address
    // in its environment.
    serviceEnv["USBMUXD_SOCKET_ADDRESS"] = mux->Address();
  }
  std::unique_ptr<Process> viewer;
  std::unique_ptr<usb::fakes::FakeMux> mux;
};

TEST_F(Service, USBSwitchTunnelsTheArtboardToTheDevice) {
  TunnelledViewer phone(tmp, serviceEnv, {"-frames", "1", "-timeout-s", "60", "-png", tmp.Join("canvas.png")});
  auto& viewer = phone.viewer;
  startHelper();

  tools::PluginClient plugin;
  ASSERT_FALSE(plugin.Connect(pluginConfig()));
  ASSERT_FALSE(plugin.Send("set_usb_enabled", {{"enabled", true}}));
  auto dev = WaitDevice(plugin, "usb");
  ASSERT_TRUE(dev) << helper->Stdout();
  EXPECT_EQ((*dev)["name"], "headless viewer");
  // The switch is stored: settings.json must hold usbEnabled true after the request.
  EXPECT_EQ(json::parse(testutil::ReadFile(data + "/settings.json")).value("usbEnabled", false), true);

  std::vector<std::uint8_t> want;
  SendArtboard(plugin, want, 300, 200);
  // canvas.png is read only after the viewer, started with -frames 1, has exited with 0.
  ASSERT_EQ(viewer->Wait(60s), 0) << viewer->Stdout() << viewer->Stderr() << helper->Stdout();
  ExpectCanvas(tmp.Join("canvas.png"), want);
  EXPECT_NE(helper->Stdout().find("\"msg\":\"usb session established\""), std::string::npos);
}

TEST_F(Service, USBConnectOptionConnectsTheFirstDeviceAtStart) {
  TunnelledViewer phone(tmp, serviceEnv, {"-timeout-s", "60"});
  startHelper({"-usb-connect"});
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return helper->Stdout().find("\"msg\":\"usb session established\"") != std::string::npos; }))
      << helper->Stdout();
  // Every line of standard output is tried as JSON and lines that are not JSON are skipped. If
  // several enumeration records appear, the devices array of the last one is kept.
  json listed;
  std::istringstream lines(helper->Stdout());
  for (std::string line; std::getline(lines, line);) {
    auto r = json::parse(line, nullptr, false);
    if (r.is_object() && r.value("msg", "") == "usb-connect: enumerating devices") listed = r["devices"];
  }
  // The expected entry carries DeviceID 5 as the string "5". Its name is an ellipsis followed by
  // the last eight characters of the serial number.
  EXPECT_EQ(listed, json::parse(R"([{"id":"5","name":"…000A1B2C","platform":"ios","transport":"usb"}])"))
      << helper->Stdout();
}

// The apps' ports are fixed, so the viewer and the service share a network namespace of their own.
TEST_F(Service, AddDeviceIPReachesTheAppPortAndAnswersWithTheManagersError) {
  testutil::NetNS ns("adip");
  if (!ns.Ok()) GTEST_SKIP() << "needs root to make a network namespace";
  // The service is launched inside the namespace, and the plug-in's connection below is made from
  // inside it as well.
  launcher = [&](std::vector<std::string> argv) { return ns.Exec(std::move(argv)); };
  auto viewer = std::make_unique<Process>(
      ns.Exec({testutil::BinDir() + "/ovelis-viewer", "-listen", "127.0.0.2:9527", "-frames", "1", "-timeout-s", "60",
               "-png", tmp.Join("canvas.png")}),
      std::map<std::string, std::string>{}, tmp.Path());
  ASSERT_TRUE(testutil::WaitUntil([&] { return ListenPort(*viewer) != 0; })) << viewer->Stderr();
  startHelper();

  tools::PluginClient plugin;
  base::Error err;
  ASSERT_TRUE(ns.Run([&] { err = plugin.Connect(pluginConfig()); }));
  ASSERT_FALSE(err) << err.Text();

  // r1 is the request id. The first add must succeed and then show up as a device whose transport
  // is wifi2.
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
  // Each case must answer ok false with an error starting with the given prefix; rfind at position
  // 0 returns 0 only for a prefix match. The first address already has a live session, and nothing
  // listens on 127.0.0.3.
  for (const auto& c : cases) {
    ASSERT_FALSE(plugin.Send("add_device_ip", {{"ip", c.ip}}, "r-" + c.ip));
    auto res = plugin.WaitFor("add_device_ip_result", 20s);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)["payload"]["ok"], false);
    EXPECT_EQ((*res)["payload"].value("error", "").rfind(c.wantPrefix, 0), 0u) << res->dump();
  }

  std::vector<std::uint8_t> want;
  // The artboard then reaches the viewer over the link made by the first add_device_ip.
  SendArtboard(plugin, want, 260, 180);
  ASSERT_EQ(viewer->Wait(60s), 0) << viewer->Stdout() << viewer->Stderr() << helper->Stdout();
  ExpectCanvas(tmp.Join("canvas.png"), want);
}

}  // namespace
}  // namespace ovelis
