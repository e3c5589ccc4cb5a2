// The plug-in protocol in one place: every message a plug-in may send, the handlers a session
// must provide for them, and the messages the bus builds in more than one place.
// To add a message from plug-ins: a row in the table, an enumerator, a handler and a case in
// DispatchPluginMessage; the compiler names each place that is still missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "base/asio.h"
#include "pluginbus/protocol.h"

namespace ovelis::pluginbus {

enum class pluginMessage {
  ping,
  pong,
  cursor,
  helloAck,
  clientLog,
  pixmapMeta,
  artboardList,
  currentArtboard,
  imageUploadResult,
  setSettings,
  setUSBEnabled,
  addDeviceIP,
  beginLogin,
  authLogin,
  logout,
  checkUpdate,
  uploadLogs,
};

struct pluginMessageInfo {
  std::string_view type;
  pluginMessage id;
  // Answered while the session still waits for hello_ack; the others are only stray frames then.
  bool beforeHandshake;
};

inline constexpr pluginMessageInfo kPluginMessages[] = {
    {"ping", pluginMessage::ping, true},
    {"pong", pluginMessage::pong, false},
    {"cursor", pluginMessage::cursor, false},
    {"hello_ack", pluginMessage::helloAck, false},  // before the handshake it is the handshake
    {"client_log", pluginMessage::clientLog, true},
    {"pixmap_meta", pluginMessage::pixmapMeta, false},
    {"artboard_list", pluginMessage::artboardList, false},
    {"current_artboard", pluginMessage::currentArtboard, false},
    {"image_upload_result", pluginMessage::imageUploadResult, false},
    {"set_settings", pluginMessage::setSettings, false},
    {"set_usb_enabled", pluginMessage::setUSBEnabled, false},
    {"add_device_ip", pluginMessage::addDeviceIP, false},
    // Account requests: network calls on the blocking pool, a sign-out on the local lane
    // (account_requests.cpp).
    {"begin_login", pluginMessage::beginLogin, false},
    {"auth_login", pluginMessage::authLogin, false},
    {"logout", pluginMessage::logout, false},
    {"check_update", pluginMessage::checkUpdate, false},
    {"upload_logs", pluginMessage::uploadLogs, false},
};

// The row of a type; nothing for a type plug-ins do not send (matched exactly, case included).
const pluginMessageInfo* FindPluginMessage(std::string_view type);

// What a session does with each message from its plug-in. The handlers that touch the design
// state or the settings file return once that work is done, so later messages keep their order.
class pluginHandlers {
 public:
  virtual ~pluginHandlers() = default;
  virtual void OnPing(const std::string& id) = 0;
  virtual void OnHelloAck(const HelloAck& ack) = 0;  // a second one, after the handshake
  virtual void OnClientLog(const Envelope& env) = 0;
  virtual void OnPixmapMeta(const Envelope& env) = 0;
  virtual asio::awaitable<void> OnArtboardList(const Envelope& env) = 0;
  virtual asio::awaitable<void> OnCurrentArtboard(const Envelope& env) = 0;
  virtual void OnImageUploadResult(const Envelope& env) = 0;
  virtual asio::awaitable<void> OnSetSettings(const Envelope& env) = 0;
  virtual void OnSetUSBEnabled(const Envelope& env) = 0;
  virtual void OnAddDeviceIP(const Envelope& env) = 0;
  virtual void OnBeginLogin() = 0;
  virtual void OnAuthLogin(const Envelope& env) = 0;
  virtual void OnLogout() = 0;
  virtual void OnCheckUpdate(const std::string& id) = 0;
  virtual void OnUploadLogs(const Envelope& env) = 0;
};

// Calls the handler of `id`. Pongs and cursor moves only count as activity; a hello_ack whose
// payload is not an object is dropped.
asio::awaitable<void> DispatchPluginMessage(pluginHandlers& h, pluginMessage id, const Envelope& env);

// Payloads the bus sends from more than one place.
// "hello": who the helper is and which protocol versions it speaks.
nlohmann::ordered_json HelloPayload(const std::string& helperVersion, const std::string& helperBuild,
                                    const std::string& sessionID);
// The account as plug-ins see it ("auth" of "ready", "auth_changed"); the user only when given.
nlohmann::ordered_json AuthPayload(bool loggedIn, const std::optional<auth::User>& user);
// The answer to a request: {"error":<error>,"ok":<ok>}.
nlohmann::ordered_json OutcomePayload(bool ok, const std::string& error);

}  // namespace ovelis::pluginbus
