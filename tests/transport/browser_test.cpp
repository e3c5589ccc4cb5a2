// The preview page in headless Chromium against a live server: it connects, shows "Live", and its
// canvas ends up with the source pixels after a keyframe and two deltas.
#include <signal.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "testutil/process.h"
#include "transport/upload_staging.h"

namespace ovelis::transport {
namespace {

using testing::ServerFixture;

TEST(PreviewPage, DrawsKeyframeAndDeltasInChromium) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  ServerFixture f;
  f.state.RegisterTool("photoshop");
  f.state.SetArtboards("photoshop", {testing::Board("p1", "Board", 320, 260)}, "");
  auto img = testing::Pattern(320, 260, 3);
  f.state.UpdateImage("photoshop", testing::PNGImage("p1", img));

  testutil::TempDir tmp;
  testutil::Process py({"/usr/bin/python3", std::string(OVELIS_TRANSPORT_TEST_DIR) + "/cdp_preview.py",
                        "/usr/bin/chromium", "http://127.0.0.1:" + std::to_string(f.Port()) + "/", tmp.Join("profile"),
                        "4"},
                       {}, tmp.Path());
  auto seen = [&](const std::string& text) {
    return testutil::WaitUntil(
        [&] { return py.Stdout().find(text) != std::string::npos || py.Wait(std::chrono::milliseconds(1)); },
        std::chrono::seconds(90)) &&
           py.Stdout().find(text) != std::string::npos;
  };
  ASSERT_TRUE(seen("STATUS Live — Photoshop FRAMES 1")) << py.Stdout() << py.Stderr();
  testing::Paint(img, 20, 20, 30, 255, 0, 0);
  f.state.UpdateImage("photoshop", testing::PNGImage("p1", img));
  // The page holds the encoder's baseline after its keyframe, so every edit travels as a delta.
  ASSERT_TRUE(seen("FRAMES 2")) << py.Stdout() << py.Stderr();
  testing::Paint(img, 140, 140, 30, 0, 255, 0);
  f.state.UpdateImage("photoshop", testing::PNGImage("p1", img));
  ASSERT_TRUE(seen("FRAMES 3")) << py.Stdout() << py.Stderr();
  testing::Paint(img, 290, 230, 30, 0, 0, 255);  // the bottom-right edge tile
  f.state.UpdateImage("photoshop", testing::PNGImage("p1", img));
  ASSERT_TRUE(seen("PNG ")) << py.Stdout() << py.Stderr();
  EXPECT_EQ(py.Wait(), 0) << py.Stderr();
  EXPECT_EQ(f.CountLogs("frame sent to device", "kind", "delta"), 3);

  std::string out = py.Stdout();
  auto at = out.find("PNG ") + 4;
  std::string b64 = out.substr(at, out.find('\n', at) - at);
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(DecodeBase64(b64, png));
  auto shot = sync::DecodePNG(png);
  ASSERT_TRUE(shot.Ok());
  ASSERT_EQ(shot.value.Width, img.Width);
  ASSERT_EQ(shot.value.Height, img.Height);
  // Tiles may travel as JPEG: allow small differences, but no wrong tile.
  long long sum = 0;
  int worst = 0;
  for (std::size_t i = 0; i < img.Pix.size(); ++i) {
    int d = std::abs(int(img.Pix[i]) - int(shot.value.Pix[i]));
    sum += d;
    worst = std::max(worst, d);
  }
  EXPECT_LT(double(sum) / img.Pix.size(), 3.0);
  EXPECT_LT(worst, 64);
}

}  // namespace
}  // namespace ovelis::transport
