#include "pluginbus/plugin_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>
#include <vector>

namespace ovelis::pluginbus {
namespace {

// Records what reached each handler, as text.
struct recordingHandlers final : pluginHandlers {
  std::vector<std::string> got;
  void note(const std::string& what, const Envelope& env) {
    got.push_back(what + (env.id.empty() ? "" : " " + env.id) + (env.payload.is_null() ? "" : " " + env.payload.dump()));
  }
  void OnPing(const std::string& id) override { got.push_back("ping " + id); }
  void OnHelloAck(const HelloAck& a) override { got.push_back("hello_ack " + a.pluginVersion + " " + a.tool); }
  void OnClientLog(const Envelope& e) override { note("client_log", e); }
  void OnPixmapMeta(const Envelope& e) override { note("pixmap_meta", e); }
  asio::awaitable<void> OnArtboardList(const Envelope& e) override {
    note("artboard_list", e);
    co_return;
  }
  asio::awaitable<void> OnCurrentArtboard(const Envelope& e) override {
    note("current_artboard", e);
    co_return;
  }
  void OnImageUploadResult(const Envelope& e) override { note("image_upload_result", e); }
  asio::awaitable<void> OnSetSettings(const Envelope& e) override {
    note("set_settings", e);
    co_return;
  }
  void OnSetUSBEnabled(const Envelope& e) override { note("set_usb_enabled", e); }
  void OnAddDeviceIP(const Envelope& e) override { note("add_device_ip", e); }
  void OnBeginLogin() override { got.push_back("begin_login"); }
  void OnAuthLogin(const Envelope& e) override { note("auth_login", e); }
  void OnLogout() override { got.push_back("logout"); }
  void OnCheckUpdate(const std::string& id) override { got.push_back("check_update " + id); }
  void OnUploadLogs(const Envelope& e) override { note("upload_logs", e); }
};

// Parses, looks the type up and dispatches the way a session does; "unknown" for a type that is
// not a plug-in message.
std::vector<std::string> dispatch(const std::string& message) {
  recordingHandlers h;
  auto env = ParseEnvelope(message);
  EXPECT_FALSE(env.err) << message;
  const auto* m = FindPluginMessage(env.value.type);
  if (!m) return {"unknown"};
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, DispatchPluginMessage(h, m->id, env.value), [&](std::exception_ptr e) {
    EXPECT_FALSE(e) << message;
    done = true;
  });
  ioc.run();
  EXPECT_TRUE(done) << message;
  return h.got;
}

TEST(PluginProtocol, EveryTypeReachesItsHandler) {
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
      {R"({"type":"hello_ack","payload":[1]})", {}},
      {R"({"type":"client_log","payload":{"msg":"m"}})", {R"(client_log {"msg":"m"})"}},
      {R"({"type":"pixmap_meta","payload":{"seq":1}})", {R"(pixmap_meta {"seq":1})"}},
      {R"({"type":"artboard_list","payload":{}})", {"artboard_list {}"}},
      {R"({"type":"current_artboard","payload":7})", {"current_artboard 7"}},
      {R"({"type":"image_upload_result","payload":{"uploadId":"u"}})", {R"(image_upload_result {"uploadId":"u"})"}},
      {R"({"type":"set_settings","payload":{"language":"de"}})", {R"(set_settings {"language":"de"})"}},
      {R"({"type":"set_usb_enabled","payload":{"enabled":true}})", {R"(set_usb_enabled {"enabled":true})"}},
      {R"({"type":"add_device_ip","id":"r1","payload":{"ip":"10.0.0.1"}})", {R"(add_device_ip r1 {"ip":"10.0.0.1"})"}},
      {R"({"type":"begin_login","id":"b"})", {"begin_login"}},
      {R"({"type":"auth_login","id":"a","payload":{"email":"e"}})", {R"(auth_login a {"email":"e"})"}},
      {R"({"type":"logout"})", {"logout"}},
      {R"({"type":"check_update","id":"c1"})", {"check_update c1"}},
      {R"({"type":"upload_logs","id":"l1","payload":{"meta":"x"}})", {R"(upload_logs l1 {"meta":"x"})"}},
      // The bus's own messages, other spellings and no type at all are not plug-in messages.
      {R"({"type":"hello"})", {"unknown"}},
      {R"({"type":"ready"})", {"unknown"}},
      {R"({"type":"PING"})", {"unknown"}},
      {R"({"type":"ping "})", {"unknown"}},
      {R"({"type":7})", {"unknown"}},
      {R"({})", {"unknown"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.message), c.want) << c.message;
}

TEST(PluginProtocol, TableHasOneRowPerMessageAndOnlyPingAndLogsBeforeTheHandshake) {
  std::set<std::string_view> types;
  std::set<pluginMessage> ids;
  for (const auto& m : kPluginMessages) {
    EXPECT_TRUE(types.insert(m.type).second) << m.type;
    EXPECT_TRUE(ids.insert(m.id).second) << m.type;
    EXPECT_EQ(FindPluginMessage(m.type), &m) << m.type;
    EXPECT_EQ(m.beforeHandshake, m.type == "ping" || m.type == "client_log") << m.type;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(pluginMessage::uploadLogs) + 1);
}

TEST(PluginProtocol, SharedPayloadsKeepTheirKeysInOrder) {
  EXPECT_EQ(HelloPayload("4.0.25", "b1", "s1").dump(),
            R"({"helperVersion":"4.0.25","helperBuild":"b1","supportedProtocolVersions":["1.0"],"sessionId":"s1"})");
  EXPECT_EQ(HelloPayload("4.0.25", "", "s1").dump(),
            R"({"helperVersion":"4.0.25","supportedProtocolVersions":["1.0"],"sessionId":"s1"})");
  auth::User u;
  u.ID = "u1";
  u.Email = "a@b.c";
  EXPECT_EQ(AuthPayload(true, u).dump(), R"({"isLoggedIn":true,"user":{"id":"u1","email":"a@b.c"}})");
  EXPECT_EQ(AuthPayload(false, std::nullopt).dump(), R"({"isLoggedIn":false})");
  EXPECT_EQ(OutcomePayload(false, "invalid ip").dump(), R"({"error":"invalid ip","ok":false})");
  EXPECT_EQ(OutcomePayload(true, "").dump(), R"({"error":"","ok":true})");
}

}  // namespace
}  // namespace ovelis::pluginbus
