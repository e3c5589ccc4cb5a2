#include "pluginbus/plugin_protocol.h"

namespace ovelis::pluginbus {

const pluginMessageInfo* FindPluginMessage(std::string_view type) {
  for (const auto& m : kPluginMessages) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

asio::awaitable<void> DispatchPluginMessage(pluginHandlers& h, pluginMessage id, const Envelope& env) {
  switch (id) {
    case pluginMessage::ping:
      h.OnPing(env.id);
      co_return;
    case pluginMessage::pong:
    case pluginMessage::cursor:
      co_return;
    case pluginMessage::helloAck:
      if (auto ack = DecodeHelloAck(env.payload); !ack.err) h.OnHelloAck(ack.value);
      co_return;
    case pluginMessage::clientLog:
      h.OnClientLog(env);
      co_return;
    case pluginMessage::pixmapMeta:
      h.OnPixmapMeta(env);
      co_return;
    case pluginMessage::artboardList:
      co_await h.OnArtboardList(env);
      co_return;
    case pluginMessage::currentArtboard:
      co_await h.OnCurrentArtboard(env);
      co_return;
    case pluginMessage::imageUploadResult:
      h.OnImageUploadResult(env);
      co_return;
    case pluginMessage::setSettings:
      co_await h.OnSetSettings(env);
      co_return;
    case pluginMessage::setUSBEnabled:
      h.OnSetUSBEnabled(env);
      co_return;
    case pluginMessage::addDeviceIP:
      h.OnAddDeviceIP(env);
      co_return;
    case pluginMessage::beginLogin:
      h.OnBeginLogin();
      co_return;
    case pluginMessage::authLogin:
      h.OnAuthLogin(env);
      co_return;
    case pluginMessage::logout:
      h.OnLogout();
      co_return;
    case pluginMessage::checkUpdate:
      h.OnCheckUpdate(env.id);
      co_return;
    case pluginMessage::uploadLogs:
      h.OnUploadLogs(env);
      co_return;
  }
}

nlohmann::ordered_json HelloPayload(const std::string& helperVersion, const std::string& helperBuild,
                                    const std::string& sessionID) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["helperVersion"] = helperVersion;
  if (!helperBuild.empty()) p["helperBuild"] = helperBuild;
  p["supportedProtocolVersions"] = nlohmann::ordered_json::array({kProtocolVersion});
  p["sessionId"] = sessionID;
  return p;
}

nlohmann::ordered_json AuthPayload(bool loggedIn, const std::optional<auth::User>& user) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["isLoggedIn"] = loggedIn;
  if (user) p["user"] = auth::ToJSON(*user);
  return p;
}

nlohmann::ordered_json OutcomePayload(bool ok, const std::string& error) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["error"] = error;
  r["ok"] = ok;
  return r;
}

}  // namespace ovelis::pluginbus
