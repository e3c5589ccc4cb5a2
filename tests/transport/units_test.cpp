// The pieces of the transport that need no network: staging, message reading, frame counting.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/identity.h"
#include "testutil/testutil.h"
#include "transport/frame_meter.h"
#include "transport/device_limits.h"
#include "transport/viewer_flow.h"
#include "transport/viewer_protocol.h"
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
  const std::string mine = tmp.Path() + "/ovelis-" + platform::UserIdText();
  {
    testutil::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
#ifdef _WIN32
    // The user's temporary folder is the system's answer (TMP first), never TMPDIR or /tmp.
    testutil::EnvGuard tmpdir("TMPDIR", std::nullopt);
    testutil::EnvGuard tmpVar("TMP", tmp.Path());
    testutil::EnvGuard tempVar("TEMP", tmp.Path());
#else
    testutil::EnvGuard tmpdir("TMPDIR", tmp.Path());
#endif
    auto dir = UploadStagingDir();
    ASSERT_TRUE(dir.Ok()) << dir.err.Text();
    EXPECT_EQ(dir.value, mine + "/OvelisUploads");

    std::vector<std::uint8_t> bytes = {1, 2, 3};
    auto a = WriteUploadTemp(dir.value, ".png", bytes);
    auto b = WriteUploadTemp(dir.value, ".png", bytes);
    ASSERT_TRUE(a.Ok() && b.Ok());
    EXPECT_NE(a.value, b.value);
    EXPECT_EQ(std::filesystem::path(a.value).filename().string().rfind("upload-", 0), 0u);
    EXPECT_EQ(testutil::ReadFile(a.value), std::string("\1\2\3"));
#ifndef _WIN32
    // Permission bits are POSIX's; on Windows the profile's ACL guards the user's temporary folder.
    EXPECT_EQ(testutil::Mode(dir.value), 0700);
    EXPECT_EQ(testutil::Mode(mine), 0700);
    EXPECT_EQ(testutil::Mode(a.value), 0600);
#endif
  }
  {
    std::string runtime = tmp.Join("run");
    ASSERT_FALSE(platform::MakeDir(runtime, 0700));
    testutil::EnvGuard env("XDG_RUNTIME_DIR", runtime);
    auto dir = UploadStagingDir();
    ASSERT_TRUE(dir.Ok());
    EXPECT_EQ(dir.value, runtime + "/OvelisUploads");
  }
#ifndef _WIN32
  // Modes, symbolic links and owners as POSIX has them: Linux-only (making a link on Windows
  // takes a privilege, and every file there reads as ours).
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
#endif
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

// Records what reached each handler, as text.
struct recordingHandlers final : deviceHandlers {
  std::vector<std::string> got;
  void OnSessionAck(const sessionAck& a) override {
    got.push_back("ack " + a.deviceName + " " + std::to_string(a.screenWidth) + " " + (a.alpha ? "alpha" : "opaque"));
  }
  void OnSelectTool(const std::string& t) override { got.push_back("tool " + t); }
  void OnArtboardSelect(const std::string& a) override { got.push_back("artboard " + a); }
  void OnRefreshCapture() override { got.push_back("refresh"); }
  void OnPausePreview() override { got.push_back("pause"); }
  void OnResumePreview() override { got.push_back("resume"); }
  void OnFrameAck() override { got.push_back("ack frame"); }
  void OnFrameNack() override { got.push_back("nack frame"); }
  void OnImageUpload(imageUpload u, const std::string& malformed) override {
    got.push_back("upload " + u.uploadID + " " + u.fileName + (malformed.empty() ? "" : " (" + malformed + ")"));
  }
  void OnPing() override { got.push_back("ping"); }
};

TEST(ViewerProtocol, EveryTypeReachesItsHandler) {
  struct Case {
    std::string message;
    std::string want;  // empty: ignored
  } cases[] = {
      {R"({"type":"session_ack","payload":{"deviceName":"P","screenWidth":390,"alpha":true}})", "ack P 390 alpha"},
      {R"({"type":"session_ack"})", "ack  0 opaque"},
      {R"({"type":"select_tool","payload":{"tool":"sketch"}})", "tool sketch"},
      {R"({"type":"select_tool","payload":{"tool":""}})", ""},
      {R"({"type":"artboard_select","payload":{"artboardId":"a1"}})", "artboard a1"},
      {R"({"type":"artboard_select","payload":{"artboardId":7}})", ""},
      {R"({"type":"refresh_capture"})", "refresh"},
      {R"({"type":"pause_preview"})", "pause"},
      {R"({"type":"resume_preview"})", "resume"},
      {R"({"type":"frame_ack"})", "ack frame"},
      {R"({"type":"frame_nack"})", "nack frame"},
      {R"({"type":"image_upload","payload":{"uploadId":"u1","fileName":"a.png"}})", "upload u1 a.png"},
      {R"({"type":"image_upload","payload":{"fileName":"a.png"}})", "upload  a.png (missing uploadId)"},
      {R"({"type":"image_upload","payload":[]})", "upload   (payload is not an object)"},
      {R"({"type":"ping"})", "ping"},
      {R"({"type":"PING"})", ""},
      {R"({"type":"superseded"})", ""},
  };
  for (const auto& c : cases) {
    recordingHandlers h;
    auto env = ParseEnvelope(c.message);
    ASSERT_TRUE(env) << c.message;
    if (const auto* m = FindDeviceMessage(env->type)) DispatchDeviceMessage(h, m->id, env->payload);
    EXPECT_EQ(h.got, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want}) << c.message;
  }
  // Only acknowledgements and pings skip the budget; pausing and resuming collapse together.
  for (const auto& m : kDeviceMessages) {
    EXPECT_EQ(m.free, m.type == "ping" || m.type == "frame_ack") << m.type;
  }
  EXPECT_EQ(FindDeviceMessage("pause_preview")->kind, FindDeviceMessage("resume_preview")->kind);
}

