// The cloud relay against the signaling simulator and an object store on loopback (the fake
// vendor's PUT sink, HTTPS with a test CA): frames decoded in upload order rebuild the artboard,
// the bank of grants refills, expires and is dropped on refusal, uploads are paced, failures keep
// the image, and a stopped session ends its task.
#include <cmath>

#include "sync/codec.h"
#include "sync/frame.h"
#include "testutil/fake_vendor.h"
#include "tests/signaling/fixture.h"

namespace ovelis::signaling {
namespace {

using json = nlohmann::json;
using ms = std::chrono::milliseconds;
using sync::testing::PNGImage;
using testing::Board;
using testing::SignalingFixture;

// Flat areas compress well as PNG, so every file stays lossless; noise makes the relay choose JPEG.
sync::DecodedImage artboardPixels(int w, int h, bool noisy) {
  sync::DecodedImage img;
  img.Width = w;
  img.Height = h;
  img.Pix.resize(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t seed = 7;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &img.Pix[(static_cast<std::size_t>(y) * w + x) * 4];
      seed = seed * 1103515245 + 12345;
      std::uint8_t n = noisy ? static_cast<std::uint8_t>((seed >> 16) & 7) : 0;
      p[0] = static_cast<std::uint8_t>((x / 50) * 40 + n);
      p[1] = static_cast<std::uint8_t>((y / 50) * 30 + n);
      p[2] = static_cast<std::uint8_t>(200 - n);
      p[3] = 255;
    }
  }
  return img;
}

void paintSquare(sync::DecodedImage& img, int x0, int y0, int size, std::uint8_t shade) {
  for (int y = y0; y < y0 + size; ++y) {
    for (int x = x0; x < x0 + size; ++x) {
      auto* p = &img.Pix[(static_cast<std::size_t>(y) * img.Width + x) * 4];
      p[0] = shade;
      p[1] = static_cast<std::uint8_t>(255 - shade);
      p[2] = 10;
    }
  }
}

// The largest difference of any channel, and the mean over all channels.
struct pixelDiff {
  int max = 0;
  double mean = 0;
};
pixelDiff compare(const sync::FrameDecoder::Canvas& c, const sync::DecodedImage& want) {
  pixelDiff d;
  if (c.Width != want.Width || c.Height != want.Height || c.Pix.size() != want.Pix.size()) return {999, 999};
  double sum = 0;
  for (std::size_t i = 0; i < c.Pix.size(); ++i) {
    int diff = std::abs(int(c.Pix[i]) - int(want.Pix[i]));
    d.max = std::max(d.max, diff);
    sum += diff;
  }
  d.mean = sum / static_cast<double>(c.Pix.size());
  return d;
}

// A relay session on the figma client, with the store's PUT sink and helpers to feed it.
struct RelayFixture : SignalingFixture {
  RelayFixture() : store(true) {
    tweak = [this](ClientOptions& o) {
      o.relayCAFile = store.CAFile();
      o.relayPutLimit = putLimit;
    };
    state.RegisterTool("figma");
    state.SetArtboards("figma", {Board("a1", "Home", 600, 400), Board("a2", "Menu", 300, 300)}, "a1");
  }

