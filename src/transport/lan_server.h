// src/transport/lan_server.h — the endpoint viewer devices talk to.
//
// Threads: the server runs on the executors the wiring gives it and starts no threads of its own:
// sockets on the I/O context; image work (matting, Decide, keyframe assembly) on the image pool,
// one job at a time; upload staging, which waits for the design tool, on the blocking pool. None
// of it waits on a device. Serve runs until the stop fires; Start is the same for a supervised
// thread. Destruction waits for any image or staging job still running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/byte_budget.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "base/error.h"
#include "base/stop.h"
#include "base/stream_listener.h"
#include "logging/logger.h"
#include "sync/churn.h"
#include "sync/delta.h"
#include "sync/device.h"
#include "sync/state.h"
#include "transport/device_limits.h"
#include "transport/lan_options.h"
#include "transport/mobile_session.h"
#include "transport/viewer_flow.h"
#include "transport/viewer_protocol.h"
#include "base/websocket.h"
#include "transport/ws_conn.h"

namespace ovelis::transport {

// One entry of the device list. Platform is always empty (devices do not report it); Transport
// is "wifi" when the session has no transport name.
using MobileDevice = sync::Device;

// An image a device sent, staged on disk while the design tool opens it.
struct ImageUpload {
  std::string UploadID;
  std::string FileName;
  std::string MimeType;
  std::string Path;        // the staged file; removed once the upload is completed
  std::string DataBase64;  // the data text exactly as the device sent it
};

class mobileSession;

// Serves viewer devices: WebSocket sessions on the mobile port, the preview page otherwise.
class LANServer final : public sync::Listener,
                        public sync::ToolListener,
                        public sync::ToolImageListener,
                        private sessionHost {
 public:
  // Registers itself as a listener of `state` and leaves it when destroyed.
  LANServer(sync::State& state, int port, logging::Logger log, base::Executors ex, LANServerOptions opts = {});
  ~LANServer() override;
  LANServer(const LANServer&) = delete;
  LANServer& operator=(const LANServer&) = delete;

  // Hooks: set once by the wiring before Start, never changed after; each may be empty. They are
  // called from I/O or image-pool threads and must not block.
  std::function<void(std::vector<MobileDevice>)> OnDevicesChanged;
  std::function<void(const std::string& artboardId)> OnRequestCapture;
  std::function<void(const std::string& artboardId)> OnSelectArtboard;
  // True when the upload could be passed to a plug-in; the answer comes back via CompleteUpload.
  std::function<bool(const ImageUpload&)> OnImageUpload;

  // Binds opts.listenAddress:port and serves until `stop` fires; blocks the calling thread. The only real
  // failure is "bind lan server %s: %w"; after the stop it returns the stop's own error
  // (base::ErrCanceled), which a supervisor does not count as a failure. Every device is closed
  // with 1001 "helper shutting down" first.
  base::Error Start(base::Stop stop);
  // The same as a coroutine on the io executor.
  asio::awaitable<base::Error> Serve(base::Stop stop);

  // Open connections: page requests and device sessions, accepted or adopted.
  int Connections() const { return conns_.Open(); }
  // The bound port; 0 before binding.
  int Port() const { return port_.load(); }
  // This machine's LAN IPv4 addresses, primary first.
  std::vector<std::string> LocalIPs() const;
  // The QR image (SVG) of the page's LAN address, served as "/qr.svg" to browsers on this machine
  // only; empty: none.
  void SetPreviewQR(std::string svg);

  // Serves the HTTP/WebSocket handler on a listener opened elsewhere until it fails or is closed
  // (also by the server's shutdown). Before Start has bound, the listener is closed at once.
  asio::awaitable<void> ServeExtra(asio::ip::tcp::acceptor listener);
  asio::awaitable<void> ServeExtra(asio::local::stream_protocol::acceptor listener);
  // The same for connections another component hands over (a peer link's streams); each counts
  // against the limits of the remote address the listener names.
  asio::awaitable<void> ServeExtra(std::shared_ptr<base::StreamListener> listener);

  // Adopts an open WebSocket as a device session and runs it to its end (or until `stop` fires).
  // transport: "usb", "wifi2", "wifi2r" or empty; connectNonce: echoed in session_init when set.
  // It counts against maxConnections; past the cap it is closed with 1013.
  asio::awaitable<void> HandleConnWithOptions(base::Stop stop, std::unique_ptr<base::WebSocket> conn,
                                              std::string remote, std::string transport,
                                              std::string connectNonce);

  // Hands the plug-ins the held requests whose floor has passed by the options' clock. The
  // server's timer does this on its own; a test that moves its clock calls it to see the effect
  // at once. Blocks until done, so never call it from the server's executors.
  void FlushHeldRequests();

  // The plug-in's answer to an upload (also used by the time-out); a second answer is ignored.
  void CompleteUpload(const std::string& uploadId, bool ok, const std::string& message);

  // Listener interfaces of the design state.
  void OnActiveArtboardChanged(const std::string& artboardID) override;
  void OnArtboardListChanged(const std::vector<sync::Artboard>& artboards, const std::string& activeArtboard) override;
  void OnImageChanged(const sync::ImagePtr& image, const std::shared_ptr<const sync::Predecoded>& decoded) override;
  void OnActiveToolChanged(const std::string& tool) override;
  void OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) override;

