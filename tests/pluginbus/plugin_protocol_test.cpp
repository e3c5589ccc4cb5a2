/*
 * Checks the plug-in message layer end to end. Each case parses a JSON text with ParseEnvelope,
 * looks its type up with FindPluginMessage, and runs DispatchPluginMessage on a fresh io_context
 * against recordingHandlers, which turns every handler call into one line of text. Comparing those
 * lines pins which handler a type reaches, how missing or mistyped payload members decode, and
 * when OnMalformed is called instead. Further tests require unique types and ids in
 * kPluginMessages, allow only two messages before the handshake, and fix the key order of the
 * shared payload builders.
 */
#include "pluginbus/plugin_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <set>
#include <vector>

namespace ovelis::pluginbus {
namespace {

// Records what reached each handler, as text.
struct recordingHandlers final : pluginHandlers {
  // Handler calls in arrival order. An empty vector means that no handler ran, as for a pong, a
  // cursor or a silently dropped message.
  std::vector<std::string> got;
  void OnPing(const std::string& id) override { got.push_back("ping " + id); }
  // The tool comes from the nested "host" object of the payload. A missing payload gives empty
  // strings, hence "hello_ack  " with two spaces.
  void OnHelloAck(const HelloAck& a) override { got.push_back("hello_ack " + a.pluginVersion + " " + a.tool); }
  void OnClientLog(const ClientLog& l) override {
    got.push_back("client_log " + l.level + " " + l.msg + " " + l.source);
  }
  // The metadata arrives by value. The width is printed as a number, so a width sent as the string
  // "9" shows up as its decoded default, 0.
  void OnPixmapMeta(PixmapMeta m) override {
    got.push_back("pixmap_meta " + std::to_string(m.seq) + " " + m.artboardId + " " + std::to_string(m.width));
  }
  asio::awaitable<void> OnArtboardList(const ArtboardList& l) override {
    std::string ids;
    // Each artboard ID is prefixed with a space, so a list whose only non-object entry was skipped
    // still prints just the IDs that were decoded.
    for (const auto& a : l.artboards) ids += " " + a.ID;
    got.push_back("artboard_list " + l.documentId + " " + l.documentName + ids);
    co_return;
  }
  asio::awaitable<void> OnCurrentArtboard(const CurrentArtboard& c) override {
    got.push_back("current_artboard " + c.artboardId);
    co_return;
  }
  void OnImageUploadResult(const ImageUploadResult& r) override {
    got.push_back("image_upload_result " + r.uploadId + " " + r.status + " " + r.message);
  }
  asio::awaitable<void> OnSetSettings(const SetSettings& s) override {
    // "-" marks an optional left empty. For quality 1 (a number), language "de" and exportScale
    // "2" the line is "set_settings - de 2". An exportScale of 9 is out of range and also prints
    // "-".
    got.push_back("set_settings " + s.quality.value_or("-") + " " + s.language.value_or("-") + " " +
                  (s.exportScale ? std::to_string(*s.exportScale) : "-"));
    co_return;
  }
  // A non-boolean "enabled" reaches this handler as false, giving "usb off".
  void OnSetUSBEnabled(const SetUSBEnabled& u) override { got.push_back(u.enabled ? "usb on" : "usb off"); }
  void OnAddDeviceIP(const std::string& id, const AddDeviceIP& r) override {
    got.push_back("add_device_ip " + id + " " + r.ip);
  }
  void OnBeginLogin() override { got.push_back("begin_login"); }
  void OnAuthLogin(const std::string& id, const AuthLogin& r) override {
    got.push_back("auth_login " + id + " " + r.email + " " + r.password);
  }
  void OnLogout() override { got.push_back("logout"); }
  void OnCheckUpdate(const std::string& id) override { got.push_back("check_update " + id); }
  void OnUploadLogs(const std::string& id, const UploadLogs& r) override {
    got.push_back("upload_logs " + id + " " + r.meta);
  }
  void OnMalformed(pluginMessage m, const Envelope& env, const base::Error& err) override {
    // The id handed to OnMalformed must be the table row for the envelope's type, so a failure is
    // never reported under another message.
    EXPECT_EQ(FindPluginMessage(env.type)->id, m);
    // The error text follows the colon; it is "payload is not a json object" or a member-specific
    // text such as "missing uploadId".
    got.push_back("malformed " + env.type + " " + env.id + ": " + err.Text());
  }
};

// Parses, looks the type up and dispatches the way a session does; "unknown" for a type that is
// not a plug-in message.
std::vector<std::string> dispatch(const std::string& message) {
  recordingHandlers h;
  // Every input here is a JSON object, so parsing must succeed even where "type" is a number or
  // absent; those give an empty type.
  auto env = ParseEnvelope(message);
  EXPECT_FALSE(env.err) << message;
  const auto* m = FindPluginMessage(env.value.type);
  // This returns before any coroutine runs, so types outside the table produce exactly
  // {"unknown"}.
  if (!m) return {"unknown"};
  asio::io_context ioc;
  bool done = false;
  // DispatchPluginMessage is awaitable because some handlers are coroutines. Here every handler
  // finishes without suspending, so run() completes the dispatch, and the completion handler
  // checks that no exception escaped.
  asio::co_spawn(ioc, DispatchPluginMessage(h, m->id, env.value), [&](std::exception_ptr e) {
    EXPECT_FALSE(e) << message;
    done = true;
  });
  ioc.run();
  // This proves the dispatch coroutine ran to completion inside run() and did not stay suspended.
  EXPECT_TRUE(done) << message;
  return h.got;
}

TEST(PluginProtocol, EveryTypeReachesItsHandler) {
  // Pong and cursor are table entries that reach no handler. A client_log without msg and a
  // current_artboard with an empty artboardId are dropped. An artboard_list skips its non-object
  // entry 3. Missing payloads still call the handler with defaults.
  struct Case {
    std::string message;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"type":"ping","id":"p1"})", {"ping p1"}},
      {R"({"type":"ping"})", {"ping "}},
      {R"({"type":"pong","id":"p2"})", {}},
      {R"({"type":"cursor","payload":{"x":1}})", {}},
      {R"({"type":"hello_ack","payload":{"pluginVersion":"2","host":{"tool":"xd"}}})", {"hello_ack 2 xd"}},
      {R"({"type":"hello_ack"})", {"hello_ack  "}},
      {R"({"type":"client_log","payload":{"msg":"m","level":"warn","source":"ui"}})", {"client_log warn m ui"}},
      {R"({"type":"client_log","payload":{"level":"error"}})", {}},
      {R"({"type":"pixmap_meta","payload":{"seq":1,"artboardId":"a","width":"9"}})", {"pixmap_meta 1 a 0"}},
      {R"({"type":"artboard_list","payload":{"documentId":"d","documentName":"n","artboards":[{"id":"a1"},3]}})",
       {"artboard_list d n a1"}},
      {R"({"type":"artboard_list"})", {"artboard_list  "}},
      {R"({"type":"current_artboard","payload":{"artboardId":"a2"}})", {"current_artboard a2"}},
      {R"({"type":"current_artboard","payload":{"artboardId":""}})", {}},
      {R"({"type":"image_upload_result","payload":{"uploadId":"u","status":"ok","message":"m"}})",
       {"image_upload_result u ok m"}},
      {R"({"type":"set_settings","payload":{"language":"de","quality":1,"exportScale":"2"}})", {"set_settings - de 2"}},
      {R"({"type":"set_settings","payload":{"exportScale":9}})", {"set_settings - - -"}},
      {R"({"type":"set_usb_enabled","payload":{"enabled":true}})", {"usb on"}},
      {R"({"type":"set_usb_enabled","payload":{"enabled":"yes"}})", {"usb off"}},
      {R"({"type":"add_device_ip","id":"r1","payload":{"ip":"10.0.0.1"}})", {"add_device_ip r1 10.0.0.1"}},
      {R"({"type":"begin_login","id":"b"})", {"begin_login"}},
      {R"({"type":"auth_login","id":"a","payload":{"email":"e"}})", {"auth_login a e "}},
      {R"({"type":"logout"})", {"logout"}},
      {R"({"type":"check_update","id":"c1"})", {"check_update c1"}},
      {R"({"type":"upload_logs","id":"l1","payload":{"meta":"x"}})", {"upload_logs l1 x"}},
      // The bus's own messages, other spellings and no type at all are not plug-in messages.
      {R"({"type":"hello"})", {"unknown"}},
      {R"({"type":"ready"})", {"unknown"}},
      {R"({"type":"PING"})", {"unknown"}},
      {R"({"type":"ping "})", {"unknown"}},
      {R"({"type":7})", {"unknown"}},
      {R"({})", {"unknown"}},
  };
  // Each case gets its own recordingHandlers and io_context, so lines never carry over between
  // cases.
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.message), c.want) << c.message;
}

