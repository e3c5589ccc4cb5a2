// The plug-in protocol in one place: every message a plug-in may send, the handlers a session
// must provide for them, and every message the bus sends.
// To add a message from plug-ins: an enumerator (before count_), its row in the same place, a
// payload struct and decoder (protocol.h) when it carries one, a handler and a case in
// DispatchPluginMessage and in the session's OnMalformed; the compiler names each place that is
// still missing. A message to plug-ins gets a builder below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "base/asio.h"
#include "base/message_table.h"
#include "pluginbus/account.h"
#include "pluginbus/protocol.h"
#include "settings/store.h"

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
  count_,  // not a message: how many there are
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
static_assert(base::RowsFollowEnum<pluginMessage>(kPluginMessages),
              "kPluginMessages needs one row per pluginMessage, in the enum's order");

// The row of a type; nothing for a type plug-ins do not send (matched exactly, case included).
inline const pluginMessageInfo* FindPluginMessage(std::string_view type) {
  return base::FindRow(kPluginMessages, type);
}

// What a session does with each message from its plug-in, its payload decoded. The handlers that
// touch the design state or the settings file return once that work is done, so later messages
// keep their order. Those that answer take the request's id.
class pluginHandlers {
 public:
  virtual ~pluginHandlers() = default;
  virtual void OnPing(const std::string& id) = 0;
  virtual void OnHelloAck(const HelloAck& ack) = 0;  // a second one, after the handshake
  virtual void OnClientLog(const ClientLog& log) = 0;  // msg never empty
  virtual void OnPixmapMeta(PixmapMeta meta) = 0;
  virtual asio::awaitable<void> OnArtboardList(const ArtboardList& list) = 0;
  virtual asio::awaitable<void> OnCurrentArtboard(const CurrentArtboard& current) = 0;  // id never empty
  virtual void OnImageUploadResult(const ImageUploadResult& result) = 0;
  virtual asio::awaitable<void> OnSetSettings(const SetSettings& change) = 0;
  virtual void OnSetUSBEnabled(const SetUSBEnabled& usb) = 0;
  virtual void OnAddDeviceIP(const std::string& id, const AddDeviceIP& req) = 0;
  virtual void OnBeginLogin() = 0;
  virtual void OnAuthLogin(const std::string& id, const AuthLogin& req) = 0;
  virtual void OnLogout() = 0;
  virtual void OnCheckUpdate(const std::string& id) = 0;
  virtual void OnUploadLogs(const std::string& id, const UploadLogs& req) = 0;
  // A payload its decoder refused (`err` says why); no other handler sees the message.
  virtual void OnMalformed(pluginMessage m, const Envelope& env, const base::Error& err) = 0;
};

// Decodes the payload of `id` and calls its handler, or OnMalformed when the payload is not one
// the message can carry. Pongs and cursor moves only count as activity; a client_log without a
// text and a current_artboard without an id are ignored.
asio::awaitable<void> DispatchPluginMessage(pluginHandlers& h, pluginMessage id, const Envelope& env);

// A message to a plug-in, short of the "ts" its session stamps on when writing it.
struct Outgoing {
  std::string_view type;
  std::string id;  // the request it answers; empty otherwise
  nlohmann::ordered_json payload;
};

// Pieces of several messages.
// The account as plug-ins see it ("auth" of "ready", "auth_changed"); the user only when given.
nlohmann::ordered_json AuthPayload(bool loggedIn, const std::optional<auth::User>& user);
// The answer to a request: {"error":<error>,"ok":<ok>}.
nlohmann::ordered_json OutcomePayload(bool ok, const std::string& error);

// Messages to plug-ins; each payload keeps the key order its builder writes.
// "hello": who the helper is and which protocol versions it speaks.
Outgoing HelloMessage(const std::string& helperVersion, const std::string& helperBuild, const std::string& sessionID);
// "ready" ends the handshake with what the plug-in would otherwise wait for: the account, the
// settings, the devices and the QR payload (left out when empty).
Outgoing ReadyMessage(bool loggedIn, const std::optional<auth::User>& user, const settings::Settings& settings,
                      const std::vector<Device>& devices, const std::string& qrPayload);
Outgoing PingMessage();
Outgoing PongMessage(const std::string& id);
Outgoing SupersededMessage();
Outgoing SettingsChangedMessage(const settings::Settings& settings);
// "status" with one change: the devices (none: an empty payload), or the QR payload.
Outgoing DevicesStatusMessage(const std::vector<Device>& devices);
Outgoing QRStatusMessage(const std::string& qrPayload);
// A device wants a fresh picture; of any artboard when `artboardID` is empty.
Outgoing RequestCaptureMessage(const std::string& artboardID);
Outgoing SelectArtboardMessage(const std::string& artboardID);
// A device's upload; the image inline only when `data` is given (plug-ins that cannot read files).
Outgoing OpenImageMessage(const std::string& uploadID, const std::string& fileName, const std::string& mimeType,
                          const std::string& path, std::optional<std::string_view> data);
Outgoing AuthChangedMessage(const std::optional<auth::User>& user);  // signed in when there is a user
// Answers to requests, by the request's id.
Outgoing AddDeviceIPResultMessage(const std::string& id, bool ok, const std::string& error);
Outgoing AuthResultMessage(const std::string& id, const std::string& error);  // ok when error is empty
Outgoing UpdateResultMessage(const std::string& id, const base::Result<UpdateInfo>& update);
Outgoing UploadLogsResultMessage(const std::string& id, const base::Result<std::string>& url);

}  // namespace ovelis::pluginbus
