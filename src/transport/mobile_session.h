// One connected viewer device: its record, its queues and its reader and writer tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/outbox.h"
#include "logging/logger.h"
#include "sync/state.h"
#include "transport/frame_meter.h"
#include "transport/device_limits.h"
#include "transport/viewer_flow.h"
#include "transport/viewer_protocol.h"
#include "transport/ws_conn.h"

namespace ovelis::transport {

class LANServer;

inline constexpr std::size_t kControlQueueCapacity = 64;

class mobileSession : public std::enable_shared_from_this<mobileSession>, private deviceHandlers {
 public:
  mobileSession(LANServer& server, std::unique_ptr<base::WebSocket> conn, std::string remote);

  const std::string id;
  const std::string remote;
  LANServer& server;
  std::string transport;     // set before register, constant afterwards
  std::string connectNonce;  // likewise
  std::string boundTool;     // likewise
  logging::Logger log;

  // The session's whole life: session_init, writer task, read loop; ends with the connection.
  asio::awaitable<void> run();

  // Queues a control message without waiting; false (and a warning) when 64 are waiting.
  bool sendText(std::string bytes);
  // Queues a frame when the device can take one; logs why not otherwise.
  bool sendFrameReason(const std::shared_ptr<const std::vector<std::uint8_t>>& data, const std::string& kind,
                       bool switched);
  bool sendFrame(const std::shared_ptr<const std::vector<std::uint8_t>>& data, const std::string& kind) {
    return sendFrameReason(data, kind, false);
  }

  // Sends {"type":"superseded","payload":{}} ahead of anything queued and closes with 4005.
  void supersede();
  // Closes with status 1001 "helper shutting down".
  void closeForShutdown();
  // Closes the socket at once (from any thread).
  void drop();
  bool ended() const;

  std::string tool() const;
  std::string transportName() const { return transport.empty() ? "wifi" : transport; }
  sync::StateSnapshot snapshot() const;

  // Fields below are guarded by mu.
  mutable std::mutex mu;
  std::string deviceName = "unknown";
  std::string deviceID;
  bool handshaked = false;
  viewerFlow flow;  // paused, the frame in flight, the picture the device holds
  int screenW = 0;
  int screenH = 0;
  double pixelRatio = 2.0;
  std::string viewMode = "fit_width";
  bool alphaOK = false;

 private:
  friend class LANServer;
  using closeRequest = base::Outbox::CloseRequest;

  asio::awaitable<void> writer();
  void requestClose(closeRequest req);
  // Frees a large `msg` once it is parsed.
  void handleMessage(std::vector<std::uint8_t>& msg);
  void owe(const deviceMessageInfo& m, nlohmann::json payload);
  asio::awaitable<void> payOwed();

  void OnSessionAck(const sessionAck& ack) override;
  void OnSelectTool(const std::string& tool) override;
  void OnArtboardSelect(const std::string& artboard) override;
  void OnRefreshCapture() override;
  void OnPausePreview() override;
  void OnResumePreview() override;
  void OnFrameAck() override;
  void OnFrameNack() override;
  void OnImageUpload(imageUpload up, const std::string& malformed) override;
  void OnPing() override;
  std::string sessionInit();

  std::unique_ptr<base::WebSocket> conn_;
  asio::any_io_executor ex_;  // the connection's strand
  // The incoming budget's share of the message being handled; an upload takes it along. Only
  // the connection's strand touches it.
  base::ByteBudget::Share incoming_;

  // Messages over the device's budget wait here, one per kind, the newest kept, in the order
  // their kinds last arrived. Only the connection's strand touches these.
  struct owedMessage {
    const deviceMessageInfo* info;
    nlohmann::json payload;
  };
  controlBudget budget_;
  std::deque<owedMessage> owed_;
  bool paying_ = false;
  std::uint64_t heldBack_ = 0;  // messages collapsed or delayed since the last report

  base::Outbox out_;
  std::atomic<bool> ended_{false};  // the read loop is over
};

}  // namespace ovelis::transport
