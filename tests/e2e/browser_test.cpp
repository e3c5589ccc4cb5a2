// The whole path a design takes to a browser: plug-in simulator, service, preview page in headless
// Chromium, down to the canvas pixels.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service_fixture.h"
#include "sync/codec.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/design_gen.h"
#include "transport/upload_staging.h"

namespace ovelis {
namespace {

using namespace std::chrono_literals;
using e2e::Service;
using testutil::Process;

// The canvases the preview script printed, by the frame count each was read at.
std::map<int, std::string> canvases(const std::string& out) {
  std::map<int, std::string> got;
  std::istringstream in(out);
  int frames = -1;
  for (std::string line; std::getline(in, line);) {
    auto at = line.rfind(" FRAMES ");
    if (line.rfind("STATUS ", 0) == 0 && at != std::string::npos) frames = std::atoi(line.c_str() + at + 8);
    if (line.rfind("PNG ", 0) == 0) got[frames] = line.substr(4);
  }
  return got;
}

// First differing pixel as "x,y", or empty when the canvas holds exactly the source.
std::string firstDifference(const std::string& canvasB64, const sync::DecodedImage& want) {
  std::vector<std::uint8_t> png;
  if (!transport::DecodeBase64(canvasB64, png)) return "canvas is not base64";
  auto got = sync::DecodePNG(png);
  if (!got.Ok()) return "canvas does not decode: " + got.err.Text();
  if (got.value.Width != want.Width || got.value.Height != want.Height) {
    return "canvas is " + std::to_string(got.value.Width) + "x" + std::to_string(got.value.Height);
  }
  for (std::size_t i = 0; i < want.Pix.size(); ++i) {
    if (got.value.Pix[i] != want.Pix[i]) {
      std::size_t px = i / 4;
      return std::to_string(px % want.Width) + "," + std::to_string(px / want.Width);
    }
  }
  return "";
}

void fill(sync::DecodedImage& img, int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      auto* p = &img.Pix[(static_cast<std::size_t>(y) * img.Width + x) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
}

TEST_F(Service, PreviewPageInChromiumShowsTheSimulatorImagePixelExactAndTheDeltaFollows) {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/python3"}) {
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "no " << p;
  }
  startHelper({"-v"});  // deltas are logged at debug level

  // A page whose size is no multiple of the tile size, with a photo-like noisy card; the edit
  // lands in the bottom-right tile, which is cut short on both axes.
  const int w = 700, h = 500;
  sync::DecodedImage page{w, h, tools::GenerateDesign(w, h, 1)};
  std::uint32_t seed = 12345;
  for (int y = 271; y < 371; ++y) {
    for (int x = 24; x < 338; ++x) {
      auto* p = &page.Pix[(static_cast<std::size_t>(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        p[c] = static_cast<std::uint8_t>(seed >> 24);
      }
    }
  }
  sync::DecodedImage edited = page;
  fill(edited, 650, 410, 690, 440, 220, 30, 40);
  fill(edited, 645, 450, 700, 456, 30, 30, 30);
  std::filesystem::create_directories(tmp.Join("in"));
  auto writePNG = [&](const sync::DecodedImage& img) {
    auto png = sync::EncodePNG(img);
    ASSERT_TRUE(png.Ok());
    // Renamed into place so the simulator never reads half a file.
    testutil::WriteFile(tmp.Join("in/page.tmp"), std::string(png.value.begin(), png.value.end()));
    std::filesystem::rename(tmp.Join("in/page.tmp"), tmp.Join("in/page.png"));
  };

  // The page connects before the design exists: a browser that joins later gets a catch-up
  // keyframe, which restarts the tile baseline and would send the edit whole.
  Process browser({"/usr/bin/python3", std::string(OVELIS_TRANSPORT_TEST_DIR) + "/cdp_preview.py",
                   "/usr/bin/chromium", "http://127.0.0.1:" + std::to_string(lanPort) + "/", tmp.Join("profile"), "2",
                   "each"},
                  {}, tmp.Path());
  auto seen = [&](const std::function<bool(const std::string&)>& pred) {
    return testutil::WaitUntil([&] { return pred(browser.Stdout()) || browser.Wait(1ms); }, 90s) &&
           pred(browser.Stdout());
  };
  ASSERT_TRUE(seen([](const std::string& out) { return out.find("STATUS Live FRAMES 0") != std::string::npos; }))
      << browser.Stdout() << browser.Stderr();
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return helper->Stdout().find("\"msg\":\"device handshake complete\"") != std::string::npos; }, 60s))
      << helper->Stdout();

  writePNG(page);
  Process sim({testutil::BinDir() + "/ovelis-plugin-sim", "-data-dir", data, "-dir", tmp.Join("in"), "-duration-s",
               "120"},
              env(), tmp.Path());
  ASSERT_TRUE(seen([](const std::string& out) { return canvases(out).count(1) > 0; }))
      << browser.Stdout().substr(0, 2000) << browser.Stderr() << sim.Stdout() << sim.Stderr();
  EXPECT_EQ(firstDifference(canvases(browser.Stdout())[1], page), "") << "keyframe canvas differs from the source";

  writePNG(edited);
  ASSERT_TRUE(seen([](const std::string& out) { return canvases(out).count(2) > 0; }))
      << browser.Stdout().substr(0, 2000) << browser.Stderr() << sim.Stdout() << sim.Stderr();
  EXPECT_EQ(browser.Wait(60s), 0) << browser.Stderr();
  EXPECT_EQ(firstDifference(canvases(browser.Stdout())[2], edited), "") << "canvas after the edit differs";

  // The edit travelled as a delta, not as a second whole image. The service logs a frame once
  // written, which may trail the page drawing it.
  std::map<std::string, int> sent;
  testutil::WaitUntil([&] {
    sent.clear();
    std::istringstream log(helper->Stdout());
    for (std::string line; std::getline(log, line);) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      if (!rec.is_discarded() && rec.value("msg", "") == "frame sent to device") ++sent[rec.value("kind", "")];
    }
    return sent["keyframe"] + sent["delta"] >= 2;
  });
  EXPECT_EQ(sent["keyframe"], 1);
  EXPECT_EQ(sent["delta"], 1);

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(30s), 0);
}

}  // namespace
}  // namespace ovelis
