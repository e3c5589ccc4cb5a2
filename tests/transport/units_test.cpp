// The pieces of the transport that need no network: staging, message reading, frame counting.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "transport/frame_meter.h"
#include "transport/messages.h"
#include "transport/upload_staging.h"

namespace ovelis::transport {
namespace {

using namespace std::chrono_literals;

TEST(UploadStaging, Extensions) {
  struct Case {
    std::string name, mime, ext;
  } cases[] = {
      {"IMG_0001.HEIC", "image/heic", ".heic"},
      {"photo", "image/png", ".png"},
      {"photo", "image/jpeg", ".jpg"},
      {"photo", "", ".jpg"},
      {"dir.v2/photo", "image/png", ".png"},
      {"dir.v2\\photo", "image/gif", ".jpg"},
      {"a.b.PNG", "", ".png"},
      {"evil.sh", "image/png", ".png"},
      {"evil.command", "image/jpeg", ".jpg"},
      {"x.png.exe", "image/png", ".png"},
      {"x.", "image/png", ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadExtension(c.name, c.mime), c.ext) << c.name;
}

TEST(UploadStaging, PrivateFolderAndNewFiles) {
  testutil::TempDir tmp;
  {
    testutil::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    testutil::EnvGuard tmpdir("TMPDIR", tmp.Path());
    auto dir = UploadStagingDir();
    ASSERT_TRUE(dir.Ok()) << dir.err.Text();
    EXPECT_EQ(dir.value, tmp.Path() + "/ovelis-" + std::to_string(::geteuid()) + "/OvelisUploads");
    EXPECT_EQ(testutil::Mode(dir.value), 0700);
    EXPECT_EQ(testutil::Mode(tmp.Path() + "/ovelis-" + std::to_string(::geteuid())), 0700);

    std::vector<std::uint8_t> bytes = {1, 2, 3};
    auto a = WriteUploadTemp(dir.value, ".png", bytes);
    auto b = WriteUploadTemp(dir.value, ".png", bytes);
    ASSERT_TRUE(a.Ok() && b.Ok());
    EXPECT_NE(a.value, b.value);
    EXPECT_EQ(std::filesystem::path(a.value).filename().string().rfind("upload-", 0), 0u);
    EXPECT_EQ(testutil::Mode(a.value), 0600);
    EXPECT_EQ(testutil::ReadFile(a.value), std::string("\1\2\3"));
  }
  {
    std::string runtime = tmp.Join("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    testutil::EnvGuard env("XDG_RUNTIME_DIR", runtime);
    auto dir = UploadStagingDir();
    ASSERT_TRUE(dir.Ok());
    EXPECT_EQ(dir.value, runtime + "/OvelisUploads");
  }
  // A loose folder of ours is tightened; a symlink planted in its place is refused.
  std::string loose = tmp.Join("loose");
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ASSERT_TRUE(UploadStagingDir(loose).Ok());
  EXPECT_EQ(testutil::Mode(loose), 0700);
  std::string target = tmp.Join("elsewhere");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::string parent = tmp.Join("p");
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (parent + "/OvelisUploads").c_str()), 0);
  EXPECT_FALSE(UploadStagingDir(parent).Ok());
  // Someone else's folder is refused (only testable with the privilege to give it away).
  if (::geteuid() == 0) {
    std::string foreign = tmp.Join("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = UploadStagingDir(foreign);
    ASSERT_FALSE(r.Ok());
    EXPECT_NE(r.err.Text().find("belongs to another user"), std::string::npos);
  }
}

TEST(UploadStaging, Base64) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"aGVsbG8=", true, "hello"}, {"aGk=", true, "hi"},    {"aGVs", true, "hel"}, {"", true, ""},
      {"aGVsbG8", false, ""},      {"aGV=bG8=", false, ""}, {"a!==", false, ""},   {"aGVs\r\nbG8=", true, "hello"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(DecodeBase64(c.in, out), c.ok) << c.in;
    if (c.ok) { EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.in; }
  }
}

TEST(Messages, TolerantReading) {
  EXPECT_FALSE(ParseEnvelope("nope"));
  EXPECT_FALSE(ParseEnvelope("[1]"));
  EXPECT_FALSE(ParseEnvelope(R"({"type":5})"));
  auto e = ParseEnvelope(R"({"type":"session_ack","payload":{"screenWidth":"wide","screenHeight":844.0,"pixelRatio":2,"alpha":1,"extra":[]}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "session_ack");
  EXPECT_EQ(IntMember(e->payload, "screenWidth"), 0);
  EXPECT_EQ(IntMember(e->payload, "screenHeight"), 844);
  EXPECT_EQ(NumberMember(e->payload, "pixelRatio"), 2.0);
  EXPECT_FALSE(BoolMember(e->payload, "alpha"));
  EXPECT_EQ(StringMember(e->payload, "deviceName"), "");
  EXPECT_EQ(IntMember(nlohmann::json::parse(R"({"w":1e300})"), "w"), 0);
}

TEST(FrameMeter, ReportsOncePerWindowCountingTheClosingFrame) {
  auto t0 = std::chrono::steady_clock::now();
  auto now = t0;
  frameMeter m([&] { return now; }, 60s);
  int reports = 0;
  for (int i = 0; i <= 61; ++i) {
    now = t0 + std::chrono::seconds(i);
    auto r = m.note(i % 10 == 0 ? "keyframe" : "delta", 2048, i == 20);
    if (!r) continue;
    ++reports;
    EXPECT_EQ(i, 60);
    EXPECT_EQ(r->Keyframes, 7);  // 0, 10, ..., 60
    EXPECT_EQ(r->Deltas, 54);
    EXPECT_EQ(r->SwitchKeyframes, 1);
    EXPECT_EQ(r->KeyframeBytes, 7 * 2048);
    EXPECT_DOUBLE_EQ(r->Window, 60.0);
  }
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace ovelis::transport
