// The plug-in bus: the loopback WebSocket endpoint "/plugin" that design-tool plug-ins connect
// to, the registry of their sessions (one current session per tool), and the messages the rest
// of the helper sends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/store.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/stop.h"
#include "lifecycle/files.h"
#include "pluginbus/account.h"
#include "logging/logger.h"
#include "pluginbus/protocol.h"
#include "settings/store.h"
#include "sync/state.h"

namespace ovelis::pluginbus {

inline constexpr int kDefaultPort = 9528;
// Tried in order when the default port is taken; other ports get no fallback.
inline const std::vector<int> kDefaultFallbackPorts = {19528, 29528, 39528, 9738, 45528};

// Time limits of the bus. The defaults are the product's; tests shorten them.
struct Timing {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds handshakeTimeout{45000};   // hello sent until hello_ack read
  std::chrono::milliseconds heartbeatInterval{30000};
  std::chrono::milliseconds stallGap{60000};           // a tick later than this was a stall of ours
  std::chrono::milliseconds idleLimit{75000};          // silence after which a session is a zombie
  std::chrono::milliseconds writeTimeout{5000};        // from queueing a frame until it is written
  std::chrono::milliseconds closeTimeout{5000};        // waiting for the peer's close answer
  std::chrono::milliseconds shutdownGrace{5000};       // sessions to finish at shutdown
  // Clock of the heartbeat and of the activity time; the steady clock when empty.
  std::function<base::Clock::time_point()> now;
  // Account requests: how long a sign-in page stays valid, and each operation's deadline.
  std::chrono::milliseconds loginNonceLifetime{300000};
  std::chrono::milliseconds loginPageDeadline{25000};
  std::chrono::milliseconds authLoginDeadline{30000};
  std::chrono::milliseconds logoutDeadline{20000};  // telling the server, from when a thread takes it
  std::chrono::milliseconds checkUpdateDeadline{25000};
  std::chrono::milliseconds uploadLogsDeadline{30000};
};

// Bounds that keep one misbehaving plug-in from stalling the others or growing memory.
struct Limits {
  std::size_t maxMessageBytes = std::size_t{1} << 30;
  // Before hello_ack only small frames are expected (hello_ack, ping, client_log).
  std::size_t handshakeMaxMessageBytes = std::size_t{4} << 20;
  // Frames waiting to be written to one plug-in; a peer that lets more pile up is cut off.
  std::size_t maxQueuedFrames = 256;
  std::size_t maxQueuedBytes = std::size_t{256} << 20;
  // Open connections (plug-in sessions and plain HTTP) at once.
  int maxConnections = 64;
  // Manual-connect requests of one session still running.
  int maxPendingDeviceIPs = 4;
  // Account operations (sign-in, update checks, log uploads) running or queued at once.
  int maxPendingAccountOps = 8;
  // The sign-in form holds a nonce, an e-mail and a password.
  std::size_t maxLoginFormBytes = 8 * 1024;
};

class session;
struct Outgoing;

class Server {
 public:
  // Nothing is bound until Serve. `onBound` (may be empty) is told the IPv4 port actually bound,
  // before anything is served. The stores may be null (signed out, no settings). The bus runs on
  // `ex`: sockets on its I/O context, pixmap decoding and the design-state calls on the image
  // pool, manual connects and account operations on the blocking pool, sign-outs on the local lane.
  Server(std::string helperVersion, std::string helperBuild, int port, std::vector<int> fallbackPorts,
         std::function<void(int port)> onBound, lifecycle::Token token, std::shared_ptr<auth::Store> authStore,
         std::shared_ptr<settings::Store> settingsStore, sync::State& syncState, logging::Logger logger,
         base::Executors ex);
  // Waits for any job the bus still has on the pools.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hooks: set once before Serve, never changed after; each may be empty. They are called on the
  // I/O threads and must not block for long (OnAddDeviceIP may: it runs on the blocking pool and
  // its reply waits for it).
  std::function<void(bool enabled)> OnUSBEnable;
  std::function<base::Error(const std::string& ip)> OnAddDeviceIP;
  std::function<void(const std::string& uploadID, bool ok, const std::string& message)> OnImageUploadResult;