// A payload that is not an object reaches OnMalformed for every message that reads one, and no
// other handler; the messages that read none go on as usual.
TEST(PluginProtocol, MalformedPayloadsReachOnlyOnMalformed) {
  // These messages ignore their payload, so a payload of [1] still dispatches normally, with "i"
  // as the id where the handler takes one.
  const std::map<std::string_view, std::vector<std::string>> readsNone = {
      {"ping", {"ping i"}},           {"pong", {}},           {"cursor", {}},
      {"begin_login", {"begin_login"}}, {"logout", {"logout"}}, {"check_update", {"check_update i"}},
  };
  // The loop walks the whole table. A newly added message must either appear in readsNone or
  // report the malformed payload.
  for (const auto& m : kPluginMessages) {
    // The payload is an array, which is valid JSON but not an object.
    auto got = dispatch(R"({"type":")" + std::string(m.type) + R"(","id":"i","payload":[1]})");
    if (auto it = readsNone.find(m.type); it != readsNone.end()) {
      EXPECT_EQ(got, it->second) << m.type;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"malformed " + std::string(m.type) + " i: payload is not a json object"});
    }
  }
  // A string, number or boolean payload is rejected the same way. No id is sent, so the text has
  // an empty id before the colon.
  for (const char* text : {R"("text")", "7", "true"}) {
    EXPECT_EQ(dispatch(R"({"type":"set_settings","payload":)" + std::string(text) + "}"),
              std::vector<std::string>{"malformed set_settings : payload is not a json object"});
  }
  // An object payload that lacks a required member also goes to OnMalformed. A client_log without
  // msg, by contrast, is dropped silently.
  EXPECT_EQ(dispatch(R"({"type":"image_upload_result","payload":{"status":"ok"}})"),
            std::vector<std::string>{"malformed image_upload_result : missing uploadId"});
}

