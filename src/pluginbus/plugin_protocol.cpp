/*
 * Maps each incoming plug-in envelope, by its message id, to one handler call on pluginHandlers,
 * and builds the Outgoing messages (type, request id, JSON payload) that the helper sends back.
 * Messages that carry a payload pass through decoded, so a bad payload reaches OnMalformed instead
 * of its handler; ping, begin_login, logout and check_update skip decoding. The artboard-list,
 * current-artboard and settings handlers are awaited, so dispatch of those messages finishes only
 * when their handlers do. Payloads use ordered_json, so keys appear on the wire in the order they
 * are set here.
 */
#include "pluginbus/plugin_protocol.h"

namespace ovelis::pluginbus {

namespace {

// The one place a payload is refused: the message then reaches OnMalformed and no other handler.
template <class T>
std::optional<T> decoded(pluginHandlers& h, pluginMessage id, const Envelope& env,
                         base::Result<T> (*decode)(const nlohmann::json&)) {
  auto r = decode(env.payload);
  if (r.err) {
    h.OnMalformed(id, env, r.err);
    return std::nullopt;
  }
  // The decoded value is moved out of the result, not copied.
  return std::move(r.value);
}

// The payload is an empty object rather than null, so receivers can always read it as an object.
Outgoing empty(std::string_view type, std::string id = {}) {
  return {type, std::move(id), nlohmann::ordered_json::object()};
}

// Every field is written, even when no update is available.
nlohmann::ordered_json updateJSON(const UpdateInfo& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["available"] = u.available;
  j["version"] = u.version;
  j["url"] = u.url;
  j["descriptionZh"] = u.descriptionZh;
  j["descriptionEn"] = u.descriptionEn;
  return j;
}

}  // namespace

// There is no default case, so an id outside the listed cases falls through the switch and the
// coroutine simply ends.
asio::awaitable<void> DispatchPluginMessage(pluginHandlers& h, pluginMessage id, const Envelope& env) {
  switch (id) {
    // The reply carries the ping's own id.
    case pluginMessage::ping:
      h.OnPing(env.id);
      co_return;
    // These are ignored without decoding, so their payloads are never checked.
    case pluginMessage::pong:
    case pluginMessage::cursor:
    case pluginMessage::count_:
      co_return;
    case pluginMessage::helloAck:
      if (auto p = decoded(h, id, env, DecodeHelloAck)) h.OnHelloAck(*p);
      co_return;
    case pluginMessage::clientLog:
      // A log entry with an empty msg is dropped after decoding, without reaching OnMalformed.
      if (auto p = decoded(h, id, env, DecodeClientLog); p && !p->msg.empty()) h.OnClientLog(*p);
      co_return;
    case pluginMessage::pixmapMeta:
      if (auto p = decoded(h, id, env, DecodePixmapMeta)) h.OnPixmapMeta(std::move(*p));
      co_return;
    case pluginMessage::artboardList:
      if (auto p = decoded(h, id, env, DecodeArtboardList)) co_await h.OnArtboardList(*p);
      co_return;
    case pluginMessage::currentArtboard:
      // An empty artboardId is dropped in the same way.
      if (auto p = decoded(h, id, env, DecodeCurrentArtboard); p && !p->artboardId.empty())
        co_await h.OnCurrentArtboard(*p);
      co_return;
    case pluginMessage::imageUploadResult:
      if (auto p = decoded(h, id, env, DecodeImageUploadResult)) h.OnImageUploadResult(*p);
      co_return;
    case pluginMessage::setSettings:
      if (auto p = decoded(h, id, env, DecodeSetSettings)) co_await h.OnSetSettings(*p);
      co_return;
    case pluginMessage::setUSBEnabled:
      if (auto p = decoded(h, id, env, DecodeSetUSBEnabled)) h.OnSetUSBEnabled(*p);
      co_return;
    case pluginMessage::addDeviceIP:
      // The envelope id goes along so that the result message can answer this request.
      if (auto p = decoded(h, id, env, DecodeAddDeviceIP)) h.OnAddDeviceIP(env.id, *p);
      co_return;
    // Any payload on this message is ignored.
    case pluginMessage::beginLogin:
      h.OnBeginLogin();
      co_return;
    case pluginMessage::authLogin:
      if (auto p = decoded(h, id, env, DecodeAuthLogin)) h.OnAuthLogin(env.id, *p);
      co_return;
    case pluginMessage::logout:
      h.OnLogout();
      co_return;
    case pluginMessage::checkUpdate:
      h.OnCheckUpdate(env.id);
      co_return;
    case pluginMessage::uploadLogs:
      if (auto p = decoded(h, id, env, DecodeUploadLogs)) h.OnUploadLogs(env.id, *p);
      co_return;
  }
}

// The user key is left out when there is no user; loggedIn is passed separately from the user.
nlohmann::ordered_json AuthPayload(bool loggedIn, const std::optional<auth::User>& user) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["isLoggedIn"] = loggedIn;
  if (user) p["user"] = auth::ToJSON(*user);
  return p;
}

