// What plug-ins send reaching the helper (pixmaps, artboards, settings, device requests), and
// what the helper sends them.
#include "bus_fixture.h"

#include "sync/codec.h"

namespace ovelis::pluginbus {
namespace {

using namespace bustest;

// ---- content ----

TEST_F(BusTest, PixmapsReachTheStateAsImages) {
  Make();
  StartBus();
  auto p = Client("photoshop");
  // An odd 37x21 size makes the logged "37x21" size and the width and height checks specific to
  // this image.
  const int w = 37, h = 21;
  sync::DecodedImage src{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4))};
  for (int i = 0; i < w * h; ++i) {
    // Red is i*7 truncated to a byte, so it varies across pixels. Pixel 5, checked below, has red
    // 35 and blue 30.
    src.Pix[i * 4 + 0] = static_cast<std::uint8_t>(i * 7);
    src.Pix[i * 4 + 1] = 200;
    src.Pix[i * 4 + 2] = 30;
    src.Pix[i * 4 + 3] = 255;
  }
  auto png = sync::EncodePNG(src);
  auto jpg = sync::EncodeJPEG(src, 90);
  ASSERT_FALSE(png.err);
  ASSERT_FALSE(jpg.err);
  auto bgra = src.Pix;
  // Swapping bytes 0 and 2 of every pixel turns the RGBA buffer into the same picture in BGRA
  // order.
  for (int i = 0; i < w * h; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);
  auto translucent = src.Pix;
  // Only pixel 0 loses opacity (alpha 10). That is enough for the rgba8 case below to expect PNG
  // with HasAlpha instead of JPEG.
  translucent[3] = 10;

  // Encoded formats pass through byte for byte. Raw opaque pixels come out as JPEG, while raw
  // pixels with any translucency come out as PNG.
  struct Case {
    std::string format;
    std::vector<std::uint8_t> bytes;
    std::string wantFormat;
    bool passThrough;
    bool alpha;
  } cases[] = {
      {"png", png.value, "png", true, false},   {"jpeg", jpg.value, "jpeg", true, false},
      {"rgba8", src.Pix, "jpeg", false, false}, {"bgra8", bgra, "jpeg", false, false},
      {"rgba8", translucent, "png", false, true},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    std::string art = "art-" + std::to_string(n);
    ASSERT_FALSE(p->SendPixmap(art, c.format, w, h, c.bytes, static_cast<int>(n)));
    ++n;
    // n counts the pixmaps sent so far, so each pass waits until exactly one more image has
    // reached the recorder. The newest one is then the image just sent.
    ASSERT_TRUE(testutil::WaitUntil([&] { return recorder_.Images().size() == n; })) << c.format;
    auto [tool, img] = recorder_.Images().back();
    EXPECT_EQ(tool, "photoshop");
    EXPECT_EQ(img->ArtboardID, art);
    EXPECT_EQ(img->Format, c.wantFormat) << c.format;
    EXPECT_EQ(img->Width, w);
    EXPECT_EQ(img->Height, h);
    EXPECT_EQ(img->HasAlpha, c.alpha) << c.format;
    EXPECT_GT(img->CapturedAt.time_since_epoch().count(), 0);
    if (c.passThrough) { EXPECT_EQ(img->Bytes, c.bytes) << c.format; }
    // The pixels survive, channel order included (JPEG within its loss).
    auto dec = sync::DecodeBytes(img->Bytes, img->Format);
    ASSERT_FALSE(dec.err) << c.format;
    // The tolerance of 24 absorbs JPEG loss. Index 4*5 is pixel 5, compared on its red (35) and
    // blue (30) channels.
    EXPECT_NEAR(dec.value.Pix[4 * 5 + 0], src.Pix[4 * 5 + 0], 24) << c.format;
    EXPECT_NEAR(dec.value.Pix[4 * 5 + 2], src.Pix[4 * 5 + 2], 24) << c.format;
  }
  auto rec = Records("pixmap received from plugin");
  // One log record per pixmap, in sending order, so rec[0] describes the first case, the PNG.
  ASSERT_EQ(rec.size(), n);
  EXPECT_EQ(rec[0]["size"], "37x21");
  EXPECT_EQ(rec[0]["format"], "png");
}

