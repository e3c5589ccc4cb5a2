#include "helper/run.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <ctime>
#include <thread>

#include "auth/store.h"
#include "base/signal_queue.h"
#include "discovery/qr.h"
#include "discovery/qr_render.h"
#include "helper/device_list.h"
#include "helper/discovery_wiring.h"
#include "helper/history_wiring.h"
#include "helper/build_info.h"
#include "pluginbus/server.h"
#include "sync/state.h"
#include "transport/lan_server.h"
#include "base/asio.h"
#include "base/runtime.h"
#include "base/fs.h"
#include "base/task_group.h"
#include "base/supervisor.h"
#include "lifecycle/crashlog.h"
#include "lifecycle/files.h"
#include "lifecycle/listenerwatch.h"
#include "lifecycle/lock.h"
#include "lifecycle/paths.h"
#include "settings/store.h"
#include "platform/calendar.h"
#include "platform/files.h"
#include "platform/signals.h"
#if !OVELIS_CORE_ONLY
#include "apiclient/client.h"
#include "discovery/mdns.h"
#include "discovery/natcache.h"
#include "helper/authctl.h"
#include "helper/diagnostics.h"
#include "helper/link_wiring.h"
#include "helper/signaling_wiring.h"
#include "signaling/jwt.h"
#include "signaling/manager.h"
#include "usb/manager.h"
#endif

namespace ovelis::helper {

namespace {

std::atomic<bool> g_earlyStop{false};
void onEarlyStop() { g_earlyStop.store(true); }

// The crash-output file that receives the fatal report, deleted at exit when nothing was written
// to it; holds no file when one could not be made.
class CrashOutputGuard {
 public:
  CrashOutputGuard(const std::string& dataDir, const logging::Logger& log);
  ~CrashOutputGuard();
  CrashOutputGuard(const CrashOutputGuard&) = delete;
  CrashOutputGuard& operator=(const CrashOutputGuard&) = delete;