// error is always present, is empty on success, and comes before ok.
nlohmann::ordered_json OutcomePayload(bool ok, const std::string& error) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["error"] = error;
  r["ok"] = ok;
  return r;
}

// helperBuild is omitted when empty, and the supported list holds only kProtocolVersion.
Outgoing HelloMessage(const std::string& helperVersion, const std::string& helperBuild, const std::string& sessionID) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["helperVersion"] = helperVersion;
  if (!helperBuild.empty()) p["helperBuild"] = helperBuild;
  p["supportedProtocolVersions"] = nlohmann::ordered_json::array({kProtocolVersion});
  p["sessionId"] = sessionID;
  return {"hello", "", std::move(p)};
}

Outgoing ReadyMessage(bool loggedIn, const std::optional<auth::User>& user, const settings::Settings& settings,
                      const std::vector<Device>& devices, const std::string& qrPayload) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["auth"] = AuthPayload(loggedIn, user);
  p["settings"] = settings::ToJSON(settings);
  p["devices"] = DevicesToJSON(devices);
  // Always "idle" in the ready message; qrPayload appears only when it is set.
  p["discoveryState"] = "idle";
  if (!qrPayload.empty()) p["qrPayload"] = qrPayload;
  return {"ready", "", std::move(p)};
}

Outgoing PingMessage() { return empty("ping"); }

Outgoing PongMessage(const std::string& id) { return empty("pong", id); }

Outgoing SupersededMessage() { return empty("superseded"); }

Outgoing SettingsChangedMessage(const settings::Settings& settings) {
  return {"settings_changed", "", settings::ToJSON(settings)};
}

// Shares the status type with QRStatusMessage. Each writes only its own key, so with no devices
// the payload is an empty object.
Outgoing DevicesStatusMessage(const std::vector<Device>& devices) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  if (!devices.empty()) p["devices"] = DevicesToJSON(devices);
  return {"status", "", std::move(p)};
}

Outgoing QRStatusMessage(const std::string& qrPayload) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  if (!qrPayload.empty()) p["qrPayload"] = qrPayload;
  return {"status", "", std::move(p)};
}

Outgoing RequestCaptureMessage(const std::string& artboardID) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  if (!artboardID.empty()) p["artboardId"] = artboardID;
  p["reason"] = "device_request";
  return {"request_capture", "", std::move(p)};
}

Outgoing SelectArtboardMessage(const std::string& artboardID) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["artboardId"] = artboardID;
  return {"select_artboard", "", std::move(p)};
}

// data is written only when it is given, and it comes ahead of the other keys.
Outgoing OpenImageMessage(const std::string& uploadID, const std::string& fileName, const std::string& mimeType,
                          const std::string& path, std::optional<std::string_view> data) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  if (data) p["data"] = *data;
  p["fileName"] = fileName;
  p["mimeType"] = mimeType;
  p["path"] = path;
  p["uploadId"] = uploadID;
  return {"open_image", "", std::move(p)};
}

// Signed-in state is inferred from whether a user is present.
Outgoing AuthChangedMessage(const std::optional<auth::User>& user) {
  return {"auth_changed", "", AuthPayload(user.has_value(), user)};
}

Outgoing AddDeviceIPResultMessage(const std::string& id, bool ok, const std::string& error) {
  return {"add_device_ip_result", id, OutcomePayload(ok, error)};
}

// ok is derived from the error: an empty string means success.
Outgoing AuthResultMessage(const std::string& id, const std::string& error) {
  return {"auth_result", id, OutcomePayload(error.empty(), error)};
}

// On error the payload is ok false with the error text and no update key; on success it is ok true
// with update and no error key.
Outgoing UpdateResultMessage(const std::string& id, const base::Result<UpdateInfo>& update) {
  if (update.err) return {"update_result", id, OutcomePayload(false, update.err.Text())};
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["ok"] = true;
  p["update"] = updateJSON(update.value);
  return {"update_result", id, std::move(p)};
}

// Same shape as update_result, with url in place of update.
Outgoing UploadLogsResultMessage(const std::string& id, const base::Result<std::string>& url) {
  if (url.err) return {"upload_logs_result", id, OutcomePayload(false, url.err.Text())};
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["ok"] = true;
  p["url"] = url.value;
  return {"upload_logs_result", id, std::move(p)};
}

}  // namespace ovelis::pluginbus