  // The account side, set once before Serve; each may be empty (the requests then say so).
  std::shared_ptr<AuthController> authCtl;
  std::shared_ptr<AccountController> acctCtl;
  BrowserOpener openBrowser;
  // The maker's web site, for the sign-up and password links of the sign-in page.
  std::string webSiteURL = "https://www.ovelis.invalid";

  // Set before Serve.
  Timing timing;
  Limits limits;

  // Binds, then serves until `stop` fires; then every plug-in is closed with 4003 "helper
  // shutting down", stragglers are cut off after timing.shutdownGrace, and Serve returns an empty
  // error. It returns the error at once when no port can be bound ("bind %s: %w", or "bind %s
  // (and %d fallback ports): %w"), and "serve: %w" when the IPv4 listener fails for good. Call
  // it once.
  asio::awaitable<base::Error> Serve(base::Stop stop);
  // Serve, for a supervised thread: blocks until it returns.
  base::Error Start(base::Stop stop);

  // "127.0.0.1:<port>" once bound, "" before.
  std::string Addr() const;

  // Operations for the wiring; any thread, never blocking on a plug-in (OpenImage excepted).
  // Store the device list and send it to every plug-in in "status".
  void UpdateDevices(std::vector<Device> devices);
  // Store the QR payload; "status" goes out only when it changed.
  void SetQRPayload(const std::string& payload);
  void RequestCapture(const std::string& artboardID);
  void SelectArtboard(const std::string& artboardID);
  // Hands a device's upload to the current plug-in of `tool` (else to any plug-in); true once
  // "open_image" is written. Waits at most timing.writeTimeout for the write; do not call it from
  // one of this server's hooks.
  bool OpenImage(const std::string& tool, const std::string& uploadID, const std::string& fileName,
                 const std::string& mimeType, const std::string& path, const std::string& data);

  // Tells every plug-in the signed-in account ("auth_changed").
  void BroadcastAuthChanged();

  // Registered sessions (those past their handshake).
  std::size_t SessionCount() const;

 private:
  friend class session;
  struct runtime;

  void register_(const std::shared_ptr<session>& s);
  void unregister(const session& s);
  std::vector<std::shared_ptr<session>> snapshotSessions() const;
  void broadcast(const Outgoing& m);
  void broadcastSettingsChanged();
  void broadcastShutdown();

  // Sign-in page and account requests (login_page.cpp, account_requests.cpp).
  void beginLogin();
  base::Clock::time_point clockNow() const;
  bool validNonce(const std::string& nonce) const;
  // Takes the pending nonce for one sign-in attempt, so two posts cannot both use it; false when
  // it is not the pending one or has expired. releaseNonce puts it back after a failed attempt
  // unless a newer sign-in was begun meanwhile; a successful attempt simply keeps it.
  bool claimNonce(const std::string& nonce, base::Clock::time_point& exp);
  void releaseNonce(const std::string& nonce, base::Clock::time_point exp);

  const std::string helperVersion_;
  const std::string helperBuild_;
  const int port_;
  const std::vector<int> fallbackPorts_;
  const std::function<void(int)> onBound_;
  const lifecycle::Token token_;
  const std::shared_ptr<auth::Store> authStore_;
  const std::shared_ptr<settings::Store> settingsStore_;
  sync::State& syncState_;
  const logging::Logger log_;

  mutable std::shared_mutex mu_;  // guards the members below; never held across a write
  std::map<std::string, std::shared_ptr<session>> sessions_;
  std::map<std::string, std::shared_ptr<session>> byTool_;
  std::vector<Device> currentDevices_;
  std::string qrPayload_;
  std::string addr_;
  std::string loginNonce_;
  base::Clock::time_point loginNonceExp_{};

  asio::awaitable<base::Error> serve(base::Stop stop);

  const base::Executors ex_;
  std::unique_ptr<runtime> rt_;  // the I/O machinery once Serve has begun
  std::atomic<bool> started_{false};
};

// The fallback list the wiring passes: the defaults for kDefaultPort, none for any other port.
std::vector<int> FallbackPortsFor(int port);

std::unique_ptr<Server> New(std::string helperVersion, std::string helperBuild, int port, std::vector<int> fallbackPorts,
                            std::function<void(int port)> onBound, lifecycle::Token token,
                            std::shared_ptr<auth::Store> authStore, std::shared_ptr<settings::Store> settingsStore,
                            sync::State& syncState, logging::Logger logger, base::Executors ex);

}  // namespace ovelis::pluginbus