TEST(ViewerProtocol, OutgoingMessagesKeepTheirKeysInOrder) {
  EXPECT_EQ(ToolStatusMessage("xd", "waiting", {}), R"({"payload":{"status":"waiting","tool":"xd","tools":[]},"type":"tool_status"})");
  EXPECT_EQ(ArtboardListMessage({}, ""), R"({"payload":{"activeArtboard":"","artboards":null},"type":"artboard_list"})");
  EXPECT_EQ(ImageUploadAckMessage("u", "ok", "m"),
            R"({"payload":{"message":"m","status":"ok","uploadId":"u"},"type":"image_upload_ack"})");
  sync::StateSnapshot empty;
  EXPECT_EQ(SessionInitMessage(empty, ""),
            R"({"payload":{"activeArtboard":"","artboards":[],"protocolVersion":4,"tool":"","toolVersion":"","tools":[]},"type":"session_init"})");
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


TEST(ControlBudget, BurstThenSteadyRate) {
  controlBudget b(4, 10);  // 4 at once, then one every 100 ms
  auto t0 = limitClock::now();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Take(t0)) << i;
  EXPECT_FALSE(b.Take(t0));
  EXPECT_EQ(b.NextToken(t0), t0 + 100ms);
  EXPECT_FALSE(b.Take(t0 + 99ms));
  EXPECT_TRUE(b.Take(t0 + 100ms));
  EXPECT_FALSE(b.Take(t0 + 100ms));
  // A long quiet spell refills only up to the burst.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Take(t0 + 60s)) << i;
  EXPECT_FALSE(b.Take(t0 + 60s));
  // A clock that steps back neither refills nor breaks the bucket.
  EXPECT_FALSE(b.Take(t0));
  EXPECT_TRUE(b.Take(t0 + 60s + 100ms));
}

TEST(RequestGate, RepeatsWithinTheFloorCollapseIntoOneCarryingTheNewestValue) {
  requestGate g(250ms, 3);
  auto t0 = limitClock::now();
  EXPECT_TRUE(g.Offer("a", "a1", t0));
  EXPECT_FALSE(g.NextDue());
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(g.Offer("a", "a" + std::to_string(i), t0 + 10ms));
  EXPECT_TRUE(g.Offer("b", "b1", t0 + 20ms));  // another key has a floor of its own
  EXPECT_FALSE(g.Offer("b", "b2", t0 + 30ms));
  ASSERT_TRUE(g.NextDue());
  EXPECT_EQ(*g.NextDue(), t0 + 250ms);
  EXPECT_TRUE(g.Due(t0 + 249ms).empty());
  // a's newest value is due; b's floor runs from its own last request.
  EXPECT_EQ(g.Due(t0 + 260ms), (std::vector<std::pair<std::string, std::string>>{{"a", "a999"}}));
  EXPECT_EQ(*g.NextDue(), t0 + 270ms);
  EXPECT_FALSE(g.Offer("a", "a-again", t0 + 265ms));
  EXPECT_FALSE(g.Offer("b", "b3", t0 + 265ms));
  auto due = g.Due(t0 + 520ms);
  ASSERT_EQ(due.size(), 2u);  // both floors have passed; the one held longest goes first
  EXPECT_EQ(due[0], (std::pair<std::string, std::string>{"b", "b3"}));
  EXPECT_EQ(due[1], (std::pair<std::string, std::string>{"a", "a-again"}));
  EXPECT_FALSE(g.NextDue());
  // What went out from the held slot counts as sent: the next repeat waits again.
  EXPECT_FALSE(g.Offer("a", "a-next", t0 + 600ms));
  EXPECT_EQ(*g.NextDue(), t0 + 770ms);
  EXPECT_TRUE(g.Due(t0 + 769ms).empty());
  EXPECT_EQ(g.Due(t0 + 770ms), (std::vector<std::pair<std::string, std::string>>{{"a", "a-next"}}));
  // After a quiet floor a request goes out at once.
  EXPECT_TRUE(g.Offer("a", "a-late", t0 + 2s));
  EXPECT_FALSE(g.NextDue());
}

