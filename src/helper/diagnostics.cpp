/*
 * Startup checks that only log: the first firewall front-end found and its rules, the USB backend
 * probe, and the autostart registration brought in line with the AutoStart setting. Each failure
 * is logged and the work carries on.
 */
#include "helper/diagnostics.h"

#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ovelis::helper {

namespace {

// Falls back to the given path when it cannot be resolved, so the comparison still runs.
std::string resolved(const std::string& path) {
  std::error_code ec;
  std::string real = platform::RealPath(path, ec);
  return ec ? path : real;
}

}  // namespace

std::string firewallText(const base::RunResult& r) {
  std::string out;
  for (std::size_t i = 0; i < r.output.size(); ++i) {
    // Only a "\r" directly before a "\n" is dropped; a lone "\r" stays.
    if (r.output[i] == '\r' && i + 1 < r.output.size() && r.output[i + 1] == '\n') continue;
    out += r.output[i];
  }
  // The text is trimmed and capped before the error note is added, so the note itself is never
  // cut.
  out = base::CapText(base::TrimSpace(out), 2000);
  if (r.err) out += " (err: " + r.err.Text() + ")";
  return out;
}

void logFirewallState(const logging::Logger& parent, const FirewallOptions& opts, const base::Stop* stop) {
  auto log = parent.With({{"component", "fwcheck"}});
  struct frontEnd {
    const char* program;
    std::vector<std::string> args;
  };
  const std::vector<frontEnd> candidates = {
      {"nft", {"list", "ruleset"}}, {"ufw", {"status", "verbose"}}, {"firewall-cmd", {"--state"}}};
  auto dirs = base::PathDirs();
  dirs.insert(dirs.end(), opts.extraDirs.begin(), opts.extraDirs.end());
  // Candidates are tried in this order; the return below means only the first program found is
  // run.
  for (const auto& fe : candidates) {
    std::string path = base::FindProgram(fe.program, dirs);
    if (path.empty()) continue;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), fe.args.begin(), fe.args.end());
    base::RunOptions ro;
    ro.limit = opts.limit;
    ro.stop = stop;
    auto r = base::RunProcess(argv, ro);
    log.Info("firewall profile states", {{"netsh", firewallText(r)}, {"program", fe.program}});
    // The service's own rule: whatever line names its port or its name.
    std::string rule;
    const std::string port = std::to_string(opts.lanPort);
    std::size_t at = 0;
    // Each line, including a last one without a newline, is trimmed. It is kept when it names the
    // service in any letter case or contains the port's digits; kept lines are joined with
    // newlines.
    while (at < r.output.size()) {
      auto end = r.output.find('\n', at);
      if (end == std::string::npos) end = r.output.size();
      std::string line = base::TrimSpace(std::string_view(r.output).substr(at, end - at));
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("ovelis") != std::string::npos || line.find(port) != std::string::npos) {
        rule += (rule.empty() ? "" : "\n") + line;
      }
      at = end + 1;
    }
    if (rule.empty()) rule = "no rule mentions Ovelis or port " + port;
    // A copy with its output swapped for the matched lines, so firewallText still appends the
    // original error note.
    base::RunResult shown = r;
    shown.output = rule;
    log.Info("firewall helper rule", {{"netsh", firewallText(shown)}, {"program", fe.program}});
    return;
  }
  // Reached only when none of the candidate programs was found.
  log.Info("firewall profile states", {{"netsh", "no firewall front-end found (nft, ufw, firewall-cmd)"}});
}

asio::awaitable<void> logAppleMobileDeviceState(logging::Logger log, asio::any_io_executor blocking,
                                               usb::ProbeOptions opts) {
  // The probe is awaited on the blocking executor, and its result is logged as is; an unreachable
  // mux is shown as "NO: " followed by its error.
  auto st = co_await usb::ProbeBackend(blocking, std::move(opts));
  log.With({{"component", "usbcheck"}})
      .Info("apple mobile device service", {{"usbmuxdReachable", st.MuxReachable ? "yes" : "NO: " + st.MuxError},
                                            {"service", st.ServiceState},
                                            {"driver", st.DriverPath},
                                            {"driverPresent", st.DriverPresent},
                                            {"sc", st.ServiceQuery}});
}

void syncAutostart(const logging::Logger& log, settings::Store& store, const AutostartSyncOptions& opts) {
  int ppid = opts.parentPID ? opts.parentPID : static_cast<int>(platform::ParentProcessId());
  // A parent process id of 1 leaves the registration alone entirely: nothing is added and nothing
  // is removed.
  if (ppid == 1) {
    log.Debug("autostart: managed by launchd; skipping re-registration");
    return;
  }
  std::string exe = opts.self;
  if (exe.empty()) {
    std::error_code ec;
    exe = platform::ExecutablePath(ec);
    if (ec) {
      log.Warn("autostart: cannot resolve executable", {{"err", base::Error::FromCode(ec)}});
      return;
    }
  }
  auto install = lifecycle::InstallPath();
  if (!install.Ok()) return;
  // Both paths are resolved and cleaned before they are compared, so a symlink to the installed
  // binary still counts as the installed copy.
  std::string exeResolved = resolved(exe), installResolved = resolved(install.value);
  if (lifecycle::CleanPath(exeResolved) != lifecycle::CleanPath(installResolved)) {
    log.Debug("autostart: skipping (not running from install path)", {{"exe", exeResolved}, {"install", installResolved}});
    return;
  }
  if (store.Snapshot().AutoStart) {
    auto r = lifecycle::EnsureAutostart(exeResolved, opts.autostart);
    // An error with a mechanism means something was still registered. An error without one means
    // nothing was.
    if (r.err && r.mechanism.empty()) {
      log.Warn("autostart: register failed", {{"err", r.err}});
    } else if (r.err) {
      log.Warn("autostart: registered without supervision", {{"mechanism", r.mechanism}, {"err", r.err}});
    } else {
      log.Info("autostart: registered", {{"mechanism", r.mechanism}});
    }
    return;
  }
  // With AutoStart off, the registration is removed; a failure only logs.
  if (auto err = lifecycle::RemoveAutostart(opts.autostart)) log.Warn("autostart: unregister failed", {{"err", err}});
}

}  // namespace ovelis::helper
