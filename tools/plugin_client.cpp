/*
 * Implements the plug-in side of the bus protocol over a WebSocket client. Each text message is
 * parsed as a JSON envelope on the I/O thread: pings are answered at once, the first hello gets a
 * hello_ack, and the envelope then goes into a bounded inbox that waiting callers consume by type.
 * Connect dials and then blocks in WaitFor until a "ready" envelope arrives, so the handshake
 * replies are sent from the I/O thread while the caller only waits. The mutex and condition
 * variable shared by received, take and the close handler link the I/O thread to the waiting
 * threads.
 */
#include "tools/plugin_client.h"

#include "base/fs.h"
#include "lifecycle/files.h"
#include "lifecycle/paths.h"
#include "sync/artboard_json.h"
#include "platform/process.h"

namespace ovelis::tools {

namespace {

// Wall-clock milliseconds since the epoch, stamped into every envelope as "ts".
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string envelope(const std::string& type, const std::string& id, const json& payload) {
  json env;
  env["type"] = type;
  // An empty id leaves out the "id" key, so a ping without an id gets a pong without one.
  if (!id.empty()) env["id"] = id;
  env["ts"] = nowMillis();
  env["payload"] = payload;
  return env.dump();
}

}  // namespace

base::Result<BusAddress> FindBus(const std::string& dataDir) {
  BusAddress a;
  a.port = lifecycle::ReadPortFile(dataDir);
  // A port of 0 from the port file falls back to the default plug-in port.
  if (a.port == 0) a.port = lifecycle::kDefaultPluginPort;
  auto token = base::ReadFile(base::JoinPath(dataDir, lifecycle::kTokenFile));
  if (!token.Ok()) return base::Error::Wrap("read token", token.err);
  // Trailing whitespace is trimmed next, so a newline at the end of the token file does not become
  // part of the token.
  a.token = token.value;
  while (!a.token.empty() && std::isspace(static_cast<unsigned char>(a.token.back()))) a.token.pop_back();
  return a;
}

PluginClient::PluginClient() {
  ws_.OnMessage = [this](const WSClient::Message& m) { received(m); };
  ws_.OnClose = [this](const WSClient::CloseInfo& info) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // The close code is stored under the lock before the notify, so a thread woken from take
      // sees it; OnClosed runs outside the lock.
      closeCode_ = info.code;
    }
    cv_.notify_all();
    if (OnClosed) OnClosed();
  };
}

PluginClient::~PluginClient() = default;

void PluginClient::received(const WSClient::Message& m) {
  if (m.binary) return;
  // Parsing without exceptions turns invalid text into a discarded value, which is dropped along
  // with any non-object JSON.
  json env = json::parse(m.data, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return;
  std::string type = env.value("type", "");
  if (type == "ping") {
    ws_.Send(envelope("pong", env.value("id", ""), json::object()));
    return;
  }
  if (type == "hello") {
    bool answered;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Only the first hello is answered; a later hello is still queued but gets no second
      // hello_ack.
      answered = handshaked_;
    }
    if (!answered) {
      // The session id comes from payload.sessionId and stays empty when the payload is not an
      // object or lacks the key.
      if (env["payload"].is_object()) sessionID_ = env["payload"].value("sessionId", "");
      // The hello_ack reports this process's id and fixed host fields ("sim", "linux") next to the
      // configured tool and versions.
      json ack = {{"pluginVersion", cfg_.pluginVersion},
                  {"build", cfg_.build},
                  {"pid", static_cast<int>(platform::CurrentProcessId())},
                  {"startedAt", ""},
                  {"host", {{"tool", cfg_.tool}, {"toolVersion", "sim"}, {"os", "linux"}, {"osVersion", ""}}}};
      ws_.Send(envelope("hello_ack", "", ack));
      std::lock_guard<std::mutex> l(mu_);
      handshaked_ = true;
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Hello and ready are queued as well, which is how Connect's WaitFor("ready") finds the ready
    // envelope; the raw text is kept for WaitForText.
    inbox_.push_back(Received{env, m.data});
    // Dropping the oldest entry keeps the inbox at no more than 1024 envelopes.
    if (inbox_.size() > 1024) inbox_.pop_front();  // an unread inbox must not grow forever
  }
  cv_.notify_all();
  // Envelopes other than hello and ready go to OnEnvelope after they have been queued, so a waiter
  // and the callback both see them.
  if (type != "hello" && type != "ready" && OnEnvelope) OnEnvelope(env);
}

base::Error PluginClient::Connect(const PluginConfig& cfg, std::chrono::milliseconds timeout) {
  cfg_ = cfg;
  // The token is appended to the query only when one is set.
  std::string target = "/plugin?tool=" + cfg.tool + "&version=" + cfg.protocolVersion;
  if (!cfg.token.empty()) target += "&token=" + cfg.token;
  if (auto err = ws_.Connect(cfg.host, cfg.port, target, "ovelis-plugin.v1", timeout)) return err;
  // The same timeout applies again here, so Connect can take up to twice the timeout in all.
  auto ready = WaitFor("ready", timeout);
  if (!ready) return base::Error::New("no ready from the plug-in bus");
  ready_ = (*ready)["payload"];
  return {};
}

base::Error PluginClient::Send(const std::string& type, const json& payload, const std::string& id) {
  // Any failed write is reported as a closed connection.
  if (!ws_.Send(envelope(type, id, payload))) return base::Error::New("connection closed");
  return {};
}

base::Error PluginClient::SendArtboardList(const std::string& docID, const std::string& docName,
                                           const std::vector<sync::Artboard>& artboards) {
  json list = json::array();
  for (const auto& a : artboards) list.push_back(sync::ArtboardToJSON(a));
  return Send("artboard_list", {{"documentId", docID}, {"documentName", docName}, {"artboards", list}});
}

base::Error PluginClient::SendCurrentArtboard(const std::string& id) {
  return Send("current_artboard", {{"artboardId", id}});
}

base::Error PluginClient::SendPixmap(const std::string& artboardID, const std::string& format, int width, int height,
                                     const std::vector<std::uint8_t>& bytes, int seq) {
  json meta = {{"seq", seq},       {"artboardId", artboardID}, {"width", width},
               {"height", height}, {"scale", 1.0},             {"format", format},
               {"byteLength", static_cast<std::int64_t>(bytes.size())}};
  if (auto err = Send("pixmap_meta", meta)) return err;
  // The pixel bytes follow as one binary frame only after the meta envelope was sent; if the meta
  // fails, no bytes go out.
  if (!ws_.Send(std::string(bytes.begin(), bytes.end()), true)) return base::Error::New("connection closed");
  return {};
}

std::optional<PluginClient::Received> PluginClient::take(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<Received> found;
  // The predicate runs on entry and on every wake. It takes the earliest queued envelope of the
  // type and leaves the others in place, and on timeout found stays empty.
  cv_.wait_for(l, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->env.value("type", "") == type) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<json> PluginClient::WaitFor(const std::string& type, std::chrono::milliseconds timeout) {
  auto r = take(type, timeout);
  if (!r) return std::nullopt;
  return std::move(r->env);
}

std::optional<std::string> PluginClient::WaitForText(const std::string& type, std::chrono::milliseconds timeout) {
  auto r = take(type, timeout);
  if (!r) return std::nullopt;
  return std::move(r->text);
}

int PluginClient::CloseCode() const {
  std::lock_guard<std::mutex> l(mu_);
  return closeCode_;
}

}  // namespace ovelis::tools