TEST_F(BusTest, PixmapPairingEdgeCases) {
  Make();
  StartBus();
  auto p = Ready("sketch");
  sync::DecodedImage src{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 255)};
  auto png = sync::EncodePNG(src).value;
  // A binary frame without metadata is dropped.
  p->SendBinary(png);
  // Two metadata records: the second wins. The length is off by one and the size is wrong.
  p->Send("pixmap_meta", "", {{"artboardId", "first"}, {"format", "png"}, {"width", 8}, {"height", 8}});
  // This replaces the pending "first" record. It reports width 9 for an 8-pixel-wide image and a
  // byteLength one too large; both are logged, yet the image is still accepted under "second".
  p->Send("pixmap_meta", "", {{"artboardId", "second"}, {"format", "png"}, {"width", 9}, {"height", 8},
                              {"byteLength", png.size() + 1}});
  p->SendBinary(png);
  // The previous binary consumed the only pending metadata, so this frame is the second one
  // dropped.
  p->SendBinary(png);  // no metadata left
  p->Send("pixmap_meta", "", {{"format", "png"}});
  p->Send("pixmap_meta", "", "nonsense");
  // The tiff record is accepted as pending. The three bytes that follow then fail to encode, which
  // yields "encode pixmap failed" and no image.
  p->Send("pixmap_meta", "", {{"artboardId", "bad"}, {"format", "tiff"}, {"width", 1}, {"height", 1}});
  p->SendBinary({1, 2, 3});
  // The pong answers only after every earlier frame has been read, so it serves as a barrier. The
  // encode failure is still waited for rather than checked at once.
  p->Send("ping", "done", json::object());
  ASSERT_EQ(p->ReadType("pong")["id"], "done");
  ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("encode pixmap failed"); }));
  auto imgs = recorder_.Images();
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(imgs[0].second->ArtboardID, "second");
  EXPECT_EQ(Records("binary frame with no pending pixmap_meta").size(), 2u);
  auto mm = Records("pixmap byteLength mismatch");
  ASSERT_GE(mm.size(), 1u);
  EXPECT_EQ(mm[0]["expected"], png.size() + 1);
  EXPECT_EQ(mm[0]["actual"], png.size());
  auto corr = Records("pixmap size corrected");
  ASSERT_EQ(corr.size(), 1u);
  EXPECT_EQ(corr[0]["reported"], "9x8");
  EXPECT_EQ(corr[0]["actual"], "8x8");
  EXPECT_TRUE(Logged("pixmap_meta missing artboardId"));
  EXPECT_TRUE(Logged("pixmap_meta malformed"));
}

