// One connection to the signaling server, for one design tool or for the control identity
// "_control": it registers the tool (addresses, port, artboards, capabilities, NAT verdict),
// answers pings, keeps the link alive, reconnects with a growing back-off, and hands the
// requests of paired apps to its hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/stop.h"
#include "base/task_group.h"
#include "logging/logger.h"
#include "netutil/ips.h"
#include "signaling/protocol.h"
#include "signaling/relay.h"
#include "sync/state.h"

namespace ovelis::signaling {

inline constexpr char kControlTool[] = "_control";

// Shared by every client of one manager.
struct Config {
  std::string URL;  // ws:// or wss://, without a query; the token is appended per connection
  // The token for the next connection; "" means none is attempted now.
  std::function<std::string()> AuthTokenFn;
  std::string caFile;  // trusted for wss besides the system's certificates
};

struct USBFailure {
  std::string Code;
  std::string Message;
  std::string Detail;
};
struct USBRequest {
  std::string PeerID;
  std::function<void(USBFailure)> Fail;  // reports a failure to the app that asked
};
struct ReverseRequest {
  std::string PeerID;
  std::string DeviceName;
  std::string Platform;
  std::string Tool;
  std::vector<std::string> IPs;  // only addresses the app announced in its peer list
  int Port = 0;
  std::string Nonce;
};
struct P2PRequest {
  std::string AppPeerID;
  std::string DeviceName;
  std::vector<std::string> Candidates;
  std::string Nonce;
};
struct P2PAnswer {
  std::vector<std::string> Candidates;
  std::string Fingerprint;
};

// Long requests run on tasks of their own under the client's stop.
using USBHandler = std::function<asio::awaitable<void>(base::Stop, USBRequest)>;
using ReverseHandler = std::function<asio::awaitable<void>(base::Stop, ReverseRequest)>;
using P2PHandler = std::function<asio::awaitable<base::Result<P2PAnswer>>(base::Stop, P2PRequest)>;
using CollectLogsHandler = std::function<asio::awaitable<void>(base::Stop)>;

// Waits d or until the stop fires; true when it fired. Tests replace it to drive time.
using SleepFn = std::function<asio::awaitable<bool>(base::Stop, base::Clock::duration)>;

struct ClientOptions {
  SleepFn sleep;  // default base::SleepFor
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{300000};
  std::chrono::milliseconds pausedRetry{30000};  // without a token
  std::chrono::milliseconds pingEvery{25000};
  std::chrono::milliseconds pongWait{10000};
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds writeLimit{5000};
  std::chrono::milliseconds publishLimit{3000};
  std::chrono::milliseconds answerLimit{5000};  // a p2p answer
  std::uint64_t readLimit = 262144;
  // Long requests (USB, reverse, p2p) one client runs at once; more are dropped.
  std::size_t maxRequests = 4;
  // Warnings the server's messages cause: at most warnBurst per warnWindow, then one line that
  // counts the rest, so a server that floods cannot flood the log.
  std::size_t warnBurst = 10;
  std::chrono::milliseconds warnWindow{60000};
  std::function<base::Clock::time_point()> now;  // default base::Clock::now
  // One relay upload: a stalled store must not hold the session until the connection drops.
  std::chrono::milliseconds relayPutLimit{60000};
  std::string relayCAFile;  // a PEM bundle trusted instead of the system's for uploads (tests)
  std::function<netutil::IPv4Selection()> addresses;  // default netutil::SelectIPv4s
  std::function<std::string()> cachedNAT;            // default discovery::cachedNAT
  // Blocking; runs on the blocking pool. Default discovery::ensureNAT.
  std::function<std::string(const base::Stop&, const std::string& url, const logging::Logger&)> ensureNAT;
};

class Client : private serverHandlers {
 public:
  Client(Config cfg, sync::State& state, int port, std::string tool, logging::Logger log, base::Executors ex,
         ClientOptions opts = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Run.
  USBHandler OnRequestUSB;
  ReverseHandler OnReverseConnect;
  P2PHandler OnP2PRequest;
  CollectLogsHandler OnCollectLogs;
  std::function<void(const std::string& artboardID)> OnRequestCapture;
  std::function<void()> OnRelayChanged;

  // Connects, serves and reconnects until the stop fires; returns the stop's error once every
  // task it started has ended.
  asio::awaitable<base::Error> Run(base::Stop stop);
  // Sends the registration again when connected (from any thread; does not wait).
  void PublishArtboards();
  // The connect nonce of an app that announced `ip` in the last peer list; "" when none.
  std::string NonceForIP(const std::string& ip);

  // The tool's newest image, for the relay session when one is active (any thread).
  void RelayImage(sync::ImagePtr image);
  // The app watching through the relay, for the device list; nothing when no session is active.
  std::optional<RelayDevice> RelayWatcher();
  // Until no relay upload task runs or the limit passes; true when none runs.
  asio::awaitable<bool> WaitRelayIdle(base::Clock::duration limit);

  const std::string& Tool() const { return tool_; }
  // "oss_relay", and "p2p" for a tool client with a p2p handler.
  std::vector<std::string> capabilities() const;

 private:
  struct live;

  // The open connection, if any (any thread).
  std::shared_ptr<live> current();
  asio::awaitable<base::Error> serve(base::Stop stop, std::string token);
  asio::awaitable<base::Error> session(base::Stop stop, std::shared_ptr<live> conn);
  asio::awaitable<void> keepAlive(base::Stop stop, std::shared_ptr<live> conn);
  asio::awaitable<void> writer(std::shared_ptr<live> conn);
  asio::awaitable<void> probeNAT(base::Stop stop);
  // Queues text on the current connection and waits until it is written or fails.
  asio::awaitable<base::Error> writeJSON(std::shared_ptr<live> conn, std::string text, base::Clock::duration limit);
  std::string registration();
  void sendUSBFailed(std::weak_ptr<live> conn, const std::string& peerID, const USBFailure& f);
  asio::awaitable<void> usbFailedTask(std::shared_ptr<live> conn, std::string peerID, USBFailure f);
  // Starts a long request when fewer than maxRequests run; false when it was dropped.
  bool startRequest(const char* type, asio::awaitable<void> task);
  asio::awaitable<void> p2pTask(base::Stop stop, std::weak_ptr<live> conn, P2PRequest req);
  asio::awaitable<void> counted(asio::awaitable<void> task);
  asio::awaitable<void> collectTask(base::Stop stop);
  // Whether a warning caused by the server may be logged now (from the reader only).
  bool mayWarn();
  // Queues text on the connection being read, without waiting (from the reader only).
  void writeNoWait(std::string text);

  // The cloud relay (relay_client.cpp).
  void startRelay(const RelayStartPayload& p);
  void stopRelay(const std::string& reason);
  std::shared_ptr<relaySession> activeRelay();
  void notifyRelayChanged();
  // Queues a "relay_grant_request" on the current connection without waiting.
  void requestGrants(int count);
  asio::awaitable<void> relayUploadLoop(std::shared_ptr<relaySession> s);
  asio::awaitable<void> uploadRelayFrame(relaySession& s, const relayGrant& grant, relayFrame& f,
                                         std::optional<base::Clock::time_point>& last);

  // serverHandlers: on the reader's task.
  void HandlePing() override;
  void HandleError(const ErrorPayload& p) override;
  void HandlePeerList(PeerListPayload p) override;
  void HandleRelayAck(const RelayAckPayload& p) override;
  void HandleRelayStop(const RelayStopPayload& p) override;
  void HandleRelayGrant(const RelayGrantPayload& p) override;
  void HandleRelayStart(const RelayStartPayload& p) override;
  void HandleRelayNeedKeyframe() override;
  void HandleRequestUSB(const RequestUSBPayload& p) override;
  void HandleReverseConnect(const ReverseConnectPayload& p) override;
  void HandleP2PRequest(const P2PRequestPayload& p) override;
  void HandleCollectLogs() override;
  void HandleServerRestart() override;
  void HandleMalformed(serverMessage id, const base::Error& err) override;

  const Config cfg_;
  sync::State& state_;
  const int port_;
  const std::string tool_;
  logging::Logger log_;
  base::Executors ex_;
  ClientOptions opts_;

  std::mutex mu_;  // guards conn_, peers_ and relay_; never held during I/O
  std::shared_ptr<live> conn_;
  std::map<std::string, RelayDevice> peers_;
  std::shared_ptr<relaySession> relay_;

  // Only the reader's task touches these.
  std::shared_ptr<live> reading_;
  base::Stop runStop_;
  base::Stop connStop_;  // the connection being read
  bool restart_ = false;
  base::Clock::time_point warnSince_{};
  std::size_t warned_ = 0;
  std::size_t suppressed_ = 0;

  std::atomic<std::size_t> requests_{0};
  std::atomic<bool> dropping_{false};
  std::atomic<bool> collecting_{false};
  base::TaskGroup tasks_;  // request tasks, NAT probes, failure reports
  base::TaskGroup relayTasks_;  // relay upload tasks
};

// min(2 × d, limit).
std::chrono::milliseconds nextBackoff(std::chrono::milliseconds d, std::chrono::milliseconds limit);

}  // namespace ovelis::signaling
