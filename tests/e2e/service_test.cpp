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

TEST_F(Service, SimulatorImageReachesTheViewerPixelExactAndTheDeltaFollows) {
  startHelper();
  // A design-like PNG and the same page with its counter moved on: the second must arrive as a delta.
  const int w = 640, h = 400;
  for (int step : {1, 2}) {
    auto png = sync::EncodePNG(tools::GenerateDesign(w, h, step), w, h, static_cast<std::size_t>(w) * 4);
    ASSERT_TRUE(png.Ok());
    std::filesystem::create_directories(tmp.Join("in"));
    testutil::WriteFile(tmp.Join("step" + std::to_string(step) + ".png"),
                        std::string(png.value.begin(), png.value.end()));
  }
  std::filesystem::copy_file(tmp.Join("step1.png"), tmp.Join("in/page.png"));

  auto viewer = std::make_unique<Process>(
      std::vector<std::string>{testutil::BinDir() + "/ovelis-viewer", "-port", std::to_string(lanPort), "-frames", "2",
                               "-timeout-s", "60", "-png", tmp.Join("canvas.png")},
      std::map<std::string, std::string>{}, tmp.Path());
  auto sim = std::make_unique<Process>(
      std::vector<std::string>{testutil::BinDir() + "/ovelis-plugin-sim", "-data-dir", data, "-dir", tmp.Join("in"),
                               "-duration-s", "60"},
      env(), tmp.Path());
  ASSERT_TRUE(testutil::WaitUntil([&] { return viewer->Stdout().find("frame 1 keyframe") != std::string::npos; }, 60s))
      << viewer->Stdout() << viewer->Stderr() << sim->Stdout() << sim->Stderr();
  ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(tmp.Join("canvas.png")); }));
  {
    auto got = sync::DecodeBytes(ReadBytes(tmp.Join("canvas.png")), "png");
    auto want = sync::DecodeBytes(ReadBytes(tmp.Join("step1.png")), "png");
    ASSERT_TRUE(got.Ok() && want.Ok());
    ASSERT_EQ(got.value.Width, want.value.Width);
    ASSERT_EQ(got.value.Height, want.value.Height);
    std::size_t diff = 0;
    for (std::size_t i = 0; i < got.value.Pix.size(); ++i) diff += got.value.Pix[i] != want.value.Pix[i];
    EXPECT_EQ(diff, 0u) << "keyframe canvas differs from the source";
  }
  // Replace the file the simulator watches; the viewer must get a delta and end up pixel-exact.
  std::filesystem::copy_file(tmp.Join("step2.png"), tmp.Join("in/page.tmp"));
  std::filesystem::rename(tmp.Join("in/page.tmp"), tmp.Join("in/page.png"));
  ASSERT_EQ(viewer->Wait(60s), 0) << viewer->Stdout() << viewer->Stderr();
  EXPECT_NE(viewer->Stdout().find("frame 2 delta"), std::string::npos) << viewer->Stdout();
  auto got = sync::DecodeBytes(ReadBytes(tmp.Join("canvas.png")), "png");
  auto want = sync::DecodeBytes(ReadBytes(tmp.Join("step2.png")), "png");
  ASSERT_TRUE(got.Ok() && want.Ok());
  std::size_t diff = 0, first = 0;
  for (std::size_t i = 0; i < got.value.Pix.size() && i < want.value.Pix.size(); ++i) {
    if (got.value.Pix[i] != want.value.Pix[i] && diff++ == 0) first = i / 4;
  }
  EXPECT_EQ(diff, 0u) << "delta canvas differs from the source, first at x=" << first % w << " y=" << first / w
                      << "\n" << viewer->Stdout() << sim->Stdout();
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(30s), 0);
}

TEST_F(Service, DeviceListUploadsAndShutdownReachBothSides) {
  startHelper();
  tools::PluginClient plugin;
  ASSERT_FALSE(plugin.Connect(pluginConfig()));
  EXPECT_EQ(plugin.Ready()["devices"], json::array());

  tools::ViewerClient viewer;
  tools::ViewerConfig vc;
  vc.port = lanPort;
  vc.deviceName = "Test Phone";
  vc.deviceID = "phone-1";
  ASSERT_FALSE(viewer.Connect(vc));

  // The plug-in is told of the device once its handshake is done.
  std::optional<tools::json> status;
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
  std::string staged = (*open)["payload"]["path"];
  EXPECT_TRUE(std::filesystem::exists(staged));
  EXPECT_FALSE((*open)["payload"].contains("data"));  // photoshop reads the staged file
  ASSERT_FALSE(plugin.Send("image_upload_result", {{"uploadId", "u1"}, {"status", "ok"}, {"message", "placed"}}));
  auto ack = viewer.WaitControl("image_upload_ack", 20s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)["payload"]["status"], "ok");
  EXPECT_EQ((*ack)["payload"]["message"], "placed");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !std::filesystem::exists(staged); }));

  // A clean stop closes plug-ins with 4003 and viewers with 1001.
  helper->Signal(SIGTERM);
  ASSERT_EQ(helper->Wait(30s), 0) << helper->Stdout();
  EXPECT_TRUE(testutil::WaitUntil([&] { return plugin.CloseCode() != 0 && viewer.CloseCode() != 0; }));
  EXPECT_EQ(plugin.CloseCode(), 4003);
  EXPECT_EQ(viewer.CloseCode(), 1001);
  helper.reset();
}

TEST_F(Service, TakenMobilePortFailsTheServiceWithExitOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);

  auto p = std::make_unique<Process>(
      std::vector<std::string>{testutil::BinDir() + "/helper", "-plugin-port=0", "-disable-mdns",
                               "-mobile-addr=127.0.0.1", "-signaling-url=", "-mobile-port=" + std::to_string(taken)},
      env(), tmp.Path());
  EXPECT_EQ(p->Wait(30s), 1) << p->Stdout();
  std::string out = p->Stdout();
  auto first = out.find("\"msg\":\"subsystem failed\"");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("\"msg\":\"subsystem failed\"", first + 1), std::string::npos);
  EXPECT_NE(out.find("\"fatal\":true"), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace ovelis