TEST_F(BusTest, ArtboardMessagesFeedTheState) {
  Make();
  StartBus();
  auto p = Ready("sketch");
  p->Send("artboard_list", "",
          {{"documentId", "doc1"},
           {"documentName", "Shop"},
           {"artboards", json::array({{{"id", "a1"}, {"name", "Home"}, {"width", 375}, {"height", 812}},
                                      {{"id", "a2"}, {"name", "Cart"}, {"width", 375}, {"height", 700}}})}});
  p->Send("current_artboard", "", {{"artboardId", "a2"}});
  // An id missing from the list is not rejected. It is appended as a third artboard with width 0
  // and becomes the active one.
  p->Send("current_artboard", "", {{"artboardId", "ghost"}});
  // Neither the empty id nor the non-object payload on the next line changes the selection: ghost
  // stays active. The numeric payload is what logs "current_artboard malformed".
  p->Send("current_artboard", "", {{"artboardId", ""}});
  p->Send("current_artboard", "", 17);
  p->SendRaw("{not json");
  p->Send("no_such_type", "", json::object());
  p->Send("ping", "sync", json::object());
  ASSERT_EQ(p->ReadType("pong")["id"], "sync");
  auto snap = state_.SnapshotForTool("sketch");
  ASSERT_EQ(snap.Artboards.size(), 3u);
  EXPECT_EQ(snap.Artboards[1].Name, "Cart");
  EXPECT_EQ(snap.Artboards[2].ID, "ghost");
  EXPECT_EQ(snap.Artboards[2].Width, 0);
  EXPECT_EQ(snap.ActiveArtboard, "ghost");
  auto upd = Records("artboard list updated");
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_EQ(upd[0]["count"], 2);
  EXPECT_EQ(upd[0]["document"], "Shop");
  // Each artboard is logged as name(widthxheight), in list order.
  EXPECT_EQ(upd[0]["artboards"], nlohmann::ordered_json::parse(R"J(["Home(375x812)","Cart(375x700)"])J"));
  EXPECT_TRUE(Logged("current_artboard malformed"));
  EXPECT_TRUE(Logged("malformed envelope"));
  EXPECT_TRUE(Logged("ignoring unhandled message"));
  // A second document resets the selection.
  p->Send("artboard_list", "", {{"documentId", "doc2"}, {"artboards", json::array({{{"id", "b1"}}})}});
  p->Send("ping", "sync2", json::object());
  ASSERT_EQ(p->ReadType("pong")["id"], "sync2");
  EXPECT_TRUE(Logged("document switched — resetting artboard selection"));
  EXPECT_EQ(state_.SnapshotForTool("sketch").ActiveArtboard, "b1");
}

TEST_F(BusTest, SetSettingsUpdatesAndTellsEverySession) {
  Make();
  StartBus();
  auto a = Ready("sketch");
  auto b = Ready("figma");
  struct Case {
    json payload;
    int wantScale;
  } cases[] = {
      {{{"exportScale", "3"}}, 3}, {{{"exportScale", 2.5}}, 3}, {{{"exportScale", 0}}, 0},
      {{{"exportScale", 5}}, 0},   {{{"exportScale", -1}}, 0},  {{{"exportScale", "x"}}, 0},
      {{{"exportScale", 4}}, 4},
  };
  for (const auto& c : cases) {
    a->Send("set_settings", "", c.payload);
    auto got = a->ReadType("settings_changed");
    ASSERT_FALSE(got.is_null()) << c.payload.dump();
    EXPECT_EQ(got["payload"]["exportScale"], c.wantScale) << c.payload.dump();
    EXPECT_EQ(b->ReadType("settings_changed")["payload"]["exportScale"], c.wantScale);
    EXPECT_EQ(settings_->Snapshot().ExportScale, c.wantScale);
  }
  auto before = settings_->Snapshot();
  // quality is not changed through this message, language is, and the unknown key is ignored. The
  // broadcast still goes out.
  a->Send("set_settings", "", {{"quality", 1}, {"language", "de"}, {"bogus", true}});
  EXPECT_EQ(a->ReadType("settings_changed")["payload"]["quality"], before.Quality);
  EXPECT_EQ(settings_->Snapshot().Language, "de");
  a->Send("set_settings", "", "nope");
  a->Send("ping", "s", json::object());
  // A non-object payload broadcasts nothing, so the very next frame is the pong.
  EXPECT_EQ(a->Read()["type"], "pong");  // nothing broadcast for the malformed one
  EXPECT_TRUE(Logged("set_settings malformed"));
}