  // The device list as OnDevicesChanged would receive it now.
  std::vector<MobileDevice> currentDevices() const;

  // What large incoming messages hold now, and the devices waiting for their turn.
  const base::ByteBudget& IncomingBudget() const { return incoming_; }

 private:
  // What the device sessions ask of the server.
  sync::State& state() override { return state_; }
  const LANServerOptions& options() const override { return opts_; }
  const logging::Logger& logger() const override { return log_; }
  std::chrono::steady_clock::time_point now() const override;
  void resendActiveKeyframe(const std::shared_ptr<mobileSession>& s) override;
  void catchUp(const std::shared_ptr<mobileSession>& s) override;
  void requestCapture(const std::string& artboardId) override;
  void selectArtboard(const std::string& artboardId) override;
  std::optional<sync::ChurnReport> noteSelection(const std::string& artboardId) override {
    return selectChurn_.Note(artboardId);
  }
  void handleImageUpload(const std::shared_ptr<mobileSession>& s, imageUpload up, const std::string& malformed,
                         base::ByteBudget::Share held) override;
  void supersedeSameDevice(const std::shared_ptr<mobileSession>& s) override;
  void notifyDevices() override;

  struct pendingUpload {
    std::string sessionID;
    std::string path;
    std::shared_ptr<asio::steady_timer> timer;
    std::uint64_t generation = 0;
  };
  asio::awaitable<base::Error> serve(base::Stop stop);

  template <class Acceptor>
  asio::awaitable<void> acceptLoop(Acceptor& acceptor);
  template <class Acceptor>
  asio::awaitable<void> serveExtra(Acceptor listener);
  // TCP and UNIX connections alike.
  // `remote` names the far end when the socket cannot (one half of a local pair).
  asio::awaitable<void> serveConn(asio::generic::stream_protocol::socket sock, std::string slot,
                                  std::string remote = {});
  bool registerExtra(std::function<void()> closer);
  asio::awaitable<void> runSession(std::shared_ptr<mobileSession> s);

  std::shared_ptr<mobileSession> newSession(std::unique_ptr<base::WebSocket> conn, std::string remote);
  void register_(const std::shared_ptr<mobileSession>& s);
  void unregister(const std::shared_ptr<mobileSession>& s);
  std::vector<std::shared_ptr<mobileSession>> snapshotSessions() const;
  std::shared_ptr<mobileSession> findSession(const std::string& id) const;
  void forwardCapture(const std::string& artboardId);
  void forwardSelect(const std::string& artboardId);
  void armGates();
  void gateTick();
  void flushGates();
  void noteRefused(const std::string& remote);
  void closeAllSessions();
  void broadcastSelectedJSON(const std::string& msg);

  // Frame delivery. The public entry points only queue work; the rest runs on the image strand.
  // `decoded`: the image's decoded form from the plug-in bus, if it came with one.
  void broadcastImage(const sync::ImagePtr& image, std::shared_ptr<const sync::Predecoded> decoded);
  void toolImage(const std::string& tool, const sync::ImagePtr& image);
  void resendActiveKeyframe_(const std::shared_ptr<mobileSession>& s);
  void catchUp_(const std::shared_ptr<mobileSession>& s);
  using frameBytes = frameSource::bytes;
  struct pictureFrames;
  // What brings a device holding `held` to the newest broadcast picture.
  frameSource::since frameSince(const picture& held);
  frameBytes newestKeyframe();
  sync::ImagePtr encoderImage(const picture& p) const;
  sync::ImagePtr mattedForBroadcast(const sync::ImagePtr& image);
  bool broadcastTakesAlpha() const;
  // Queues image work for one session (pendingResend_ or pendingCatchUp_), once.
  void queueFor(std::vector<std::weak_ptr<mobileSession>>& queue, const std::shared_ptr<mobileSession>& s);
  void scheduleImageWork();
  void runImageWork();

