/*
 * Adapts requests that arrive through signaling into calls on the USB manager, the direct-link
 * server and the account controller. Each public factory returns a handler that captures what it
 * needs and starts one of the coroutines in the anonymous namespace. USB, reverse and direct-link
 * handlers ignore the stop they are called with and use the service's stop captured at wiring
 * time. The log-upload handler is the exception and runs under the stop it is handed. Results go
 * back to the app only for a failed USB connect and for a direct-link answer; the other outcomes
 * are only logged.
 */
#include "helper/signaling_wiring.h"

#include <chrono>

#include "signaling/jwt.h"

namespace ovelis::helper {

namespace {

// Elapsed milliseconds on base::Clock, used for the "took" fields of the USB log lines.
std::int64_t msSince(base::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

// The callback handed to ConnectFirst logs how long the session lasted, measured from when the
// request arrived, not from when the link came up.
asio::awaitable<void> usbFromApp(usb::Manager* links, base::Stop stop, logging::Logger log, signaling::USBRequest req) {
  auto start = base::Clock::now();
  std::function<void()> ended = [log, start] {
    log.Info("usb session (from app request) ended", {{"took", msSince(start)}});
  };
  auto err = co_await links->ConnectFirst(stop, std::move(ended));
  if (!err) co_return;
  log.Warn("usb connect (from app request) failed", {{"err", err->Text()}, {"took", msSince(start)}});
  // Fail may be empty, and then the failure is only logged; when set, the app gets the code, the
  // advice text derived from that code, and the detail.
  if (req.Fail) req.Fail(signaling::USBFailure{err->Code, usb::UserAdvice(err->Code), err->Detail});
}

// Returns either the error from Accept or an answer carrying the link's candidates and
// fingerprint; nothing else of the accepted value reaches the app.
asio::awaitable<base::Result<signaling::P2PAnswer>> p2pFromApp(p2p::Server* links, base::Stop stop,
                                                               signaling::P2PRequest r) {
  // Built before the co_await: g++ 12 frees temporaries of a suspending expression too early.
  p2p::Request req{r.AppPeerID, r.DeviceName, r.Candidates, r.Nonce};
  auto got = co_await links->Accept(stop, std::move(req));
  if (!got.Ok()) co_return got.err;
  co_return signaling::P2PAnswer{std::move(got.value.Candidates), std::move(got.value.Fingerprint)};
}

// A failed reverse connect is logged with the target device, addresses and port, and nothing is
// sent back to the app.
asio::awaitable<void> reverseFromApp(usb::Manager* links, base::Stop stop, logging::Logger log,
                                     signaling::ReverseRequest r) {
  auto err = co_await links->ConnectReverse(stop, r.PeerID, r.IPs, r.Port, r.Nonce, r.Tool, r.DeviceName, r.Platform);
  if (err) {
    log.Warn("reverse connect failed", {{"err", err}, {"device", r.DeviceName}, {"ips", r.IPs}, {"port", r.Port}});
  }
}

// The 30 s bound is added to the stop it is given, so an earlier stop still ends the upload
// sooner; the upload blocks, so it runs on the blocking pool rather than on the coroutine's
// executor.
asio::awaitable<void> collectLogs(std::shared_ptr<pluginbus::AccountController> account, base::Executors ex,
                                  logging::Logger log, base::Stop stop) {
  base::Stop bounded = stop.WithTimeout(std::chrono::seconds(30));
  std::function<base::Result<std::string>()> upload = [account, bounded] {
    return account->UploadLogs(bounded, R"({"source":"collect_logs"})");
  };
  auto r = co_await base::OnPool(ex.blocking, std::move(upload));
  if (r.err) {
    log.Warn("collect_logs upload failed", {{"err", r.err}});
  } else {
    log.Info("collect_logs upload ok", {{"url", r.value}});
  }
}

}  // namespace

// Without a key it returns "" before touching the account store; with no signed-in user the token
// is signed over an empty subject.
std::function<std::string()> SignalingAuthToken(std::shared_ptr<auth::Store> accounts, std::string key) {
  return [accounts = std::move(accounts), key = std::move(key)]() -> std::string {
    if (key.empty()) return "";
    auto user = accounts->CurrentUser();
    return signaling::SignalingJWT(key, user ? user->ID : std::string());
  };
}

// links is captured as a raw pointer, so the manager must outlive every handler and every session
// it starts.
signaling::USBHandler USBFromApp(usb::Manager& links, base::Stop stop, logging::Logger log) {
  return [links = &links, stop, log](base::Stop, signaling::USBRequest req) {
    return usbFromApp(links, stop, log, std::move(req));
  };
}

signaling::ReverseHandler ReverseFromApp(usb::Manager& links, base::Stop stop, logging::Logger log) {
  return [links = &links, stop, log](base::Stop, signaling::ReverseRequest r) {
    return reverseFromApp(links, stop, log, std::move(r));
  };
}

// Unlike the other handlers, this one passes on the stop it is called with, so a closing signaling
// connection can cut the upload short.
signaling::CollectLogsHandler CollectLogsForServer(std::shared_ptr<pluginbus::AccountController> account,
                                                   base::Executors ex, logging::Logger log) {
  return [account = std::move(account), ex, log](base::Stop stop) { return collectLogs(account, ex, log, stop); };
}

signaling::P2PHandler P2PFromApp(p2p::Server& links, base::Stop stop) {
  // The link lives under the service's stop, not the signaling connection's.
  return [links = &links, stop](base::Stop, signaling::P2PRequest r) { return p2pFromApp(links, stop, std::move(r)); };
}

// Only the id, name and platform come from the relay entry; the remaining fields of sync::Device
// keep their defaults.
sync::Device RelayDeviceToDevice(const signaling::RelayDevice& d) {
  sync::Device out;
  out.ID = d.ID;
  out.Name = d.Name;
  out.Platform = d.Platform;
  out.Transport = "relay";
  out.Status = "connected";
  return out;
}

}  // namespace ovelis::helper