  // Starts the client and a relay session. The session asks for grants at once; with an image in
  // the state it also takes that image at once and, finding no grant yet, holds it and asks again.
  void Start(std::size_t requests = 1) {
    StartClient("figma");
    figma = Registered("figma");
    sim->SendMessage(figma, "relay_start", {{"relaySessionId", "r1"}, {"peerId", "app-1"}, {"appScreenWidth", 375}});
    ASSERT_TRUE(testutil::WaitUntil([&] { return Got("relay_grant_request").size() == requests; }));
  }
  // n grants from seq `from`, each a PUT to /oss/<mode>/k<seq> of the store.
  void Grant(const std::string& mode, int from, int n, std::int64_t expiresInSec = 300, std::string base = "") {
    if (base.empty()) base = store.BaseURL();
    json grants = json::array();
    for (int s = from; s < from + n; ++s) {
      grants.push_back({{"seq", s}, {"key", "k" + std::to_string(s)}, {"putUrl", base + "/oss/" + mode + "/k" + std::to_string(s)}});
    }
    sim->SendMessage(figma, "relay_grant", {{"relaySessionId", "r1"}, {"grants", grants}, {"expiresInSec", expiresInSec}});
  }
  std::vector<json> Puts() const {
    std::vector<json> out;
    for (auto& r : store.Requests())
      if (r.value("method", "") == "PUT") out.push_back(r);
    return out;
  }
  std::vector<json> Ready() const {
    std::vector<json> out;
    for (auto& m : Got("relay_frame_ready")) out.push_back(m.payload);
    return out;
  }
  bool WaitReady(std::size_t n) {
    return testutil::WaitUntil([&] { return Ready().size() >= n; });
  }
  // Lets every pacing wait pass until `done` holds. (A wake-up that finds nothing new still
  // waits its turn first, so there may be more than one.)
  bool PassPacingUntil(const std::function<bool()>& done) {
    return testutil::WaitUntil([&] {
      while (sleep.Pass(ms(2000))) {
      }
      return done();
    });
  }
  bool ReadyAfterPacing(std::size_t n) {
    return PassPacingUntil([&] { return Ready().size() >= n; });
  }
  // Every uploaded frame, in order, through a viewer's decoder.
  sync::FrameDecoder Decoded() const {
    sync::FrameDecoder dec;
    for (auto& p : Puts()) {
      std::string body = testutil::ReadFile(p.value("bodyFile", ""));
      auto err = dec.Apply(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      EXPECT_FALSE(err) << p.value("path", "") << ": " << err.Text();
    }
    return dec;
  }
  bool Logged(const std::string& msg) const { return !Records(msg).empty(); }

  testutil::FakeVendor store;
  ms putLimit{60000};
  int figma = 0;
};

TEST(RelayBookkeeping, WidthsLifetimesGrantsAndFrameKinds) {
  struct {
    std::int64_t app;
    int width;
  } widths[] = {{375, 1440}, {1080, 2160}, {2000, 3200}, {0, 2160}, {-4, 2160}, {720, 1440}};
  for (auto c : widths) EXPECT_EQ(relayWidthFor(c.app), c.width) << c.app;

  const auto now = base::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(grantExpiry(300, now).value, now + std::chrono::seconds(240));
  EXPECT_EQ(grantExpiry(0, now).value, now + std::chrono::seconds(840));
  EXPECT_EQ(grantExpiry(-1, now).value, now + std::chrono::seconds(840));
  EXPECT_TRUE(grantExpiry(std::numeric_limits<std::int64_t>::max(), now).err);

  struct {
    const char* grants;
    bool ok;
  } batches[] = {
      {R"([{"seq":1,"key":"a","putUrl":"https://store.example/a?sig=1"},{"seq":2,"key":"b","putUrl":"HTTPS://s/b"}])", true},
      {R"([])", true},
      {R"([{"seq":1,"key":"a","putUrl":"http://store.example/a"}])", false},
      {R"([{"seq":1,"key":"a","putUrl":"https://s/a"},{"seq":2,"key":"b","putUrl":"ftp://s/b"}])", false},
      {R"([{"seq":1,"key":"","putUrl":"https://s/a"}])", false},
      {R"([{"seq":1.5,"key":"a","putUrl":"https://s/a"}])", false},
      {R"([{"key":"a","putUrl":"https://s/a"}])", false},
      {R"([7])", false},
      {R"({"seq":1})", false},
  };
  for (auto c : batches) EXPECT_EQ(!decodeGrants(json::parse(c.grants)).err, c.ok) << c.grants;

  relaySession s("r", "p", 1440, base::Stop(), asio::system_executor());
  std::size_t left = 99;
  EXPECT_FALSE(s.takeGrant(left));
  EXPECT_EQ(left, 0u);
  s.addGrants({{1, "k1", "https://s/1", {}}, {2, "k2", "https://s/2", {}}, {3, "k3", "https://s/3", {}}},
              now + std::chrono::seconds(240));
  auto g = s.takeGrant(left);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Key, "k1");
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(s.discardExpiredGrants(now + std::chrono::seconds(239)), 0u);
  EXPECT_EQ(s.discardExpiredGrants(now + std::chrono::seconds(240)), 2u);
  s.addGrants({{4, "k4", "https://s/4", {}}}, now);
  EXPECT_EQ(s.dropGrants(), 1u);

  // No baseline: a keyframe. With one, a delta or nothing; another artboard: a keyframe.
  EXPECT_EQ(s.frameKind(false, true, false, "a1"), "keyframe");
  s.setBaseline("a1");
  EXPECT_EQ(s.frameKind(false, true, false, "a1"), "delta");
  EXPECT_EQ(s.frameKind(false, false, true, "a1"), "");
  EXPECT_EQ(s.frameKind(false, true, false, "a2"), "keyframe");
  EXPECT_EQ(s.frameKind(true, false, false, "a1"), "keyframe");
  s.forceKeyframe();
  EXPECT_TRUE(s.takeForceKeyframe());
  EXPECT_FALSE(s.takeForceKeyframe());
  EXPECT_EQ(s.frameKind(false, true, false, "a1"), "keyframe");
}

TEST(RelayUpload, FramesDecodedInUploadOrderRebuildTheArtboard) {
  struct {
    const char* name;
    bool noisy;
    int maxDiff;  // PNG files throughout are exact; JPEG ones near on average
  } cases[] = {{"flat", false, 0}, {"noisy", true, 255}};
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture f;
    auto px = artboardPixels(600, 400, c.noisy);
    f.state.UpdateImage("figma", PNGImage("a1", px));
    f.Start(2);
    f.Grant("ok", 1, 20);
    // The stored image goes out at once, as a keyframe.
    ASSERT_TRUE(f.WaitReady(1));
    auto first = f.Ready().at(0);
    EXPECT_EQ(first.value("kind", ""), "keyframe");
    EXPECT_EQ(first.value("key", ""), "k1");
    EXPECT_EQ(first.value("seq", 0), 1);
    EXPECT_EQ(first.value("artboardId", ""), "a1");
    ASSERT_EQ(f.Puts().size(), 1u);
    EXPECT_EQ(first.value("bytes", 0), f.Puts().at(0).value("bodyLen", -1));
    EXPECT_EQ(f.Puts().at(0).value("contentType", "?"), "");
    EXPECT_EQ(f.Puts().at(0).value("path", ""), "/oss/ok/k1");
    // The noisy artboard went out as a JPEG, the flat one as its PNG.
    std::string key = testutil::ReadFile(f.Puts().at(0).value("bodyFile", ""));
    auto parsed = sync::ParseFrame(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    ASSERT_FALSE(parsed.err) << parsed.err.Text();
    EXPECT_EQ(parsed.value.Image[0] == 0xFF, c.noisy);

    // One small edit: a delta, after the pacing wait.
    paintSquare(px, 300, 200, 20, 90);
    f.client->RelayImage(PNGImage("a1", px));
    ASSERT_TRUE(f.ReadyAfterPacing(2));
    EXPECT_EQ(f.Ready().at(1).value("kind", ""), "delta");
    EXPECT_EQ(f.Ready().at(1).value("key", ""), "k2");
    EXPECT_LT(f.Ready().at(1).value("bytes", 0), first.value("bytes", 0));

    auto dec = f.Decoded();
    const auto* canvas = dec.Current("a1");
    ASSERT_NE(canvas, nullptr);
    auto d = compare(*canvas, px);
    EXPECT_LE(d.max, c.maxDiff);
    EXPECT_LT(d.mean, c.noisy ? 3.0 : 0.001);
    // 20 grants, two used: the bank never fell below the low-water mark.
    EXPECT_EQ(f.Got("relay_grant_request").size(), 2u);
    for (auto& r : f.Got("relay_grant_request")) EXPECT_EQ(r.payload, json::parse(R"({"count":20})"));
  }
}

TEST(RelayUpload, ABurstOfEditsUploadsOnlyTheNewestAfterThePacingWait) {
  RelayFixture f;
  auto px = artboardPixels(600, 400, false);
  f.Start();
  f.Grant("ok", 1, 20);
  f.client->RelayImage(PNGImage("a1", px));
  ASSERT_TRUE(f.WaitReady(1));
  // The first upload of a session never waits.
  for (auto d : f.sleep.Asked()) EXPECT_NE(d, ms(2000));

  for (int i = 0; i < 50; ++i) {
    paintSquare(px, (i % 10) * 50, (i / 10) * 60, 12, static_cast<std::uint8_t>(100 + i));
    f.client->RelayImage(PNGImage("a1", px));
  }
  ASSERT_TRUE(f.ReadyAfterPacing(2));
  auto asked = f.sleep.Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), ms(2000)), asked.end());
  // An image equal to the last one uploads nothing and uses no grant.
  f.client->RelayImage(PNGImage("a1", px));
  ASSERT_TRUE(f.PassPacingUntil([&] { return f.Logged("relay frame skipped: nothing changed"); }));
  f.stop.Fire();
  ASSERT_EQ(f.running.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  ASSERT_EQ(f.Puts().size(), 2u);
  EXPECT_EQ(f.Ready().size(), 2u);
  auto dec = f.Decoded();
  ASSERT_NE(dec.Current("a1"), nullptr);
  EXPECT_EQ(compare(*dec.Current("a1"), px).max, 0);
}

TEST(RelayUpload, TheBankRefillsExpiresAndIsDroppedWhenTheStoreRefuses) {
  RelayFixture f;
  auto px = artboardPixels(600, 400, false);
  f.state.UpdateImage("figma", PNGImage("a1", px));
  f.Start(2);
  f.Grant("ok", 1, 6);
  ASSERT_TRUE(f.WaitReady(1));
  EXPECT_EQ(f.Got("relay_grant_request").size(), 2u);  // 5 left: not below the mark
  paintSquare(px, 10, 10, 10, 1);
  f.client->RelayImage(PNGImage("a1", px));
  ASSERT_TRUE(f.ReadyAfterPacing(2));
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Got("relay_grant_request").size() == 3; }));  // 4 left

  // The four left expire unused 240 s after they came: they are discarded, the image waits for
  // new grants and then goes out as a keyframe.
  f.clock.store(f.clock.load() + std::chrono::seconds(241));
  paintSquare(px, 200, 10, 10, 2);
  f.client->RelayImage(PNGImage("a1", px));  // 241 s after the last upload: no pacing wait
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Got("relay_grant_request").size() == 4; }));
  EXPECT_TRUE(f.Logged("relay grants expired unused; discarded"));
  EXPECT_EQ(f.Records("relay grants expired unused; discarded").at(0).value("count", 0), 4);
  EXPECT_EQ(f.Puts().size(), 2u);

  // The store refuses: the bank goes, 20 more are asked for, and the same image follows on them.
  // (Taking the first of three leaves two, below the mark: one request; the refusal: another.)
  f.Grant("403", 10, 3);
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Logged("relay grant refused by OSS; discarded the bank"); }));
  EXPECT_EQ(f.Records("relay grant refused by OSS; discarded the bank").at(0).value("dropped", 0), 2);
  auto failed = f.Records("relay frame upload failed").at(0);
  EXPECT_EQ(failed.value("seq", 0), 10);
  std::string err = failed.value("err", "");
  EXPECT_EQ(err.rfind("oss put status 403: <Error><Code>Refused</Code>", 0), 0u) << err;
  EXPECT_EQ(err.size(), std::string("oss put status 403: ").size() + kRelayErrorBodyBytes);
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Got("relay_grant_request").size() == 6; }));

  f.Grant("ok", 20, 20);
  // Failures are paced too.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.sleep.Pending(ms(2000)) > 0; }));
  ASSERT_TRUE(f.ReadyAfterPacing(3));
  EXPECT_EQ(f.Ready().at(2).value("kind", ""), "keyframe");
  EXPECT_EQ(f.Ready().at(2).value("seq", 0), 20);
  // No expired grant was ever used.
  for (auto& p : f.Puts()) {
    for (const char* k : {"/k3", "/k4", "/k5", "/k6", "/k11", "/k12"}) EXPECT_EQ(p.value("path", "").find(k), std::string::npos);
  }
  auto dec = f.Decoded();
  EXPECT_EQ(compare(*dec.Current("a1"), px).max, 0);
}

