// The service's run: preparation (data folder, crash recovery, lock, token), assembly in the
// start-up order, and supervision until a failure or a stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "logging/logger.h"
#include "transport/lan_server.h"
// A build with OVELIS_CORE_ONLY (the Windows one, so far) has the core path alone: design state,
// stores, plug-in bus and LAN server. Discovery, the account, signaling, device and peer links and
// the start-up reports are left out, and the plug-ins hear what they hear when those are off.
#if !OVELIS_CORE_ONLY
#include "helper/diagnostics.h"
#include "p2p/server.h"
#include "signaling/manager.h"
#endif

namespace ovelis::helper {

using TaskBody = std::function<base::Error(const base::Stop&)>;

struct RunConfig {
  logging::Logger log;
  int pluginPort = 9528;
  int mobilePort = 9527;
#if !OVELIS_CORE_ONLY
  std::string signalingURL;
  // Signs the tokens presented to the signaling host (24 bytes; empty: neither signaling nor log
  // upload), and CAs trusted for that host (tests): for the log upload instead of the system's,
  // for the signaling connection besides them.
  std::string signalingKey;
  std::string signalingCAFile;
  // The signaling clients' timings and limits (tests shorten them).
  signaling::ManagerOptions signalingOptions;
  // The direct links to phones: timings and limits, and the socket each link opens (tests bind
  // loopback; empty: the LAN address).
  p2p::ServerOptions p2pOptions;
  std::function<base::Result<netutil::UDPSocket>()> p2pListenUDP;
  // Where the signaling host answers STUN (tests run it on a free port).
  int p2pSTUNPort = 3478;
  // The firewall and USB service reports at start, and how the autostart sync finds this program
  // and the service manager (tests point them at stand-ins).
  bool startupReports = true;
  AutostartSyncOptions autostartSync;
  bool mdnsEnabled = true;
  bool usbConnect = false;
#endif
  // SIGINT and SIGTERM fire the stop signal; off for runs inside a test process.
  bool handleSignals = true;
  // Time limits and bounds of the LAN server (tests shorten them).
  transport::LANServerOptions lanOptions;
#if !OVELIS_CORE_ONLY
  // The account API: its base URL (the build's when empty) and trusted CAs instead of the
  // system's (tests).
  std::string accountAPIURL;
  std::string accountCAFile;
  // The adb program (then always run, never its server asked directly) and the usbmux address
  // the device links use instead of what the environment says (tests point them at fakes or at
  // nothing).
  std::string adbProgram;
  std::string usbmuxAddress;
#endif
  // How long to wait for the single-instance lock.
  std::chrono::milliseconds lockWait{5000};
  // Extra supervised tasks, started after the built-in ones (for tests of supervision).
  std::vector<std::pair<std::string, TaskBody>> extraTasks;
  // Called with the stop signal once every supervised task has been started.
  std::function<void(const base::Stop&)> onRunning;
};

// Catches SIGINT and SIGTERM from process start until Run takes them over, so a stop asked for
// during preparation is not lost (and does not kill the process half-way).
void CatchEarlyStopSignals();

// No error after a clean stop or when another instance holds the lock.
base::Error Run(RunConfig cfg);

}  // namespace ovelis::helper
