// Starting the service at login and again whenever it has stopped, per user and without root.
// Preferred: a systemd user service with a timer (at login and every 5 minutes; a start while the
// service runs does nothing, and a second instance started otherwise exits through the instance
// lock), reported as "scheduled-task". When no user manager answers: an XDG autostart entry
// (login only), reported as "run-key". The service keeps the registration in line with its
// settings at every start; the launcher repairs it before starting the service.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace ovelis::lifecycle {

inline constexpr char kMechanismTask[] = "scheduled-task";
inline constexpr char kMechanismRunKey[] = "run-key";
inline constexpr char kServiceUnit[] = "ovelis-helper.service";
inline constexpr char kTimerUnit[] = "ovelis-helper.timer";
inline constexpr char kAutostartEntry[] = "OvelisHelper.desktop";
inline constexpr char kInstalledProgram[] = "helper";

struct AutostartOptions {
  // The service manager's client (a name is looked up in PATH) and how long one call may take.
  std::string systemctl = "systemctl";
  std::chrono::milliseconds limit{15000};
};

// DataDir joined with "helper": where the installer puts the service.
base::Result<std::string> InstallPath();
// $XDG_CONFIG_HOME when set and absolute, else ~/.config.
base::Result<std::string> ConfigDir();
// Redundant separators and "." elements removed (".." is kept: it may cross a symbolic link).
std::string CleanPath(const std::string& path);

struct Autostart {
  std::string mechanism;  // "scheduled-task", "run-key" or empty
  base::Error err;        // with "run-key", why the preferred way failed
};
Autostart EnsureAutostart(const std::string& program, const AutostartOptions& opts = {});
// Removes both registrations; never fails (what is not there is not an error). A running
// service keeps running.
base::Error RemoveAutostart(const AutostartOptions& opts = {});
// Starts the registered service through the service manager (what the launcher tries first).
base::Error StartSupervised(const AutostartOptions& opts = {});

// Building blocks, exposed for tests.
base::Error ensureSupervisorTask(const std::string& program, const AutostartOptions& opts);
bool supervisorTaskMatches(const std::string& program, const AutostartOptions& opts);
void removeSupervisorTask(const AutostartOptions& opts);
base::Error ensureRunKey(const std::string& program);
void removeRunKey();
// The unit and entry files; empty with an error for a path no unit can hold (a line break).
base::Result<std::string> serviceUnitText(const std::string& program);
std::string timerUnitText();
base::Result<std::string> autostartEntryText(const std::string& program);
// The program of "ExecStart" as `systemctl show --property=ExecStart --value` prints it.
std::string execStartPath(const std::string& shown);

}  // namespace ovelis::lifecycle