TEST_F(BusTest, DeviceRequestsReachTheHooks) {
  Make();
  std::mutex mu;
  std::vector<std::string> ips;
  std::vector<bool> usb;
  std::vector<std::tuple<std::string, bool, std::string>> uploads;
  // Hooks are installed before StartBus. Each records its calls under mu, because they run on the
  // server's threads while the test reads the vectors at the end.
  server_->OnAddDeviceIP = [&](const std::string& ip) {
    std::lock_guard<std::mutex> l(mu);
    ips.push_back(ip);
    // Only this address makes the hook fail, and its message is passed through unchanged as the
    // "error" of the result.
    return ip == "10.0.0.9" ? base::Error::New("dial 10.0.0.9: connection refused") : base::Error{};
  };
  server_->OnUSBEnable = [&](bool on) {
    std::lock_guard<std::mutex> l(mu);
    usb.push_back(on);
  };
  server_->OnImageUploadResult = [&](const std::string& id, bool ok, const std::string& msg) {
    std::lock_guard<std::mutex> l(mu);
    uploads.emplace_back(id, ok, msg);
  };
  StartBus();
  auto p = Client("photoshop");
  struct Case {
    tools::json payload;
    std::string want;
  } cases[] = {
      {{{"ip", "192.168.1.5 "}}, R"({"error":"","ok":true})"},
      {{{"ip", "::ffff:192.168.1.6"}}, R"({"error":"","ok":true})"},
      {{{"ip", "::1"}}, R"({"error":"invalid ip","ok":false})"},
      {{{"ip", 12}}, R"({"error":"invalid ip","ok":false})"},
      {"text", R"({"error":"malformed payload","ok":false})"},
      {{{"ip", "10.0.0.9"}}, R"({"error":"dial 10.0.0.9: connection refused","ok":false})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    // Each request carries its own id, r0 to r5, so every result is matched to the case that
    // caused it.
    ASSERT_FALSE(p->Send("add_device_ip", c.payload, id));
    auto r = p->WaitFor("add_device_ip_result", 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], id);
    EXPECT_EQ((*r)["payload"].dump(), c.want) << c.payload.dump();
  }
  p->Send("set_usb_enabled", {{"enabled", true}});
  p->Send("set_usb_enabled", {{"enabled", false}});
  // The payload 3 is not an object: it logs "set_usb_enabled malformed" and reaches no hook,
  // leaving usb with two entries.
  p->Send("set_usb_enabled", 3);
  p->Send("image_upload_result", {{"uploadId", "u1"}, {"status", "ok"}, {"message", "imported"}});
  p->Send("image_upload_result", {{"uploadId", "u2"}, {"status", "error"}, {"message", "too big"}});
  // With no uploadId the result is logged as malformed and never reaches the hook.
  p->Send("image_upload_result", {{"status", "ok"}});
  ASSERT_FALSE(p->Send("ping", tools::json::object(), "z"));
  auto pong = p->WaitFor("pong", 20s);
  ASSERT_TRUE(pong);
  ASSERT_EQ((*pong)["id"], "z");
  // The pong for "z" has arrived, so every earlier message has been handled. The mutex is still
  // taken because the hooks wrote under it.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.5", "192.168.1.6", "10.0.0.9"}));
  EXPECT_EQ(usb, (std::vector<bool>{true, false}));
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0], std::make_tuple(std::string("u1"), true, std::string("imported")));
  EXPECT_EQ(uploads[1], std::make_tuple(std::string("u2"), false, std::string("too big")));
  EXPECT_TRUE(Logged("image_upload_result: malformed payload"));
  EXPECT_TRUE(Logged("set_usb_enabled malformed"));
  EXPECT_TRUE(Logged("add_device_ip failed"));
}

// A payload that is not an object, per message that reads one: the one warning logged ("msg: err")
// or the answer the plug-in gets, and nothing else.
struct malformedCase {
  // The message type to send with a one-element array as its payload.
  std::string type;
  // The exact "msg: err" text of the one warning or error expected; empty means none at all.
  std::string warning;
  // The type of the single answer expected; empty means the plug-in gets no answer.
  std::string replyType;
  json reply;
};

std::vector<malformedCase> malformedCases(const json& authReply, const json& logsReply) {
  const std::string notObject = ": payload is not a json object";
  // After the handshake, hello_ack and client_log with a bad payload are passed over silently. The
  // three request types answer instead of logging.
  return {
      {"hello_ack", "", "", nullptr},
      {"client_log", "", "", nullptr},
      {"pixmap_meta", "pixmap_meta malformed" + notObject, "", nullptr},
      {"artboard_list", "artboard_list malformed" + notObject, "", nullptr},
      {"current_artboard", "current_artboard malformed" + notObject, "", nullptr},
      {"image_upload_result", "image_upload_result: malformed payload" + notObject, "", nullptr},
      {"set_settings", "set_settings malformed" + notObject, "", nullptr},
      {"set_usb_enabled", "set_usb_enabled malformed" + notObject, "", nullptr},
      {"add_device_ip", "", "add_device_ip_result", {{"error", "malformed payload"}, {"ok", false}}},
      {"auth_login", "", "auth_result", authReply},
      {"upload_logs", "", "upload_logs_result", logsReply},
  };
}

