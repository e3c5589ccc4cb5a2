// The LAN address watcher: keeps the QR payload the plug-ins show and the advertised addresses
// current, every 15 s and at once when the address refresh queue is poked (after a sign-in change).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "base/stop.h"
#include "logging/logger.h"

namespace ovelis::helper {

struct AddressWatch {
  std::function<int()> Port;                                // the LAN server's bound port, 0 until bound
  std::function<std::vector<std::string>()> LocalIPs;       // the LAN server's advertised addresses
  std::function<std::optional<auth::User>()> CurrentUser;   // the signed-in account, if any
  std::function<void(const std::string&)> SetQRPayload;     // to the plug-ins
  std::function<void()> RefreshIPs;                         // mDNS; empty when mDNS is off
  std::function<void()> PublishIPs;                         // signaling; empty without signaling
  // The preview page's address for phones (the first LAN address; empty without one), at the
  // first round and whenever the address list changes.
  std::function<void(const std::string&)> SetPreviewAddress;
  // The terminal banner: called with the first address list and the port, and again whenever
  // the list changes, since the addresses it shows are then stale.
  std::function<void(const std::vector<std::string>&, int)> ShowPreview;
  std::chrono::milliseconds Interval{15000};
  logging::Logger Log;
};

// The LAN server's port once bound; 0 when the stop fired first.
int waitForPort(const base::Stop& stop, const std::function<int()>& port);

// Runs until the stop; never fails.
base::Error WatchLANAddresses(const base::Stop& stop, base::SignalQueue& refresh, const AddressWatch& w);

// The preview page's address for phones: the first LAN address; empty without one.
std::string PreviewAddress(const std::vector<std::string>& ips, int port);

// The preview-page addresses and a QR code of the first one, for a terminal.
std::string PreviewBanner(const std::vector<std::string>& ips, int port);
// Prints PreviewBanner when stdout is a terminal, in one write so that a log line from another
// thread cannot land inside the QR code.
void PrintPreviewBanner(const std::vector<std::string>& ips, int port);

}  // namespace ovelis::helper
