// The assembled service with real peers: the plug-in simulator and the headless viewer, as
// programs and as in-process clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "sync/codec.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/design_gen.h"
#include "tools/plugin_client.h"
#include "tools/viewer_client.h"

namespace ovelis {
namespace {

using namespace std::chrono_literals;
using e2e::ReadBytes;
using e2e::Service;
using nlohmann::json;
using testutil::Process;

// Drives one image from a viewer through the plug-in and back, then checks the close codes each
// side sees on a clean stop. Connect passes under ASSERT_FALSE when it reports no error.
TEST_F(Service, DeviceListUploadsAndShutdownReachBothSides) {
  startHelper();
  tools::PluginClient plugin;
  ASSERT_FALSE(plugin.Connect(pluginConfig()));
  // No viewer has connected yet, so the ready message lists no devices.
  EXPECT_EQ(plugin.Ready()["devices"], json::array());

  tools::ViewerClient viewer;
  tools::ViewerConfig vc;
  // The viewer dials the LAN port that startHelper read from the service log, not a fixed one.
  vc.port = lanPort;
  vc.deviceName = "Test Phone";
  vc.deviceID = "phone-1";
  ASSERT_FALSE(viewer.Connect(vc));

  // The plug-in is told of the device once its handshake is done.
  std::optional<tools::json> status;
  // Status messages can come before the device is listed, so each is taken 100 ms at a time and
  // dropped until one carries a non-empty device list.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto s = plugin.WaitFor("status", 100ms);
    if (s && (*s)["payload"].contains("devices") && !(*s)["payload"]["devices"].empty()) status = s;
    return status.has_value();
  }));
  auto dev = (*status)["payload"]["devices"][0];
  EXPECT_FALSE(dev["id"].get<std::string>().empty());  // the device session's id
  EXPECT_EQ(dev["name"], "Test Phone");
  EXPECT_EQ(dev["transport"], "wifi");

  // An image from the device is offered to the plug-in of the active tool, which answers.
  ASSERT_TRUE(viewer.SendJSON({{"type", "image_upload"},
                               {"payload",
                                {{"uploadId", "u1"},
                                 {"fileName", "photo.png"},
                                 {"mimeType", "image/png"},
                                 {"data", "iVBORw0KGgo="}}}}));
  auto open = plugin.WaitFor("open_image", 20s);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ((*open)["payload"]["uploadId"], "u1");
  // The staged path must exist while the plug-in holds the upload; the last check below waits for
  // it to be removed after the answer.
  std::string staged = (*open)["payload"]["path"];
  EXPECT_TRUE(std::filesystem::exists(staged));
  EXPECT_FALSE((*open)["payload"].contains("data"));  // photoshop reads the staged file
  ASSERT_FALSE(plugin.Send("image_upload_result", {{"uploadId", "u1"}, {"status", "ok"}, {"message", "placed"}}));
  auto ack = viewer.WaitControl("image_upload_ack", 20s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)["payload"]["status"], "ok");
  EXPECT_EQ((*ack)["payload"]["message"], "placed");
  // Removal is polled because it may land after the ack has already reached the viewer.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !std::filesystem::exists(staged); }));

  // A clean stop closes plug-ins with 4003 and viewers with 1001.
  helper->Signal(SIGTERM);
  // SIGTERM is the clean stop and must end with exit status 0; the log is printed when it does
  // not.
  ASSERT_EQ(helper->Wait(30s), 0) << helper->Stdout();
  // Close codes read 0 until a close arrives, so the test waits for both before comparing them.
  EXPECT_TRUE(testutil::WaitUntil([&] { return plugin.CloseCode() != 0 && viewer.CloseCode() != 0; }));
  EXPECT_EQ(plugin.CloseCode(), 4003);
  EXPECT_EQ(viewer.CloseCode(), 1001);
  // Dropping the process keeps TearDown from signalling one that has already exited.
  helper.reset();
}

// A socket bound to a port the kernel picks holds it, so the service's own listener on that port
// cannot bind; the service must exit with 1 after logging exactly one fatal subsystem failure.
TEST_F(Service, TakenMobilePortFailsTheServiceWithExitOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 in the zeroed address asks for any free port; getsockname then reads back the one
  // chosen.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);

  // Started directly rather than through startHelper, which would wait for listeners that never
  // come up.
  auto p = std::make_unique<Process>(
      std::vector<std::string>{testutil::BinDir() + "/helper", "-plugin-port=0", "-disable-mdns",
                               "-mobile-addr=127.0.0.1", "-signaling-url=", "-mobile-port=" + std::to_string(taken)},
      env(), tmp.Path());
  EXPECT_EQ(p->Wait(30s), 1) << p->Stdout();
  std::string out = p->Stdout();
  auto first = out.find("\"msg\":\"subsystem failed\"");
  EXPECT_NE(first, std::string::npos) << out;
  // Searching again from just past the first match must find nothing, so only one subsystem
  // failed.
  EXPECT_EQ(out.find("\"msg\":\"subsystem failed\"", first + 1), std::string::npos);
  EXPECT_NE(out.find("\"fatal\":true"), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace ovelis
