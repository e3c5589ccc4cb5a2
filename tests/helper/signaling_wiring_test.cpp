// Signaling in the assembled service, against the signaling simulator: the control identity
// registers under the anonymous subject, a plug-in's tool gets a connection of its own, a USB
// request from an app comes back as the link manager's failure, and collect_logs runs the upload.
#include "helper/signaling_wiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "running_service.h"
#include "signaling/jwt.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"
#include "tools/signaling_sim.h"
#include "usb/bridge.h"

namespace ovelis::helper {
namespace {

const std::string kKey = "abcdefghijklmnopqrstuvwx";

TEST(SignalingWiring, AppsReachTheServiceThroughTheSignalingServer) {
  testutil::TempDir tmp;
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  tools::SignalingSimOptions so;
  so.key = kKey;
  tools::SignalingSim sim(so);
  ASSERT_FALSE(sim.Start());

  auto mem = std::make_shared<logging::MemoryWriter>();
  auto cfg = RunningService::Config(logging::Logger(mem, logging::Level::kDebug));
  cfg.signalingURL = "ws://127.0.0.1:" + std::to_string(sim.Port()) + "/ws";
  cfg.signalingKey = kKey;
  RunningService service(cfg);
  ASSERT_TRUE(service.WaitRunning());

  int control = 0;
  ASSERT_TRUE(testutil::WaitUntil([&] { return (control = sim.ClientForTool("_control")) != 0; }));
  EXPECT_EQ(sim.Clients().at(control - 1).subject, signaling::kAnonymousSubject);
  auto reg = sim.Messages().at(0);
  EXPECT_GT(reg.payload.value("port", 0), 0);

  // A plug-in's tool is announced on a connection of its own.
  const std::string data = tmp.Join("Ovelis");
  tools::PluginClient plugin;
  auto connected = ConnectPlugin(data, plugin);
  ASSERT_FALSE(connected) << connected.Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return sim.ClientForTool(tools::PluginConfig().tool) != 0; }));

  // Nothing can be reached over USB here: the app hears the link manager's reason and advice.
  sim.SendMessage(control, "request_usb", {{"peerId", "app-1"}});
  std::vector<tools::SignalingSim::Received> failed;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    failed.clear();
    for (auto& m : sim.Messages())
      if (m.type == "usb_failed") failed.push_back(m);
    return !failed.empty();
  }));
  auto p = failed.at(0).payload;
  EXPECT_EQ(p.value("peerId", ""), "app-1");
  EXPECT_EQ(p.value("code", ""), "usbmuxd_unreachable");
  EXPECT_EQ(p.value("message", ""), usb::UserAdvice("usbmuxd_unreachable"));

  // The simulator has no log endpoint: the upload runs and fails, and the service says so.
  sim.SendMessage(control, "collect_logs", nullptr);
  auto logged = [&](const std::string& msg) {
    for (const auto& r : mem->Records())
      if (r.value("msg", "") == msg) return true;
    return false;
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return logged("collect_logs upload failed"); }));
  EXPECT_TRUE(logged("usb connect (from app request) failed"));
  service.StopAndJoin();
  EXPECT_FALSE(service.Result()) << service.Result().Text();
}

}  // namespace
}  // namespace ovelis::helper
