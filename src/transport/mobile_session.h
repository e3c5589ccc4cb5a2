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
#include "sync/churn.h"
#include "sync/state.h"
#include "base/byte_budget.h"
#include "transport/frame_meter.h"
#include "transport/lan_options.h"
#include "transport/device_limits.h"
#include "transport/viewer_flow.h"
#include "transport/viewer_protocol.h"
#include "transport/ws_conn.h"

namespace ovelis::transport {

class mobileSession;

inline constexpr std::size_t kControlQueueCapacity = 64;

// The frames one broadcast picture can cost a device, each made when first asked for and shared
// by every device that needs it.
class frameSource {
 public:
  using bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  virtual bytes keyframe() = 0;
  // The delta from the plan's baseline.
  virtual bytes delta() = 0;
  // For a device holding an older picture: a delta from it, else (keyframe) the keyframe is
  // needed; or nothing at all when it already shows the new picture's pixels.
  struct since {
    bytes frame;
    bool keyframe = false;
    bool unchanged = false;
  };
  virtual since from(const picture& held) = 0;

 protected:
  ~frameSource() = default;
};

// What a session needs from the server that runs it. Called on the session's strand.
class sessionHost {
 public:
  virtual sync::State& state() = 0;
  virtual const LANServerOptions& options() const = 0;
  virtual const logging::Logger& logger() const = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Frames: the active picture as a keyframe of its own; the newest picture for a device that
  // missed it.
  virtual void resendActiveKeyframe(const std::shared_ptr<mobileSession>& s) = 0;
  virtual void catchUp(const std::shared_ptr<mobileSession>& s) = 0;
  // Requests for the design tool.
  virtual void requestCapture(const std::string& artboardId) = 0;
  virtual void selectArtboard(const std::string& artboardId) = 0;
  // Counts a device's artboard choice; a report when choices churn.
  virtual std::optional<sync::ChurnReport> noteSelection(const std::string& artboardId) = 0;
  virtual void handleImageUpload(const std::shared_ptr<mobileSession>& s, imageUpload up,
                                 const std::string& malformed, base::ByteBudget::Share held) = 0;
  // After a handshake: an older session of the same device leaves, the device list is told.
  virtual void supersedeSameDevice(const std::shared_ptr<mobileSession>& s) = 0;
  virtual void notifyDevices() = 0;

 protected:
  ~sessionHost() = default;
};

class mobileSession : public std::enable_shared_from_this<mobileSession>, private deviceHandlers {
 public:
  mobileSession(sessionHost& host, std::unique_ptr<base::WebSocket> conn, std::string remote);

  const std::string id;
  const std::string remote;
  sessionHost& host;
  std::string transport;     // set before register, constant afterwards
  std::string connectNonce;  // likewise
  std::string boundTool;     // likewise
  logging::Logger log;

  // The session's whole life: session_init, writer task, read loop; ends with the connection.
  asio::awaitable<void> run();

  // Queues a control message without waiting; false (and a warning) when 64 are waiting.
  bool sendText(std::string bytes);
  // Offers a broadcast picture: picks the device's frame from the plan, queues it when the device
  // can take one, and records the picture the device then holds, or that it is owed the newest.
  // `encoderKeyframe`: the plan is a keyframe for everyone (not a switch of this device's).
  void Offer(const framePlan& plan, frameSource& frames, bool encoderKeyframe);
  // Queues one frame that leaves the device holding `to`, when it can take one; logs why not
  // otherwise. Called on the image work's strand, like Offer.
  bool Deliver(const frameSource::bytes& frame, const char* kind, bool switched, const picture& to);
  // For the keyframe a handshake asks for: whether the device was already sent `p` (the
  // broadcast of an image still being worked on when it connected reaches it first). Any later
  // request for a keyframe (a nack, a refresh, a resume) is always served.
  bool FirstPictureAlreadySent(const picture& p);
  // Whether the device shows transparency (false until its handshake says so).
  bool TakesAlpha() const;
  // Handshaked and showing no transparency: broadcasts must be matted for it.
  bool RefusesAlpha() const;

  // Sends {"type":"superseded","payload":{}} ahead of anything queued and closes with 4005.
  void supersede();
  // Closes with status 1001 "helper shutting down".
  void closeForShutdown();
  // Closes the socket at once (from any thread).
  void drop();
  bool ended() const;
  // The connection's strand, which the session's own tasks run on.
  const asio::any_io_executor& executor() const { return ex_; }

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
  bool handshakeKeyframe = false;  // the pending keyframe request is the handshake's

 private:
  // Holding the device's lock: whether a frame may go now, and if so counts it as holding `to`.
  const char* claimLocked(const picture& to);
  // The claimed frame did not go out: the device holds `held` again and is owed the newest.
  void unclaim(const picture& held, const char* kind, const char* reason, std::size_t bytes);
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
