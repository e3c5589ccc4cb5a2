// The core path as a user runs it, on every system: the service as its own program, the plug-in
// simulator feeding it files, the headless viewer writing what it shows.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "service_fixture.h"
#include "sync/codec.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/design_gen.h"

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
  // Replace the file the simulator watches with one of the same time (as a copy on Windows keeps
  // it); the viewer must still get a delta and end up pixel-exact. The simulator looks at the file
  // every 100 ms, and on Windows a replace fails while any handle is open on the target: rename as
  // a Windows writer must, retrying.
  std::filesystem::copy_file(tmp.Join("step2.png"), tmp.Join("in/page.tmp"));
  std::filesystem::last_write_time(tmp.Join("in/page.tmp"), std::filesystem::last_write_time(tmp.Join("in/page.png")));
  std::error_code renamed = platform::Rename(tmp.Join("in/page.tmp"), tmp.Join("in/page.png"));
  ASSERT_FALSE(renamed) << renamed.message();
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

  // Stopped the way the system or a launcher asks (a signal here, the stop event on Windows).
  helper->Signal(SIGTERM);
  ASSERT_EQ(helper->Wait(30s), 0) << helper->Stdout() << helper->Stderr();
  std::string log = helper->Stdout();
  while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
  auto last = json::parse(log.substr(log.find_last_of('\n') + 1), nullptr, false);
  ASSERT_TRUE(last.is_object()) << log;
  EXPECT_EQ(last.value("msg", ""), "helper stopped") << log;
}

}  // namespace
}  // namespace ovelis
