/*
 * Registers the helper to start at login. The preferred route is a systemd user service plus
 * timer, written under the config folder and enabled through systemctl --user; the fallback is an
 * XDG autostart desktop entry. EnsureAutostart tries the units first: on success it removes the
 * desktop entry so only one registration remains, and on failure it writes the entry instead. Unit
 * and entry texts embed the cleaned program path with the quoting each format needs. An empty
 * path, or one with a line break, is refused. Every systemctl call goes through one helper that
 * adds --user and applies the options' time limit.
 */
#include "lifecycle/autostart.h"

#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/utf8.h"
#include "lifecycle/paths.h"
#include "platform/files.h"

namespace ovelis::lifecycle {

namespace {

// The client and --user go first, then the subcommand. Output is capped at 16 KiB and the call at
// opts.limit.
base::RunResult systemctl(const AutostartOptions& opts, std::vector<std::string> args) {
  args.insert(args.begin(), {opts.systemctl, "--user"});
  base::RunOptions ro;
  ro.limit = opts.limit;
  ro.maxOutput = 16 * 1024;
  return base::RunProcess(args, ro);
}

// Units go in <config>/systemd/user, the folder the user manager reads.
base::Result<std::string> unitDir() {
  auto cfg = ConfigDir();
  if (!cfg.Ok()) return cfg.err;
  return base::JoinPath(base::JoinPath(cfg.value, "systemd"), "user");
}

base::Result<std::string> autostartDir() {
  auto cfg = ConfigDir();
  if (!cfg.Ok()) return cfg.err;
  return base::JoinPath(cfg.value, "autostart");
}

// A unit file's quoting: specifiers and variables would otherwise be expanded by the manager.
std::string systemdQuoted(const std::string& path) {
  // Example: /home/a%b$c becomes "/home/a%%b$$c" inside the surrounding quotes. A backslash or
  // double quote gets a backslash, so the quoted word survives unquoting.
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') out += "%%";
    else if (c == '$') out += "$$";
    else if (c == '\\' || c == '"') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// A desktop entry's Exec quoting, then its string escaping of backslashes.
std::string desktopQuoted(const std::string& path) {
  // First stage: inside the double quotes, a double quote, backquote, $ or backslash gets a
  // backslash, and % is doubled.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  out += "\"";
  // Second stage doubles every backslash. For /a$b, the first stage gives /a, a backslash, then
  // $b, and the file holds two backslashes there. Reading the entry's string turns them back into
  // one, and Exec unquoting then drops it.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return escaped;
}

// An empty path, or one with CR or LF, is refused; a line break would end the key and start a new
// line in the file.
bool unsafeInFile(const std::string& path) { return path.find_first_of("\n\r") != std::string::npos || path.empty(); }

}  // namespace

base::Result<std::string> InstallPath() {
  auto dir = DataDir();
  if (!dir.Ok()) return dir.err;
  return base::JoinPath(dir.value, kInstalledProgram);
}

base::Result<std::string> ConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when absolute; a relative or empty value falls back to
  // HOME/.config.
  if (x && x[0] == '/') return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Error::New("cannot determine the home folder");
  return base::JoinPath(home, ".config");
}

std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Splitting on '/' with i running up to size() inclusive also takes the piece after the last
  // slash. Example: "//a/./b/" keeps a and b and becomes "/a/b"; "a/../b" stays as it is; "" and
  // "./" become ".".
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

base::Result<std::string> serviceUnitText(const std::string& program) {
  // Checked before quoting, because systemdQuoted does not escape line breaks.
  if (unsafeInFile(program)) return base::Error::New("program path cannot be written into a unit: " + program);
  return "[Unit]\n"
         "Description=Ovelis helper: live previews of design tools on phones and tablets\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=" +
         systemdQuoted(program) +
         "\n"
         // A crash or kill is answered within seconds; the timer covers everything else.
         "Restart=on-failure\n"
         "RestartSec=5\n";
}

// OnStartupSec=0 fires as soon as the user manager starts, and OnCalendar every five minutes with
// 10 s accuracy. Installing into timers.target is what makes enable keep it across logins.
std::string timerUnitText() {
  return "[Unit]\n"
         "Description=Starts the Ovelis helper at login and again within 5 minutes whenever it is not running\n"
         "\n"
         "[Timer]\n"
         "OnStartupSec=0\n"
         "OnCalendar=*:0/5\n"
         "AccuracySec=10s\n"
         "Unit=" +
         std::string(kServiceUnit) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

base::Result<std::string> autostartEntryText(const std::string& program) {
  // Same refusal as for the unit file, since desktopQuoted does not escape line breaks either.
  if (unsafeInFile(program)) return base::Error::New("program path cannot be written into an entry: " + program);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ovelis Helper\n"
         "Comment=Live previews of design tools on phones and tablets\n"
         "Exec=" +
         desktopQuoted(program) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Takes the text between "path=" and the next " ;"; for the sample below that is /x/helper. If
// either marker is missing the result is empty, which never equals a cleaned path, because
// CleanPath never returns an empty string.
std::string execStartPath(const std::string& shown) {
  // "{ path=/x/helper ; argv[]=/x/helper ; ignore_errors=no ; ... }"
  auto at = shown.find("path=");
  if (at == std::string::npos) return "";
  at += 5;
  auto end = shown.find(" ;", at);
  if (end == std::string::npos) return "";
  return shown.substr(at, end - at);
}

// Matches only when the timer is enabled and the service's ExecStart program equals the cleaned
// path. Any systemctl failure counts as no match, which makes the caller rewrite the units.
bool supervisorTaskMatches(const std::string& program, const AutostartOptions& opts) {
  auto enabled = systemctl(opts, {"is-enabled", kTimerUnit});
  if (enabled.err || base::TrimSpace(enabled.output) != "enabled") return false;
  auto shown = systemctl(opts, {"show", kServiceUnit, "--property=ExecStart", "--value"});
  if (shown.err) return false;
  return execStartPath(shown.output) == CleanPath(program);
}

base::Error ensureSupervisorTask(const std::string& program, const AutostartOptions& opts) {
  // A registration that already matches is left untouched, so repeated calls do no writes or
  // reloads.
  if (supervisorTaskMatches(program, opts)) return {};
  auto dir = unitDir();
  if (!dir.Ok()) return dir.err;
  // The unit holds the cleaned path so that the later comparison against CleanPath(program) can
  // match.
  auto service = serviceUnitText(CleanPath(program));
  if (!service.Ok()) return base::Error::Wrap("write task xml", service.err);
  const std::string servicePath = base::JoinPath(dir.value, kServiceUnit);
  const std::string timerPath = base::JoinPath(dir.value, kTimerUnit);
  // Each write runs only if the one before it succeeded, so the first failure is the one reported.
  base::Error werr = base::MkdirAll(dir.value, 0700);
  if (!werr) werr = base::WriteFileAtomic(servicePath, service.value, "unit", 0644);
  if (!werr) werr = base::WriteFileAtomic(timerPath, timerUnitText(), "unit", 0644);
  if (werr) return base::Error::Wrap("write task xml", werr);

  // The manager must reload before it sees the new unit files. Enable runs only after a successful
  // reload; otherwise the reload's result is the one reported.
  auto reload = systemctl(opts, {"daemon-reload"});
  auto run = reload.err ? reload : systemctl(opts, {"enable", "--now", kTimerUnit});
  if (run.err) {
    // Nothing half-registered stays behind.
    platform::Remove(timerPath);
    platform::Remove(servicePath);
    return base::Error::New("schtasks /create: " + run.err.Text() + ": " + base::TrimSpace(run.output));
  }
  // Checked again after success, so units that systemctl accepted but that do not show the
  // expected program still fail, and the caller falls back.
  if (!supervisorTaskMatches(program, opts)) {
    return base::Error::New("schtasks reported success but the task is not registered");
  }
  return {};
}

// Results are ignored, since a timer that is not there makes disable fail and that is not an error
// here. The final reload makes the manager drop the removed units.
void removeSupervisorTask(const AutostartOptions& opts) {
  systemctl(opts, {"disable", "--now", kTimerUnit});
  auto dir = unitDir();
  if (!dir.Ok()) return;
  platform::Remove(base::JoinPath(dir.value, kTimerUnit));
  platform::Remove(base::JoinPath(dir.value, kServiceUnit));
  systemctl(opts, {"daemon-reload"});
}

// The entry also holds the cleaned path. The folder is created with mode 0700 and the file written
// atomically.
base::Error ensureRunKey(const std::string& program) {
  auto dir = autostartDir();
  if (!dir.Ok()) return dir.err;
  auto entry = autostartEntryText(CleanPath(program));
  if (!entry.Ok()) return entry.err;
  if (auto err = base::MkdirAll(dir.value, 0700)) return err;
  return base::WriteFileAtomic(base::JoinPath(dir.value, kAutostartEntry), entry.value, "autostart entry", 0644);
}

void removeRunKey() {
  auto dir = autostartDir();
  if (dir.Ok()) platform::Remove(base::JoinPath(dir.value, kAutostartEntry));
}

Autostart EnsureAutostart(const std::string& program, const AutostartOptions& opts) {
  auto taskErr = ensureSupervisorTask(program, opts);
  if (!taskErr) {
    // Only one registration should stay, so with the timer in place the autostart entry is
    // removed.
    removeRunKey();
    return {kMechanismTask, {}};
  }
  // Both routes failed: no mechanism is returned, and the error names both causes while keeping
  // the task error as the cause.
  if (auto keyErr = ensureRunKey(program)) {
    return {"", base::Error::WithCause("scheduled task: " + taskErr.Text() + "; run key: " + keyErr.Text(), taskErr)};
  }
  // The fallback worked but still carries the task error, so the caller can show why there is no
  // crash recovery.
  return {kMechanismRunKey,
          base::Error::Wrap("scheduled task unavailable, fell back to Run key (no crash recovery)", taskErr)};
}

// Both removals ignore their own failures, so this always returns no error.
base::Error RemoveAutostart(const AutostartOptions& opts) {
  removeSupervisorTask(opts);
  removeRunKey();
  return {};
}

base::Error StartSupervised(const AutostartOptions& opts) {
  auto r = systemctl(opts, {"start", kServiceUnit});
  if (!r.err) return {};
  // A failure gains systemctl's trimmed output when there is any, so the message says more than
  // the exit status.
  auto out = base::TrimSpace(r.output);
  if (out.empty()) return r.err;
  return base::Error::New(r.err.Text() + ": " + out);
}

}  // namespace ovelis::lifecycle