class MalformedPayloadTest : public BusTest {
 protected:
  void Run(const std::vector<malformedCase>& cases) {
    // Without a build no heartbeat pings arrive, so every frame read here comes from the case
    // under test.
    auto p = Ready("sketch");  // no build: no heartbeat pings in between
    int n = 0;
    for (const auto& c : cases) {
      // Only log records written after this point are counted as warnings for this case.
      auto before = log_->Records().size();
      p->Send(c.type, "m", json::array({1}));
      std::string sync = "sync" + std::to_string(n++);
      p->Send("ping", sync, json::object());
      // An account answer comes from the blocking pool, maybe after the pong.
      std::vector<json> got;
      bool ponged = false;
      // Reads at most 8 frames. It stops once the pong for this case has arrived and, when a reply
      // is expected, at least one other frame has been collected.
      for (int i = 0; i < 8 && !(ponged && got.size() >= (c.replyType.empty() ? 0u : 1u)); ++i) {
        auto f = p->Read();
        if (f.is_null()) break;
        if (f["type"] == "pong" && f["id"] == sync) ponged = true;
        else got.push_back(f);
      }
      EXPECT_TRUE(ponged) << c.type;
      if (c.replyType.empty()) {
        EXPECT_TRUE(got.empty()) << c.type << ": " << (got.empty() ? "" : got[0].dump());
      } else {
        ASSERT_EQ(got.size(), 1u) << c.type;
        EXPECT_EQ(got[0]["type"], c.replyType);
        EXPECT_EQ(got[0]["id"], "m") << c.type;
        EXPECT_EQ(got[0]["payload"], c.reply) << c.type;
      }
      std::vector<std::string> warnings;
      auto recs = log_->Records();
      for (auto i = before; i < recs.size(); ++i) {
        if (recs[i].value("level", "") != "WARN" && recs[i].value("level", "") != "ERROR") continue;
        // Each WARN or ERROR record is flattened to "msg: err" so it can be compared with the
        // expected warning text.
        warnings.push_back(recs[i].value("msg", "") + ": " + recs[i].value("err", ""));
      }
      EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
          << c.type;
    }
  }
};

// The account side as far as these answers need it: sign-ins fail, logs go to "logs/<meta>".
struct refusingAccount final : AuthController, AccountController {
  base::Error Login(const base::Stop&, const std::string&, const std::string&) override {
    return base::Error::New("invalid email or password");
  }
  base::Result<SignOutNotice> Logout() override { return SignOutNotice(); }
  base::Result<UpdateInfo> CheckUpdate(const base::Stop&) override { return base::Error::New("offline"); }
  // The url in the reply is "logs/" plus the meta it receives. An empty meta therefore yields
  // exactly "logs/".
  base::Result<std::string> UploadLogs(const base::Stop&, const std::string& meta) override { return "logs/" + meta; }
};

TEST_F(MalformedPayloadTest, WithoutAnAccountSide) {
  Make();
  StartBus();
  Run(malformedCases({{"error", "login is not available"}, {"ok", false}},
                     {{"error", "log upload unavailable"}, {"ok", false}}));
}

// A sign-in without its members asks for them; a log upload goes ahead without a note.
TEST_F(MalformedPayloadTest, WithAnAccountSide) {
  Make();
  auto acct = std::make_shared<refusingAccount>();
  server_->authCtl = acct;
  server_->acctCtl = acct;
  StartBus();
  // The sign-in is refused before Login is ever called, because the array payload has no email or
  // password. The log upload goes ahead with an empty meta.
  Run(malformedCases({{"error", "enter your email and password"}, {"ok", false}}, {{"ok", true}, {"url", "logs/"}}));
}