TEST(PluginProtocol, TableHasOneRowPerMessageAndOnlyPingAndLogsBeforeTheHandshake) {
  std::set<std::string_view> types;
  std::set<pluginMessage> ids;
  for (const auto& m : kPluginMessages) {
    // insert().second is false for a duplicate, so a repeated type or id fails here.
    EXPECT_TRUE(types.insert(m.type).second) << m.type;
    EXPECT_TRUE(ids.insert(m.id).second) << m.type;
    // The lookup must return the address of this very row, not an equal copy or a different row
    // with the same type.
    EXPECT_EQ(FindPluginMessage(m.type), &m) << m.type;
    // Only ping and client_log are flagged as allowed before the handshake; every other row must
    // have the flag unset.
    EXPECT_EQ(m.beforeHandshake, m.type == "ping" || m.type == "client_log") << m.type;
  }
  // Since the ids are distinct, the count equals the enumerator value of uploadLogs plus one only
  // when each value from zero through uploadLogs has a row.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(pluginMessage::uploadLogs) + 1);
}

TEST(PluginProtocol, SharedPayloadsKeepTheirKeysInOrder) {
  // An empty build drops the helperBuild key altogether rather than sending an empty string.
  EXPECT_EQ(HelloMessage("4.0.25", "b1", "s1").payload.dump(),
            R"({"helperVersion":"4.0.25","helperBuild":"b1","supportedProtocolVersions":["1.0"],"sessionId":"s1"})");
  EXPECT_EQ(HelloMessage("4.0.25", "", "s1").payload.dump(),
            R"({"helperVersion":"4.0.25","supportedProtocolVersions":["1.0"],"sessionId":"s1"})");
  auth::User u;
  u.ID = "u1";
  u.Email = "a@b.c";
  // AuthPayload with a user nests id and email under "user"; with nullopt only isLoggedIn is
  // written.
  EXPECT_EQ(AuthPayload(true, u).dump(), R"({"isLoggedIn":true,"user":{"id":"u1","email":"a@b.c"}})");
  EXPECT_EQ(AuthPayload(false, std::nullopt).dump(), R"({"isLoggedIn":false})");
  // OutcomePayload writes error before ok and keeps an empty error string rather than leaving the
  // key out.
  EXPECT_EQ(OutcomePayload(false, "invalid ip").dump(), R"({"error":"invalid ip","ok":false})");
  EXPECT_EQ(OutcomePayload(true, "").dump(), R"({"error":"","ok":true})");
}

}  // namespace
}  // namespace ovelis::pluginbus