TEST(RequestGate, KeysAreBoundedAndForgottenOnceQuiet) {
  requestGate g(100ms, 2);
  auto t0 = limitClock::now();
  EXPECT_TRUE(g.Offer("a", "", t0));
  EXPECT_TRUE(g.Offer("b", "", t0));
  EXPECT_FALSE(g.Offer("c", "", t0 + 10ms));  // a third key while two are fresh is dropped
  EXPECT_EQ(g.Dropped(), 1u);
  EXPECT_FALSE(g.NextDue());
  EXPECT_TRUE(g.Offer("c", "", t0 + 100ms));  // the quiet ones make room
}

TEST(ConnLimiter, TotalAndPerAddressCaps) {
  connLimiter l(5, 2);
  EXPECT_TRUE(l.Acquire("10.0.0.1"));
  EXPECT_TRUE(l.Acquire("10.0.0.1"));
  EXPECT_FALSE(l.Acquire("10.0.0.1"));
  EXPECT_TRUE(l.Acquire("10.0.0.2"));
  EXPECT_TRUE(l.Acquire(""));  // tunnels count only against the total
  EXPECT_TRUE(l.Acquire(""));
  EXPECT_FALSE(l.Acquire("10.0.0.3"));
  EXPECT_EQ(l.Open(), 5);
  l.Release("10.0.0.1");
  EXPECT_TRUE(l.Acquire("10.0.0.1"));
  EXPECT_FALSE(l.Acquire("10.0.0.1"));
  l.Release("");
  EXPECT_EQ(l.Open(), 4);
}


TEST(ViewerFlow, OneFrameInFlightUntilAckedOrItsDeadline) {
  viewerFlow f;
  auto t0 = viewerFlow::clock::now();
  EXPECT_EQ(f.Claim(t0, 10s), viewerFlow::gate::open);
  EXPECT_EQ(f.Claim(t0 + 9s, 10s), viewerFlow::gate::inFlight);
  EXPECT_EQ(f.Claim(t0 + 10s, 10s), viewerFlow::gate::open);  // the deadline passed: one more goes
  f.Acked();
  EXPECT_EQ(f.Claim(t0 + 10s, 10s), viewerFlow::gate::open);
  f.Unclaim();
  f.SetPaused(true);
  EXPECT_EQ(f.Claim(t0 + 11s, 10s), viewerFlow::gate::paused);
  f.Restart();
  EXPECT_FALSE(f.Paused());
  EXPECT_EQ(f.Claim(t0 + 11s, 10s), viewerFlow::gate::open);
}

TEST(ViewerFlow, DeltaOnlyForTheExactPictureItAppliesTo) {
  auto img = [](const std::string& artboard) {
    auto d = std::make_shared<sync::ImageData>();
    d->ArtboardID = artboard;
    return sync::ImagePtr(d);
  };
  auto a0 = img("a"), a1 = img("a"), a2 = img("a");
  framePlan next{{a1, false}, {a2, false}, false, false};
  struct Case {
    const char* name;
    picture holds;
    framePlan plan;
    viewerFlow::choice want;
  } cases[] = {
      {"holds the baseline", {a1, false}, next, viewerFlow::choice::delta},
      {"holds an older picture", {a0, false}, next, viewerFlow::choice::since},
      {"holds it unmatted, baseline matted", {a1, false}, {{a1, true}, {a2, true}, false, false}, viewerFlow::choice::since},
      {"holds nothing", {}, next, viewerFlow::choice::keyframe},
      {"encoder wants a keyframe", {a1, false}, {{a1, false}, {a2, false}, true, false}, viewerFlow::choice::keyframe},
      {"no baseline known", {a1, false}, {{}, {a2, false}, false, false}, viewerFlow::choice::since},
      {"unchanged", {a1, false}, {{a1, false}, {a2, false}, false, true}, viewerFlow::choice::nothing},
      {"unchanged, but holds another", {a0, false}, {{a1, false}, {a2, false}, false, true}, viewerFlow::choice::since},
      {"already holds the new picture", {a2, false}, {{a1, false}, {a2, false}, true, false}, viewerFlow::choice::nothing},
      {"holds it matted, broadcast is not", {a2, true}, {{a1, false}, {a2, false}, true, false}, viewerFlow::choice::keyframe},
  };
  for (const auto& c : cases) {
    viewerFlow f;
    if (c.holds.source) f.Got(c.holds);
    EXPECT_EQ(f.Choose(c.plan), c.want) << c.name;
  }
  // Nothing sent still moves a device that held the baseline on, so the next delta reaches it.
  viewerFlow f;
  f.Got({a1, false});
  f.Keep({{a1, false}, {a2, false}, false, true});
  EXPECT_TRUE(f.Holds() == (picture{a2, false}));
  // A picture that could not go out leaves the device with what it holds, owed the newest once
  // it acknowledges, and only once.
  f.Missed();
  EXPECT_TRUE(f.Holds() == (picture{a2, false}));
  EXPECT_TRUE(f.Acked());
  EXPECT_FALSE(f.Acked());
  f.Missed();
  f.Restart();
  EXPECT_FALSE(f.Acked());
}

}  // namespace
}  // namespace ovelis::transport