TEST_F(BusTest, BroadcastsAndRequestsReachEverySession) {
  Make();
  StartBus();
  // With no session yet, the request is only logged and nothing is queued for later sessions.
  server_->RequestCapture("a1");
  EXPECT_TRUE(Logged("request_capture: no plugin sessions to ask"));
  auto a = Ready("sketch");
  auto b = Ready("xd");
  server_->UpdateDevices({});
  server_->SetQRPayload("qr-1");
  // Sending the same QR payload a second time produces no frame, which is why each plug-in reads
  // six frames and not seven.
  server_->SetQRPayload("qr-1");
  // Fields that are empty, and the pixelRatio of 0, are left out of the device's JSON.
  server_->UpdateDevices({Device{"d9", "Tab", "android", "lan", "1600x2560", "", 0}});
  // An empty artboard id sends the reason alone. The empty SelectArtboard below sends nothing, so
  // got[5] is the selection of a3.
  server_->RequestCapture("");
  server_->RequestCapture("a7");
  server_->SelectArtboard("");
  server_->SelectArtboard("a3");
  for (auto* p : {a.get(), b.get()}) {
    std::vector<std::string> got;
    // ReadRaw keeps the server's key order, so the substring checks cover field order as well as
    // values.
    for (int i = 0; i < 6; ++i) got.push_back(p->ReadRaw());
    EXPECT_THAT(got[0], HasSubstr(R"("type":"status")"));
    EXPECT_THAT(got[0], HasSubstr(R"("payload":{})"));
    EXPECT_THAT(got[1], HasSubstr(R"("payload":{"qrPayload":"qr-1"})"));
    EXPECT_THAT(got[2], HasSubstr(R"("payload":{"devices":[{"id":"d9","name":"Tab","platform":"android","transport":"lan","resolution":"1600x2560"}]})"));
    EXPECT_THAT(got[3], HasSubstr(R"("payload":{"reason":"device_request"})"));
    EXPECT_THAT(got[4], HasSubstr(R"("payload":{"artboardId":"a7","reason":"device_request"})"));
    EXPECT_THAT(got[5], HasSubstr(R"("type":"select_artboard")"));
    EXPECT_THAT(got[5], HasSubstr(R"("payload":{"artboardId":"a3"})"));
  }
  // A later plug-in finds the empty-list rule and the stored values in "ready".
  server_->UpdateDevices({});
  Plugin c(Port());
  ASSERT_EQ(c.Connect(Query("figma")).status, 101);
  auto ready = c.Handshake();
  // After an empty device update, "ready" carries an empty array. The status broadcast above
  // carried an empty payload instead.
  EXPECT_EQ(ready["payload"]["devices"], json::array());
  EXPECT_EQ(ready["payload"]["qrPayload"], "qr-1");
}


TEST_F(BusTest, OpenImageGivesDataOnlyToSandboxedTools) {
  Make();
  StartBus();
  // With no plug-in sessions at all, OpenImage returns false.
  EXPECT_FALSE(server_->OpenImage("photoshop", "u0", "a.png", "image/png", "/p", "QQ=="));
  auto ps = Ready("photoshop");
  EXPECT_TRUE(server_->OpenImage("photoshop", "u1", "a.png", "image/png", "/p/a.png", "QQ=="));
  auto open = ps->ReadType("open_image");
  // The photoshop session gets no "data" key. A figma session does get it, in the supersede test.
  EXPECT_EQ(open["payload"].dump(), R"({"fileName":"a.png","mimeType":"image/png","path":"/p/a.png","uploadId":"u1"})");
  // No session of the asked tool: any session gets it.
  EXPECT_TRUE(server_->OpenImage("xd", "u2", "b.jpg", "image/jpeg", "/p/b.jpg", "QQ=="));
  EXPECT_EQ(ps->ReadType("open_image")["payload"]["uploadId"], "u2");
}


}  // namespace
}  // namespace ovelis::pluginbus
