// A design-tool plug-in as the service sees one: it finds the plug-in bus through the port and
// token files, completes the handshake and speaks the envelope protocol. Used by the simulator,
// the end-to-end tests and the benchmarks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sync/image_data.h"
#include "tools/ws_client.h"

namespace ovelis::tools {

using json = nlohmann::ordered_json;

struct PluginConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string token;
  std::string tool = "photoshop";
  std::string pluginVersion = "sim-1.0";
  std::string build = "sim";  // a non-empty build asks the service for heartbeats
  std::string protocolVersion = "1.0";
};

// Where a locally running service publishes its plug-in port and token.
struct BusAddress {
  int port = 0;
  std::string token;
};
base::Result<BusAddress> FindBus(const std::string& dataDir);

class PluginClient {
 public:
  PluginClient();
  ~PluginClient();

  // Called on the client's I/O thread for every envelope after "ready" (pings are answered first).
  std::function<void(const json& envelope)> OnEnvelope;
  std::function<void()> OnClosed;

  // Connects and completes hello / hello_ack / ready.
  base::Error Connect(const PluginConfig& cfg, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  const json& Ready() const { return ready_; }
  const std::string& SessionID() const { return sessionID_; }

  base::Error Send(const std::string& type, const json& payload, const std::string& id = "");
  base::Error SendArtboardList(const std::string& docID, const std::string& docName,
                               const std::vector<sync::Artboard>& artboards);
  base::Error SendCurrentArtboard(const std::string& id);
  // "pixmap_meta" then the bytes as one binary frame.
  base::Error SendPixmap(const std::string& artboardID, const std::string& format, int width, int height,
                         const std::vector<std::uint8_t>& bytes, int seq = 0);
  bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(30)) { return ws_.Flush(timeout); }
  std::chrono::steady_clock::time_point LastWriteDone() const { return ws_.LastWriteDone(); }

  // Waits for the next received envelope of `type` (kept in arrival order, consumed when returned).
  std::optional<json> WaitFor(const std::string& type, std::chrono::milliseconds timeout);
  // The same, as the exact text the service sent (spacing, key order and escapes as on the wire).
  std::optional<std::string> WaitForText(const std::string& type, std::chrono::milliseconds timeout);
  // The close code the service sent, 0 while open or when it closed without one.
  int CloseCode() const;
  bool Open() const { return ws_.Open(); }
  void Close(int code = 1000) { ws_.Close(code); }

 private:
  void received(const WSClient::Message& m);

  json ready_;
  std::string sessionID_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Received {
    json env;
    std::string text;
  };
  std::optional<Received> take(const std::string& type, std::chrono::milliseconds timeout);

  std::deque<Received> inbox_;  // guarded by mu_
  int closeCode_ = 0;       // guarded by mu_
  bool handshaked_ = false;  // guarded by mu_
  PluginConfig cfg_;
  // Last, so its I/O thread has stopped before the members it calls back into go away.
  WSClient ws_;
};

}  // namespace ovelis::tools
