// What the service records about this machine at every start, and the autostart registration it
// keeps in line with the settings. The two reports only log; nothing here stops the service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/process.h"
#include "lifecycle/autostart.h"
#include "logging/logger.h"
#include "settings/store.h"
#include "usb/bridge.h"

namespace ovelis::helper {

struct FirewallOptions {
  // Folders searched for the firewall front-ends besides PATH (a desktop PATH often lacks sbin).
  std::vector<std::string> extraDirs = {"/usr/sbin", "/sbin"};
  std::chrono::milliseconds limit{15000};
  int lanPort = 9527;  // rules mentioning it (or Ovelis) are the service's own
};

// A front-end's output as logged: "\r\n" made "\n", trimmed, 2000 bytes at most + "…", and
// " (err: …)" when the program failed.
std::string firewallText(const base::RunResult& r);
// Blocks: runs the first of `nft list ruleset`, `ufw status verbose`, `firewall-cmd --state` that
// exists and logs "firewall profile states" and "firewall helper rule".
void logFirewallState(const logging::Logger& log, const FirewallOptions& opts = {}, const base::Stop* stop = nullptr);
// Logs "apple mobile device service" from the USB backend probe.
asio::awaitable<void> logAppleMobileDeviceState(logging::Logger log, asio::any_io_executor blocking,
                                               usb::ProbeOptions opts = {});

struct AutostartSyncOptions {
  lifecycle::AutostartOptions autostart;
  // The running program; empty: /proc/self/exe.
  std::string self;
  // The parent's process id; 0: the real one.
  int parentPID = 0;
};
// Registers (AutoStart on) or removes (off) the autostart, only when this is the installed copy.
void syncAutostart(const logging::Logger& log, settings::Store& store, const AutostartSyncOptions& opts = {});

}  // namespace ovelis::helper