TEST(RelayUpload, AFailedUploadKeepsTheImageForTheNextGrant) {
  struct {
    const char* mode;
    const char* err;  // the start of the logged error
  } cases[] = {{"500", "oss put status 500: "}, {"stall", ""}};
  for (auto c : cases) {
    SCOPED_TRACE(c.mode);
    RelayFixture f;
    f.putLimit = ms(300);  // a store that never answers is given up on
    auto px = artboardPixels(600, 400, false);
    f.state.UpdateImage("figma", PNGImage("a1", px));
    f.Start(2);
    f.Grant(c.mode, 1, 1);
    ASSERT_TRUE(testutil::WaitUntil([&] { return f.Logged("relay frame upload failed"); }));
    EXPECT_EQ(f.Records("relay frame upload failed").at(0).value("err", "").rfind(c.err, 0), 0u);
    EXPECT_FALSE(f.Logged("relay grant refused by OSS; discarded the bank"));
    f.Grant("ok", 2, 5);
    ASSERT_TRUE(f.ReadyAfterPacing(1));
    EXPECT_EQ(f.Ready().at(0).value("kind", ""), "keyframe");
    EXPECT_EQ(f.Ready().at(0).value("seq", 0), 2);
  }
}

TEST(RelayUpload, GrantsThatCannotBeUsedSafelyAreRefused) {
  RelayFixture f;
  testutil::FakeVendor plain(false);
  f.state.UpdateImage("figma", PNGImage("a1", artboardPixels(600, 400, false)));
  f.Start(2);
  // In the clear, and with a lifetime past what the clock can hold.
  f.Grant("ok", 1, 3, 300, plain.BaseURL());
  f.Grant("ok", 4, 3, std::numeric_limits<std::int64_t>::max());
  // Grants for another session are not this one's.
  f.sim->SendMessage(f.figma, "relay_grant",
                     {{"relaySessionId", "other"},
                      {"grants", {{{"seq", 9}, {"key", "k9"}, {"putUrl", f.store.BaseURL() + "/oss/ok/k9"}}}}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Records("relay grants refused").size() == 2; }));
  f.Grant("ok", 7, 3);
  ASSERT_TRUE(f.WaitReady(1));
  EXPECT_EQ(f.Ready().at(0).value("seq", 0), 7);
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(RelayUpload, KeyframeRequestsAndTheEndOfTheSession) {
  RelayFixture f;
  std::atomic<int> changed{0};
  auto px = artboardPixels(600, 400, false);
  f.state.UpdateImage("figma", PNGImage("a1", px));
  f.relayChanged = [&] { ++changed; };
  f.StartClient("figma");
  f.figma = f.Registered("figma");
  f.sim->SendMessage(f.figma, "relay_start", {{"relaySessionId", "r1"}, {"peerId", "app-1"}, {"appScreenWidth", 375}});
  f.Grant("ok", 1, 20);
  ASSERT_TRUE(f.WaitReady(1));
  EXPECT_EQ(changed.load(), 1);

  // Nothing changed, yet the app asked: the same image again, as a keyframe.
  f.sim->SendMessage(f.figma, "relay_need_keyframe", nullptr);
  ASSERT_TRUE(f.ReadyAfterPacing(2));
  EXPECT_EQ(f.Ready().at(1).value("kind", ""), "keyframe");

  f.sim->SendMessage(f.figma, "relay_stop", {{"relaySessionId", "r1"}, {"reason", "app left"}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return changed.load() == 2; }));
  EXPECT_EQ(f.Records("relay stopped").at(0).value("reason", ""), "server: app left");
  EXPECT_TRUE(asio::co_spawn(f.rt.Exec().io, f.client->WaitRelayIdle(std::chrono::seconds(10)), asio::use_future).get());
  EXPECT_EQ(relaySession::Live(), 0u);
  EXPECT_FALSE(f.client->RelayWatcher());
  paintSquare(px, 0, 0, 30, 5);
  f.client->RelayImage(PNGImage("a1", px));

  // A session ends with its connection too.
  f.sim->SendMessage(f.figma, "relay_start", {{"relaySessionId", "r2"}, {"peerId", "app-1"}, {"appScreenWidth", 375}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return changed.load() == 3; }));
  f.sim->Drop(f.figma);
  ASSERT_TRUE(testutil::WaitUntil([&] { return changed.load() == 4; }));
  EXPECT_EQ(f.Records("relay stopped").at(1).value("reason", ""), "signaling connection closed");
  EXPECT_TRUE(asio::co_spawn(f.rt.Exec().io, f.client->WaitRelayIdle(std::chrono::seconds(10)), asio::use_future).get());
  EXPECT_EQ(relaySession::Live(), 0u);
  EXPECT_EQ(f.Puts().size(), 2u);
}