  // Uploads.
  void uploadDone(const std::string& sessionID);
  void completeUpload(const std::string& uploadId, std::optional<std::uint64_t> generation, bool ok,
                      const std::string& message);


  sync::State& state_;
  logging::Logger log_;
  const std::string addr_;
  const int cfgPort_;
  const base::Executors ex_;
  const LANServerOptions opts_;
  const std::string page_;
  sync::DeltaEncoder delta_;
  // The picture behind each baseline of delta_, newest last; only the image strand touches it.
  struct decidedKey {
    std::string artboard;
    int width = 0;
    int height = 0;
    bool operator==(const decidedKey&) const = default;
  };
  static constexpr std::size_t kDecidedPictures = 8;
  std::vector<std::pair<decidedKey, picture>> decided_;
  // Pictures broadcast lately and the image delta_ decided for each, newest last, so that a device
  // holding one of them can be sent a delta from it.
  static constexpr std::size_t kRecentPictures = 2 * sync::DeltaEncoder::kKeptPictures;
  std::vector<std::pair<picture, sync::ImagePtr>> recent_;
  // The last broadcast: what devices hold after it, the image its keyframe shows, delta_'s image.
  struct {
    picture to;
    sync::ImagePtr view;
    sync::ImagePtr encoded;
    frameBytes keyframe;  // made when first needed
  } newest_;
  sync::ArtboardChurn selectChurn_;
  std::atomic<int> port_{0};
  // Shared by every device session, adopted ones included.
  base::ByteBudget incoming_;
  // Connections being served, adopted sessions, image and staging jobs: shutdown waits for them.
  base::TaskGroup tasks_;
  connLimiter conns_;

  std::mutex qrMu_;
  std::shared_ptr<const std::string> previewQR_;  // guarded by qrMu_

  std::mutex refusedMu_;  // guards the two members below
  std::uint64_t refused_ = 0;
  std::chrono::steady_clock::time_point refusedLogged_{};

  // Requests to the plug-ins are held back here; the timer runs on its strand.
  std::mutex gateMu_;  // guards the two gates
  requestGate captureGate_;
  requestGate selectGate_;
  asio::strand<asio::any_io_executor> gateStrand_;
  asio::steady_timer gateTimer_;  // the members below belong to gateStrand_
  bool gateArmed_ = false;
  bool gatesClosed_ = false;
  std::chrono::steady_clock::time_point gateArmedAt_{};

  mutable std::shared_mutex mu_;  // guards the members below up to alphaMatted_
  bool serving_ = false;
  bool shuttingDown_ = false;
  std::map<std::string, std::shared_ptr<mobileSession>> sessions_;
  std::vector<std::function<void()>> extraClosers_;  // close ServeExtra listeners at shutdown
  bool alphaMatted_ = false;

  std::mutex uploadMu_;  // guards uploads_, uploadGen_, uploadsBySession_
  std::map<std::string, pendingUpload> uploads_;
  std::map<std::string, int> uploadsBySession_;  // staged or still being staged
  std::uint64_t uploadGen_ = 0;

  // Image work is coalesced: a newer image of the same kind replaces one not yet processed, so a
  // burst never queues more than one image per tool.
  std::mutex workMu_;  // guards the members below up to workScheduled_
  sync::ImagePtr pendingBroadcast_;
  // pendingBroadcast_'s decoded form, if it has one: it waits only as long as its image does.
  std::shared_ptr<const sync::Predecoded> pendingDecoded_;
  std::map<std::string, sync::ImagePtr> pendingTool_;
  std::vector<std::weak_ptr<mobileSession>> pendingResend_;
  std::vector<std::weak_ptr<mobileSession>> pendingCatchUp_;
  bool workScheduled_ = false;

  asio::strand<asio::any_io_executor> imageStrand_;
};

}  // namespace ovelis::transport
