// Signaling in the assembled service, against the signaling simulator: the control identity
// registers under the anonymous subject, a plug-in's tool gets a connection of its own, a USB
// request from an app comes back as the link manager's failure, collect_logs runs the upload, and
// an app watching through the relay joins the plug-ins' device list after the LAN devices.
#include "helper/signaling_wiring.h"

#include <gtest/gtest.h>

#include <thread>

#include "helper/device_list.h"

#include <nlohmann/json.hpp>

#include "running_service.h"
#include "signaling/jwt.h"
#include "testutil/fake_stun.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"
#include "tools/quic_dial.h"
#include "tools/viewer_client.h"
#include "tools/signaling_sim.h"
#include "usb/bridge.h"

namespace ovelis::helper {
namespace {

const std::string kKey = "abcdefghijklmnopqrstuvwx";

// The service as the tests run it, against the signaling simulator on `port`, logging into `mem`.
RunConfig againstSim(const std::shared_ptr<logging::MemoryWriter>& mem, int port) {
  auto cfg = RunningService::Config(logging::Logger(mem, logging::Level::kDebug));
  cfg.signalingURL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  cfg.signalingKey = kKey;
  return cfg;
}

TEST(SignalingWiring, AppsReachTheServiceThroughTheSignalingServer) {
  testutil::TempDir tmp;
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  tools::SignalingSimOptions so;
  so.key = kKey;
  tools::SignalingSim sim(so);
  ASSERT_FALSE(sim.Start());

  auto mem = std::make_shared<logging::MemoryWriter>();
  auto cfg = againstSim(mem, sim.Port());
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

  // An app on the relay is listed to the plug-in under the name the peer list gave it, and leaves
  // the list when the relay stops.
  int toolClient = sim.ClientForTool(tools::PluginConfig().tool);
  sim.SendMessage(toolClient, "peer_list", {{"apps", {{{"peerId", "app-9"}, {"deviceName", "Pad"}, {"platform", "ios"}}}}});
  sim.SendMessage(toolClient, "relay_start", {{"relaySessionId", "r-1"}, {"peerId", "app-9"}, {"appScreenWidth", 820}});
  // The next "status" that satisfies `want`; status messages about other things are skipped.
  auto nextStatus = [&](const std::function<bool(const nlohmann::json&)>& want) -> std::optional<nlohmann::json> {
    for (int i = 0; i < 20; ++i) {
      auto env = plugin.WaitFor("status", std::chrono::seconds(10));
      if (!env) return std::nullopt;
      auto p = env->value("payload", nlohmann::json::object());
      if (want(p)) return p;
    }
    return std::nullopt;
  };
  auto listed = nextStatus([](const nlohmann::json& p) { return p.contains("devices"); });
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["devices"], nlohmann::json::parse(
      R"([{"id":"app-9","name":"Pad","platform":"ios","transport":"relay","status":"connected"}])"));
  sim.SendMessage(toolClient, "relay_stop", {{"relaySessionId", "r-1"}, {"reason", "app left"}});
  EXPECT_TRUE(nextStatus([](const nlohmann::json& p) { return !p.contains("devices") && !p.contains("qrPayload"); }));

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

// A phone outside the LAN asks for a direct link: the answer carries the link's public address
// and certificate fingerprint, and a viewer that dials it is served like a LAN device.
TEST(SignalingWiring, APeerLinkRequestIsAnsweredAndItsStreamsServeViewers) {
  testutil::TempDir tmp;
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  tools::SignalingSimOptions so;
  so.key = kKey;
  tools::SignalingSim sim(so);
  ASSERT_FALSE(sim.Start());
  testutil::FakeStun stun(1, testutil::EchoMapped());

  auto mem = std::make_shared<logging::MemoryWriter>();
  auto cfg = againstSim(mem, sim.Port());
  cfg.p2pSTUNPort = stun.Ports()[0];
  cfg.p2pListenUDP = testutil::LoopbackUDP;
  RunningService service(cfg);
  ASSERT_TRUE(service.WaitRunning());

  const std::string data = tmp.Join("Ovelis");
  tools::PluginClient plugin;
  ASSERT_FALSE(ConnectPlugin(data, plugin));
  int toolClient = 0;
  ASSERT_TRUE(testutil::WaitUntil([&] { return (toolClient = sim.ClientForTool(tools::PluginConfig().tool)) != 0; }));
  sim.SendMessage(toolClient, "p2p_request",
                  {{"peerId", "app-7"}, {"deviceName", "Phone"}, {"candidates", {"127.0.0.1:9"}}, {"nonce", "n-77"}});
  nlohmann::json answer;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (auto& m : sim.Messages())
      if (m.type == "p2p_answer") answer = m.payload;
    return !answer.is_null();
  }));
  EXPECT_EQ(answer.value("peerId", ""), "app-7");
  EXPECT_EQ(answer.value("nonce", ""), "n-77");
  ASSERT_EQ(answer["candidates"].size(), 1u);

  tools::QUICDialConfig qc;
  qc.server = answer["candidates"][0].get<std::string>();
  qc.sni = "n-77";
  qc.fingerprint = answer.value("fingerprint", "");
  qc.localAddress = "127.0.0.1";
  tools::QUICDialer phone;
  ASSERT_FALSE(phone.Dial(qc));
  auto stream = phone.OpenStream();
  ASSERT_TRUE(stream.Ok()) << stream.err.Text();
  tools::ViewerClient viewer;
  auto err = viewer.ConnectStream(tools::ViewerConfig{}, std::move(stream.value));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(viewer.SessionInit().is_null());

  service.StopAndJoin();
  EXPECT_FALSE(service.Result()) << service.Result().Text();
  EXPECT_EQ(phone.WaitClosed().Text().find("p2p: closed by peer"), 0u);
}

sync::Device device(const std::string& id, const std::string& transport) {
  sync::Device d;
  d.ID = id;
  d.Transport = transport;
  return d;
}

std::vector<std::string> ids(const std::vector<sync::Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.ID);
  return out;
}

TEST(DeviceListMerge, LANDevicesComeFirstAndAnOlderListNeverLandsLast) {
  std::mutex mu;
  std::vector<std::vector<sync::Device>> got;
  DeviceList list([&](std::vector<sync::Device> l) {
    std::lock_guard g(mu);
    got.push_back(std::move(l));
  });
  list.SetRelay({device("r1", "relay")});
  list.SetLAN({device("phone", "lan"), device("tablet", "usb")});
  list.SetRelay({device("r1", "relay"), device("r2", "relay")});
  list.SetLAN({});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(ids(got[0]), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(ids(got[1]), (std::vector<std::string>{"phone", "tablet", "r1"}));
  EXPECT_EQ(ids(got[2]), (std::vector<std::string>{"phone", "tablet", "r1", "r2"}));
  EXPECT_EQ(ids(got[3]), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(RelayDeviceToDevice({"app-1", "Pixel", "android", {"10.0.0.2"}, 9527, "n"}),
            (sync::Device{"app-1", "Pixel", "android", "relay", "", "connected", 0}));

  // Two sources changing at once: whatever order the merges finish in, the last list handed on
  // holds both final lists.
  got.clear();
  std::thread lan([&] {
    for (int i = 0; i < 500; ++i) list.SetLAN({device("lan-" + std::to_string(i), "lan")});
  });
  for (int i = 0; i < 500; ++i) list.SetRelay({device("relay-" + std::to_string(i), "relay")});
  lan.join();
  std::lock_guard g(mu);
  EXPECT_EQ(ids(got.back()), (std::vector<std::string>{"lan-499", "relay-499"}));
}

}  // namespace
}  // namespace ovelis::helper
