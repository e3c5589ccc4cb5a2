/*
 * Waits for the LAN server's port, then sets the QR payload, the preview address and the terminal
 * banner once. After that it re-checks them on every refresh signal or interval tick until the
 * stop fires. Callbacks that are left empty are skipped.
 */
#include "helper/discovery_wiring.h"

#include "discovery/qr.h"
#include "discovery/qr_render.h"
#include "platform/console.h"

namespace ovelis::helper {

int waitForPort(const base::Stop& stop, const std::function<int()>& port) {
  for (;;) {
    int p = port();
    if (p != 0) return p;
    // Polls every 10 ms. A stop during the wait returns 0, and the watcher exits without setting
    // anything.
    if (stop.WaitFor(std::chrono::milliseconds(10))) return 0;
  }
}

base::Error WatchLANAddresses(const base::Stop& stop, base::SignalQueue& refresh, const AddressWatch& w) {
  int port = waitForPort(stop, w.Port);
  if (port == 0) return {};
  auto payloadFor = [&](const std::vector<std::string>& ips) {
    auto u = w.CurrentUser ? w.CurrentUser() : std::nullopt;
    return discovery::BuildQRPayload(ips, port, u ? u->ID : "", u ? u->Email : "");
  };
  auto ips = w.LocalIPs();
  auto payload = payloadFor(ips);
  w.Log.Info("qr payload ips", {{"ips", ips}, {"port", port}});
  if (w.SetQRPayload) w.SetQRPayload(payload);
  if (w.SetPreviewAddress) w.SetPreviewAddress(PreviewAddress(ips, port));
  if (w.ShowPreview) w.ShowPreview(ips, port);
  while (!stop.Fired()) {
    // A poke or the tick, whichever comes first.
    refresh.Wait(stop.WithTimeout(w.Interval));
    if (stop.Fired()) break;
    auto now = w.LocalIPs();
    // The payload is rebuilt every round even when the addresses are unchanged, because a sign-in
    // change alters its uid and e-mail.
    auto next = payloadFor(now);
    if (next != payload) {
      payload = next;
      if (w.SetQRPayload) w.SetQRPayload(payload);
    }
    if (now != ips) {
      w.Log.Info("usable LAN IPv4 set changed; re-advertising", {{"from", ips}, {"to", now}});
      if (w.RefreshIPs) w.RefreshIPs();
      if (w.PublishIPs) w.PublishIPs();
      // The phone address depends only on the first entry. Going from ["a","b"] to ["a","c"] sends
      // nothing here, though ShowPreview still runs.
      if (w.SetPreviewAddress && PreviewAddress(now, port) != PreviewAddress(ips, port)) {
        w.SetPreviewAddress(PreviewAddress(now, port));
      }
      if (w.ShowPreview) w.ShowPreview(now, port);
      // The new list becomes the baseline only after every callback has compared against the old
      // one.
      ips = std::move(now);
    }
  }
  return {};
}

std::string PreviewAddress(const std::vector<std::string>& ips, int port) {
  return ips.empty() ? std::string() : "http://" + ips.front() + ":" + std::to_string(port) + "/";
}

std::string PreviewBanner(const std::vector<std::string>& ips, int port) {
  // The loopback line is written even with no LAN address. The QR code follows only when there is
  // a first address and it encodes.
  std::string out = "Preview in a browser: http://127.0.0.1:" + std::to_string(port) + "/\n";
  for (const auto& ip : ips) out += "  from a phone on this network: http://" + ip + ":" + std::to_string(port) + "/\n";
  if (auto first = PreviewAddress(ips, port); !first.empty()) {
    std::string qr = discovery::QRTerminal(first);
    if (!qr.empty()) out += "Scan with a phone camera:\n" + qr;
  }
  return out;
}

void PrintPreviewBanner(const std::vector<std::string>& ips, int port) {
  if (!platform::IsTerminal(platform::StdStream::kOut)) return;
  // A terminal takes one write() whole, and the console log writes each line with one too.
  logging::FdWriter(platform::StdHandle(platform::StdStream::kOut)).Write(PreviewBanner(ips, port));
}

}  // namespace ovelis::helper
