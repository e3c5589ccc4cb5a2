// The LAN server against an independent WebSocket client (Debian's python3-websockets).
#include <filesystem>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "testutil/process.h"

namespace ovelis::transport {
namespace {

using testing::ServerFixture;

// Appending the newline means the step must end a line of the client's output, not merely appear
// within one.
bool HasLine(testutil::Process& p, const std::string& line) {
  return p.Stdout().find(line + "\n") != std::string::npos;
}

TEST(IndependentViewer, HandshakeKeyframeDeltaPauseResumeNack) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  ServerFixture f;
  f.state.RegisterTool("figma");
  f.state.SetArtboards("figma", {testing::Board("f1", "Frame", 300, 260)}, "");
  auto img = testing::Pattern(300, 260, 7);
  f.state.UpdateImage("figma", testing::PNGImage("f1", img));

  testutil::TempDir sync;
  testutil::Process py({"/usr/bin/python3", std::string(OVELIS_TRANSPORT_TEST_DIR) + "/viewer_client.py",
                        "ws://127.0.0.1:" + std::to_string(f.Port()) + "/", sync.Path()},
                       {}, sync.Path());
  // Polls until the step appears or the client exits, up to 60 seconds; the second check makes an
  // early exit without the step fail.
  auto reached = [&](const std::string& step) {
    return testutil::WaitUntil([&] { return HasLine(py, step) || py.Wait(std::chrono::milliseconds(1)).has_value(); },
                               std::chrono::seconds(60)) &&
           HasLine(py, step);
  };
  ASSERT_TRUE(reached("KEYFRAME")) << py.Stderr();
  // Each edit waits for the client's previous step, so each update is a new picture for the
  // viewer.
  testing::Paint(img, 130, 130, 12, 250, 10, 10);
  f.state.UpdateImage("figma", testing::PNGImage("f1", img));
  ASSERT_TRUE(reached("SECOND")) << py.Stderr();
  testing::Paint(img, 200, 20, 12, 250, 250, 10);
  f.state.UpdateImage("figma", testing::PNGImage("f1", img));
  ASSERT_TRUE(reached("DELTA")) << py.Stderr();
  testing::Paint(img, 5, 5, 12, 10, 250, 10);
  f.state.UpdateImage("figma", testing::PNGImage("f1", img));
  // This update lands while the viewer is paused; the server's log confirms it was held back
  // before the client is released.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.CountLogs("frame not sent", "reason", "paused") >= 1; }));
  // The empty "go" file in the shared folder releases the client.
  testutil::WriteFile(sync.Join("go"), "");
  ASSERT_TRUE(reached("RESUMED")) << py.Stderr();
  ASSERT_TRUE(reached("NACKED")) << py.Stderr();
  // The client's exit status is its overall verdict.
  EXPECT_EQ(py.Wait(), 0) << py.Stderr();
}

}  // namespace
}  // namespace ovelis::transport
