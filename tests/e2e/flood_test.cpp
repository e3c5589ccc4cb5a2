// A device flooding the assembled service with requests that reach the design tool: the plug-in
// stays connected, other devices keep their frames and the flooding device still gets answers.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "sync/codec.h"
#include "testutil/testutil.h"
#include "tools/design_gen.h"
#include "tools/plugin_client.h"
#include "tools/viewer_client.h"

namespace ovelis {
namespace {

using namespace std::chrono_literals;
using e2e::Service;
using nlohmann::json;

TEST_F(Service, FloodOfNacksAndRefreshesLeavesThePluginAndOtherViewersAlone) {
  startHelper();
  const int w = 512, h = 384;
  tools::PluginClient plugin;
  std::atomic<int> captureRequests{0};
  plugin.OnEnvelope = [&](const tools::json& env) {
    if (env.value("type", "") == "request_capture") captureRequests++;
  };
  ASSERT_FALSE(plugin.Connect(pluginConfig()));
  ASSERT_FALSE(plugin.SendArtboardList("doc", "Doc", {{"a1", "One", w, h, "", "", ""}}));
  ASSERT_FALSE(plugin.SendCurrentArtboard("a1"));
  auto send = [&](int step) {
    auto png = sync::EncodePNG(tools::GenerateDesign(w, h, step), w, h, static_cast<std::size_t>(w) * 4);
    ASSERT_TRUE(png.Ok());
    ASSERT_FALSE(plugin.SendPixmap("a1", "png", w, h, png.value));
  };
  send(1);

  tools::ViewerClient good;
  // Counting frames would be wrong: an image that lands while the viewer's handshake runs may
  // reach it twice. What it shows is what counts.
  auto shows = [&](int step) {
    auto want = tools::GenerateDesign(w, h, step);
    return testutil::WaitUntil([&] {
      auto c = good.Canvas("a1");
      return c && c->Pix == want;
    }, 30s);
  };
  tools::ViewerConfig vc;
  vc.port = lanPort;
  vc.deviceID = "good";
  ASSERT_FALSE(good.Connect(vc));
  ASSERT_TRUE(shows(1));

  tools::ViewerClient bad;
  vc.deviceID = "bad";
  vc.autoAck = false;
  ASSERT_FALSE(bad.Connect(vc));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(bad.SendJSON({{"type", i % 2 ? "refresh_capture" : "frame_nack"}}));
  }
  ASSERT_TRUE(bad.SendJSON({{"type", "ping"}}));

  // The designer keeps working: each edit reaches the other viewer.
  for (int step = 2; step <= 4; ++step) {
    send(step);
    ASSERT_TRUE(shows(step)) << "edit " << step;
  }
  EXPECT_TRUE(bad.WaitControl("pong", 30s).has_value());
  EXPECT_TRUE(plugin.Open());
  EXPECT_EQ(plugin.CloseCode(), 0);
  // The plug-in was asked for captures at most once per quarter second, never once per request.
  auto quarters = (std::chrono::steady_clock::now() - start) / 250ms;
  EXPECT_LE(captureRequests.load(), 3 + quarters);
  EXPECT_EQ(helper->Stdout().find("plugin not reading its connection"), std::string::npos);
}

}  // namespace
}  // namespace ovelis