TEST(RelayManager, WatchersAreListedOnceAcrossClientsAndImagesReachTheirTool) {
  RelayFixture f;
  std::mutex mu;
  std::vector<std::vector<RelayDevice>> lists;
  f.relayDevices = [&](std::vector<RelayDevice> l) {
    std::lock_guard g(mu);
    lists.push_back(std::move(l));
  };
  f.StartManager();
  auto last = [&] {
    std::lock_guard g(mu);
    RelayDevice none;
    none.ID = "none";  // nothing heard yet
    return lists.empty() ? std::vector<RelayDevice>{none} : lists.back();
  };
  f.figma = f.Registered("figma");
  f.sim->SendMessage(f.figma, "peer_list", {{"apps", {{{"peerId", "app-1"}, {"deviceName", "Pixel 8"}, {"platform", "android"}}}}});
  f.sim->SendMessage(f.figma, "relay_start", {{"relaySessionId", "r1"}, {"peerId", "app-1"}, {"appScreenWidth", 412}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return last().size() == 1 && last()[0].ID == "app-1"; }));
  EXPECT_EQ(last()[0].Name, "Pixel 8");
  EXPECT_EQ(last()[0].Platform, "android");

  // The state's image of the tool goes to the tool's relay.
  f.Grant("ok", 1, 20);
  f.state.UpdateImage("figma", PNGImage("a1", artboardPixels(600, 400, false)));
  ASSERT_TRUE(f.WaitReady(1));
  EXPECT_EQ(f.Got("relay_frame_ready").at(0).client, f.figma);

  // An app the peer list does not name: the session id stands in, with a generic name.
  f.sim->SendMessage(f.figma, "relay_start", {{"relaySessionId", "r2"}, {"peerId", "app-7"}, {"appScreenWidth", 412}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return last().size() == 1 && last()[0].ID == "r2"; }));
  EXPECT_EQ(last()[0].Name, "手机");
  f.sim->SendMessage(f.figma, "relay_stop", {{"relaySessionId", "r2"}, {"reason", "done"}});
  ASSERT_TRUE(testutil::WaitUntil([&] { return last().empty(); }));
}

}  // namespace
}  // namespace ovelis::signaling