 private:
  platform::File f_;
  std::string path_;
};

CrashOutputGuard::CrashOutputGuard(const std::string& dataDir, const logging::Logger& log) {
  std::string logs = base::JoinPath(dataDir, lifecycle::kLogsDir);
  if (base::MkdirAll(logs, 0700)) return;
  std::tm tm = platform::UtcTime(std::time(nullptr));
  char name[64];
  std::strftime(name, sizeof name, "crash-%Y%m%d-%H%M%S.log", &tm);
  std::string path = base::JoinPath(logs, name);
  platform::OpenOptions opts;
  opts.write = opts.create = opts.truncate = opts.noFollow = true;
  opts.mode = 0600;
  std::error_code ec;
  f_ = platform::File::Open(path, opts, ec);
  if (ec) {
    log.Warn("set crash output failed", {{"err", base::Error::Path("open", path, ec)}});
    return;
  }
  path_ = path;
  lifecycle::SetCrashOutput(f_.Native());
}

CrashOutputGuard::~CrashOutputGuard() {
  if (!f_.IsOpen()) return;
  lifecycle::SetCrashOutput(platform::kNoHandle);
  platform::FileInfo st;
  bool empty = !f_.Info(st) && st.size == 0;
  f_.Close();
  if (empty) platform::Remove(path_);
}

}  // namespace

void CatchEarlyStopSignals() { platform::OnStopRequest(onEarlyStop); }

// Locals are declared in the order that makes their destruction the exit order: the stop
// signal's registrations first, then the lock, then the crash-output file.
base::Error Run(RunConfig cfg) {
  const logging::Logger& log = cfg.log;

  // Preparation.
  auto dir = lifecycle::EnsureDataDir();
  if (!dir.Ok()) return dir.err;
  const std::string dataDir = dir.value;
  log.Info("data dir ready", {{"path", dataDir}});
  lifecycle::RecoverCrash(dataDir, &log);

  CrashOutputGuard crashOutput(dataDir, log);

  auto lock = lifecycle::AcquireLock(dataDir, cfg.lockWait);
  if (!lock.Ok()) {
    if (lock.err.Is(lifecycle::ErrAnotherInstance)) {
      auto [pid, found] = lifecycle::LockedPID(dataDir);
      log.Info("another helper instance is running; exiting cleanly", {{"holderPID", found ? pid : 0}});
      return {};
    }
    return lock.err;
  }
  lifecycle::Lock held = std::move(lock.value);
  if (held.Degraded) {
    log.Warn("helper.lock could not be locked; duplicate-instance protection off", {{"err", held.Degraded}});
  }

  auto token = lifecycle::NewToken(dataDir);
  if (!token.Ok()) return token.err;
  log.Info("session token written");

  // The stores: credentials, then settings. A damaged file is set aside inside Load; only an
  // unreadable one ends the run.
  auto authStore = auth::Load(dataDir, log.With({{"component", "auth"}}));
  if (!authStore.Ok()) return authStore.err;
  auto settingsStore = settings::Load(dataDir, log.With({{"component", "settings"}}));
  if (!settingsStore.Ok()) return settingsStore.err;
#if !OVELIS_CORE_ONLY
  syncAutostart(log, *settingsStore.value, cfg.autostartSync);
#endif

  if (auto [adopted, err] = authStore.value->ImportShared(); err) {
    log.Warn("import shared user.json failed", {{"err", err}});
  } else if (adopted) {
    log.Info("adopted login from shared user.json");
  }

#if !OVELIS_CORE_ONLY
  // The account API client; the language is read once, a later change does not reach it.
  auto api = apiclient::New(cfg.accountAPIURL.empty() ? accountAPIBaseURL : cfg.accountAPIURL,
                            settingsStore.value->Snapshot().Language);
  api.AppVersion = helperVersion;
  api.http.caFile = cfg.accountCAFile;
#endif

  // Assembly. Every component runs on these threads; they go last, once the components have
  // waited for their own work.
  base::Runtime runtime;

  // The design state, then the LAN server, which registers itself as the state's first listener.
  sync::State state;
  transport::LANServer lan(state, cfg.mobilePort, log, runtime.Exec(), cfg.lanOptions);

  // The preview history: its recorder listens after the LAN server and writes on the local
  // thread, so no frame waits for the disk.
  auto historyStore = history::New(dataDir, log);
  historyRecorder recorder(*historyStore, state, log, runtime.Exec().local);

#if !OVELIS_CORE_ONLY
  // Destroyed after the plug-in bus: a session that ends late still unregisters its tool, which
  // reaches the publisher through the state.
  std::unique_ptr<discovery::MDNSPublisher> mdns;

  // The device link manager: made once the stop exists, destroyed after the plug-in bus, whose
  // manual connects call it, and before the LAN server that runs its sessions.
  std::unique_ptr<usb::Manager> links;
  // Signaling: only with a signaling URL. Its hooks call the link manager and the plug-in bus, so
  // it goes before them.
  std::unique_ptr<p2p::Server> peerLinks;  // destroyed after signaling, whose hook calls it
  std::unique_ptr<signaling::Manager> sig;

  std::shared_ptr<authController> authCtl =
      newAuthController(api, authStore.value, log, dataDir, cfg.signalingURL);
  authCtl->uploadOptions.caFile = cfg.signalingCAFile;
  if (!cfg.signalingKey.empty()) {
    authCtl->signalingToken = [key = cfg.signalingKey](const std::string& sub) { return signaling::SignalingJWT(key, sub); };
  } else {
    log.Info("no signaling key set; log upload is unavailable");
  }
#endif

  // The plug-in bus; the port file names the port it actually bound before any plug-in is served.
  auto bus = pluginbus::New(
      helperVersion, helperBuild, cfg.pluginPort, pluginbus::FallbackPortsFor(cfg.pluginPort),
      [&log, dataDir](int port) {
        if (auto err = lifecycle::WritePortFile(dataDir, port)) {
          log.Warn("helper.port not written; the PS generator will dial the default port",
                   {{"port", port}, {"err", err}});
        }
      },
      token.value, authStore.value, settingsStore.value, state, log, runtime.Exec());

  // Core hooks between the LAN server and the plug-in bus.
  DeviceList devices([&bus](std::vector<sync::Device> list) { bus->UpdateDevices(std::move(list)); });
  lan.OnDevicesChanged = [&devices](std::vector<transport::MobileDevice> list) { devices.SetLAN(std::move(list)); };
  lan.OnRequestCapture = [&bus](const std::string& id) { bus->RequestCapture(id); };
  lan.OnSelectArtboard = [&bus](const std::string& id) { bus->SelectArtboard(id); };
  lan.OnImageUpload = [&bus, &state](const transport::ImageUpload& up) {
    return bus->OpenImage(state.ActiveTool(), up.UploadID, up.FileName, up.MimeType, up.Path, up.DataBase64);
  };
  bus->OnImageUploadResult = [&lan](const std::string& id, bool ok, const std::string& message) {
    lan.CompleteUpload(id, ok, message);
  };
  bus->webSiteURL = webSiteURL;
#if !OVELIS_CORE_ONLY
  bus->authCtl = authCtl;
  bus->acctCtl = authCtl;
  bus->openBrowser = openBrowser;

  // Sign-in changes reach the rest of the service through a queue, so a sign-in never waits for
  // the broadcasts.
  base::SignalQueue authChanges;
  authCtl->onChange = [&authChanges] { authChanges.Poke(); };
  AuthPropagation authSteps;
  authSteps.broadcastToPlugins = [&bus] { bus->BroadcastAuthChanged(); };
#endif

  base::Stop stop = runtime.NewStop();

  // This machine's firewall and USB service go into the log; neither report waits for the other
  // or holds up the start, and the stop cuts a hanging front-end short. They are waited for on the
  // way out, so that nothing is logged after "helper stopped" (the USB probe has its own limits).
  base::TaskGroup reports;
#if !OVELIS_CORE_ONLY
  if (cfg.startupReports) {
    FirewallOptions fw;
    fw.lanPort = cfg.mobilePort;
    reports.Post(runtime.Exec().blocking, [log, fw, stop] { logFirewallState(log, fw, &stop); });
    usb::ProbeOptions probe;
    probe.mux.address = cfg.usbmuxAddress;
    reports.Spawn(runtime.Exec().io, logAppleMobileDeviceState(log, runtime.Exec().blocking, probe));
  }
#endif

  // Unsupervised: the daily purge of old history, ended and waited for on the way out.
  historyCleanup historyPurge(stop, *historyStore, *settingsStore.value, log, runtime.Exec());

#if !OVELIS_CORE_ONLY
  // Device links: sessions the service dials run as LAN server sessions.
  usb::ManagerOptions linkOpts;
  linkOpts.adb.dataDir = dataDir;
  linkOpts.adb.program = cfg.adbProgram;
  if (!cfg.adbProgram.empty()) linkOpts.adb.server = "none";  // that program and nothing else
  linkOpts.mux.address = cfg.usbmuxAddress;
  linkOpts.probe.mux = linkOpts.mux;
  links = std::make_unique<usb::Manager>(
      log.With({{"component", "usb"}}), runtime.Exec(),
      [&lan, stop](std::unique_ptr<base::WebSocket> conn, std::string sessionID, std::string nonce) {
        std::string transport = LinkTransport(sessionID);
        return lan.HandleConnWithOptions(stop, std::move(conn), std::move(sessionID), std::move(transport),
                                         std::move(nonce));
      },
      linkOpts);
  bus->OnAddDeviceIP = [&links, &runtime, stop](const std::string& ip) {
    return asio::co_spawn(runtime.Exec().io, links->ConnectIP(stop, ip), asio::use_future).get();
  };
  bus->OnUSBEnable = [&links, &settingsStore, &log, stop](bool enabled) {
    SwitchUSB(enabled, *settingsStore.value, *links, stop, log);
  };
#endif
  asio::signal_set signals(runtime.IO());
  if (cfg.handleSignals) {
    platform::AddStopRequests(signals);
    signals.async_wait([stop](const boost::system::error_code& ec, int) {
      if (!ec) stop.Fire();
    });
    if (g_earlyStop.load()) stop.Fire();
  }

  base::Supervisor sup(stop);
  sup.Serve("pluginbus", runtime.Exec().io, [&bus](const base::Stop& s) { return bus->Serve(s); });
  sup.Serve("lanserver", runtime.Exec().io, [&lan](const base::Stop& s) { return lan.Serve(s); });
  std::vector<lifecycle::ListenerEntry> watched = {
      {"pluginbus", [&bus] { return bus->Addr(); }},
      {"lanserver",
       [&lan] {
         int port = lan.Port();
         return port == 0 ? std::string() : "127.0.0.1:" + std::to_string(port);
       }},
  };
  sup.Go("watchdog", [&](const base::Stop& s) {
    lifecycle::WatchListeners(s, log, watched, [&](const std::string& name, const base::Error& err) {
      sup.Report(base::Error::WithCause("listener " + name + " stopped accepting (self-dial): " + err.Text(), err));
    });
    return base::Error();
  });

  // Discovery: the mDNS runner, then the LAN address watcher, which the sign-in wiring pokes
  // through addressRefresh.
  auto lanPort = [&lan] { return lan.Port(); };
#if !OVELIS_CORE_ONLY
  if (cfg.mdnsEnabled) {
    mdns = discovery::NewMDNS(state, log.With({{"component", "mdns"}}));
    mdns->SetOwnerFn([&authStore] {
      auto u = authStore.value->CurrentUser();
      return u ? discovery::OwnerFingerprint(u->ID) : std::string();
    });
    sup.Go("mdns", [&](const base::Stop& s) {
      int port = waitForPort(s, lanPort);
      return port == 0 ? base::Error() : mdns->Run(s, port);
    });
  }
  // Signaling, once the LAN port it announces is known.
  if (!cfg.signalingURL.empty()) {
    int port = waitForPort(stop, lanPort);
    signaling::Config sigCfg;
    sigCfg.URL = cfg.signalingURL;
    sigCfg.AuthTokenFn = SignalingAuthToken(authStore.value, cfg.signalingKey);
    sigCfg.caFile = cfg.signalingCAFile;
    sig = std::make_unique<signaling::Manager>(sigCfg, state, port, log, runtime.Exec(), cfg.signalingOptions);
    state.AddListener(sig.get());
    logging::Logger linkLog = log.With({{"component", "usb"}});
    sig->OnRequestUSB = USBFromApp(*links, stop, linkLog);
    sig->OnReverseConnect = ReverseFromApp(*links, stop, linkLog);
    peerLinks = std::make_unique<p2p::Server>(runtime.Exec(), log.With({{"component", "p2p"}}), cfg.p2pOptions);
    peerLinks->STUNHost = discovery::signalingHost(cfg.signalingURL);
    peerLinks->STUNPort = cfg.p2pSTUNPort;
    peerLinks->ListenUDP = cfg.p2pListenUDP;
    peerLinks->Serve = [&lan](std::shared_ptr<base::StreamListener> l) { return lan.ServeExtra(std::move(l)); };
    sig->OnP2PRequest = P2PFromApp(*peerLinks, stop);
    sig->OnRequestCapture = [&bus](const std::string& id) { bus->RequestCapture(id); };
    sig->OnRelayDevicesChanged = [&devices](std::vector<signaling::RelayDevice> apps) {
      std::vector<sync::Device> list;
      for (const auto& a : apps) list.push_back(RelayDeviceToDevice(a));
      devices.SetRelay(std::move(list));
    };
    sig->OnCollectLogs = CollectLogsForServer(authCtl, runtime.Exec(), log);
    links->NonceForIP = [&sig](const std::string& ip) { return sig->NonceForIP(ip); };
    authSteps.refreshSignaling = [&sig] { sig->RefreshAuth(); };
    sup.Serve("signaling", runtime.Exec().io, [&sig](const base::Stop& s) { return sig->Run(s); });
  }
#endif

  base::SignalQueue addressRefresh;
  AddressWatch watch{lanPort,
                     [&lan] { return lan.LocalIPs(); },
                     [&authStore] { return authStore.value->CurrentUser(); },
                     [&bus](const std::string& p) { bus->SetQRPayload(p); },
#if OVELIS_CORE_ONLY
                     nullptr,
                     nullptr,
#else
                     mdns ? std::function<void()>([&mdns] { mdns->RefreshIPs(); }) : nullptr,
                     sig ? std::function<void()>([&sig] { sig->PublishIPs(); }) : nullptr,
#endif
                     [&lan](const std::string& url) { lan.SetPreviewQR(url.empty() ? "" : discovery::QRSVG(url)); },
                     PrintPreviewBanner,
                     std::chrono::milliseconds(15000),
                     log};
  sup.Go("lan-address-watcher", [&](const base::Stop& s) { return WatchLANAddresses(s, addressRefresh, watch); });

#if !OVELIS_CORE_ONLY
  // A sign-in change re-announces the owner over mDNS and rebuilds the QR payload at once.
  if (mdns) authSteps.refreshMDNSOwner = [&mdns] { mdns->RefreshOwner(); };
  authSteps.refreshQRPayload = [&addressRefresh] { addressRefresh.Poke(); };
  sup.Go("auth-propagation", [&](const base::Stop& s) {
    propagateAuthChanges(s, authChanges, authSteps);
    return base::Error();
  });

  // The USB watch: connects devices as they are plugged in while USB is on and a design tool is there.
  std::function<bool()> usbEnabled = [&settingsStore] { return settingsStore.value->Snapshot().UsbEnabled; };
  std::function<bool()> toolsConnected = [&state] { return !state.ConnectedTools().empty(); };
  sup.Serve("usb-watch", runtime.Exec().io,
            [&](const base::Stop& s) { return links->Watch(s, usbEnabled, toolsConnected); });
  if (cfg.usbConnect) {
    logging::Logger usbLog = log.With({{"component", "usb"}});
    links->Go(DebugAutoConnect(*links, stop, usbLog));
  }
#endif

  for (auto& [name, body] : cfg.extraTasks) sup.Go(name, body);
  if (cfg.onRunning) cfg.onRunning(stop);

  // Supervision.
  base::Error failure = sup.WaitFirst();
  if (failure) log.Error("subsystem failed", {{"err", failure}});
  stop.Fire();
  sup.WaitAll();
#if !OVELIS_CORE_ONLY
  // Late state events (a plug-in that ends now) no longer reach it.
  if (sig) state.RemoveListener(sig.get());
#endif
  signals.cancel();
  reports.Join();
  log.Info("helper stopped", {{"fatal", static_cast<bool>(failure)}});
  return failure;
}

}  // namespace ovelis::helper
