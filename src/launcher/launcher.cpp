/*
 * Runs the launcher's single pass and reports it. StartInstalledHelper probes the plug-in bus port
 * on loopback, then tries a supervised start and a direct spawn in turn, and records each attempt
 * in a StartReport. BoxFor turns the report's outcome into flags, a title and a text. messageBox
 * shows that through zenity, the terminal, or standard output when OV_LAUNCHER_NO_UI is 1. Main
 * ties these together and opens the logs folder only when the start failed and the person answered
 * Yes. The icon kind sits in the bits masked by 0xF0, and the Yes/No request in a separate bit.
 */
#include "launcher/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/asio.h"
#include "base/fs.h"
#include "base/process.h"
#include "lifecycle/files.h"
#include "lifecycle/paths.h"
#include "platform/console.h"
#include "platform/files.h"

namespace ovelis::launcher {

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kIconInfo = 0x40, kIconWarning = 0x30, kIconError = 0x10, kYesNo = 0x04;
constexpr int kIDOK = 1, kIDYES = 6, kIDNO = 7;
constexpr const char* kNoDataDir = "%APPDATA%\\Ovelis";

// When the data folder cannot be resolved, the placeholder text stands in, so the message can
// still tell the person where to look.
std::string dataDirText() {
  auto d = lifecycle::DataDir();
  return d.Ok() ? d.value : kNoDataDir;
}

// A display counts only when DISPLAY or WAYLAND_DISPLAY is set and non-empty; an empty variable is
// treated as unset.
bool hasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* s = std::getenv(v); s && *s) return true;
  }
  return false;
}

// Fallback dialog on standard error. A plain message returns OK at once. A Yes/No question answers
// No without asking when standard input is not a terminal; otherwise it answers Yes only when the
// typed line starts with y or Y, so an empty line or end of input means No.
int terminalBox(unsigned flags, const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s\n\n%s\n", title.c_str(), text.c_str());
  if (!(flags & kYesNo)) return kIDOK;
  if (!platform::IsTerminal(platform::StdStream::kIn)) return kIDNO;
  std::fprintf(stderr, "[y/N] ");
  std::string answer;
  std::getline(std::cin, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y') ? kIDYES : kIDNO;
}

}  // namespace

void StartReport::step(const std::string& name, const base::Error& err) {
  // Each step becomes one line, such as "direct spawn: ok", or the step name, a colon and the
  // error text.
  Steps.push_back(name + (err ? ": " + err.Text() : ": ok"));
}

std::string StartReport::Trace() const {
  std::string out;
  // Lines are joined with a newline between them and none after the last.
  for (std::size_t i = 0; i < Steps.size(); ++i) out += (i ? "\n" : "") + Steps[i];
  return out;
}

// Used in a step label; an empty mechanism means EnsureAutostart registered nothing.
std::string mechName(const std::string& mechanism) { return mechanism.empty() ? "failed" : mechanism; }

// The connect runs on a private io_context for at most `dial`. Its handler can only run inside
// run_for, so the captured flag is still alive when it is set. A connect still pending when time
// runs out leaves it false.
bool helperReachable(std::chrono::milliseconds dial) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(),
                             static_cast<unsigned short>(lifecycle::pluginBusPortNow()));
  bool ok = false;
  sock.async_connect(ep, [&](boost::system::error_code ec) { ok = !ec; });
  io.run_for(dial);
  boost::system::error_code ec;
  sock.close(ec);
  return ok;
}

// The deadline is checked only after an attempt, so even a zero timeout probes once. When each
// dial times out, a round takes about 550 ms (a 300 ms dial plus a 250 ms pause). A 12 s timeout
// then gives roughly 22 attempts and may end slightly past the deadline.
bool helperUpWithin(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (helperReachable(std::chrono::milliseconds(300))) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

StartReport StartInstalledHelper(std::chrono::milliseconds timeout, const Options& opts) {
  StartReport r;
  // A service that already answers is left alone: no registration is repaired and nothing is
  // started.
  if (helperReachable(opts.firstCheck)) {
    r.Outcome = OutcomeAlreadyRunning;
    return r;
  }
  auto program = lifecycle::InstallPath();
  if (!program.Ok()) {
    r.Err = program.err;
    return r;
  }
  // Stat only checks that the file is there; the error carries the path, so the message shows
  // which program is gone.
  platform::FileInfo st;
  if (auto ec = platform::Stat(program.value, st)) {
    r.Outcome = OutcomeMissing;
    r.Err = base::Error::Wrap(program.value, base::Error::FromCode(ec));
    return r;
  }
  // Registration is repaired before any start, and its result is only recorded as a step: a failed
  // registration does not stop the direct spawn below.
  auto reg = lifecycle::EnsureAutostart(program.value, opts.autostart);
  r.step("register autostart (" + mechName(reg.mechanism) + ")", reg.err);
  // The supervised start is tried only when the timer-backed registration took. If it fails, or
  // the service does not answer within `timeout`, control falls through to a direct spawn, so the
  // total wait can reach twice `timeout`.
  if (reg.mechanism == lifecycle::kMechanismTask) {
    auto err = lifecycle::StartSupervised(opts.autostart);
    r.step("schtasks /run", err);
    if (!err && helperUpWithin(timeout)) {
      r.Outcome = OutcomeStarted;
      r.Mechanism = lifecycle::kMechanismTask;
      return r;
    }
  }
  auto err = base::StartDetached({program.value}, true);
  r.step("direct spawn", err);
  if (err) {
    r.Err = err;
    return r;
  }
  if (helperUpWithin(timeout)) {
    r.Mechanism = "direct";
    // A directly spawned service still counts as Started when the timer registration exists. With
    // the autostart entry, or with no registration, it is reported as unsupervised.
    r.Outcome = reg.mechanism == lifecycle::kMechanismTask ? OutcomeStarted : OutcomeStartedUnsupervised;
    return r;
  }
  r.Err = base::Error::New("helper did not answer on 127.0.0.1:" + std::to_string(lifecycle::pluginBusPortNow()) +
                           " within " + base::FormatLimit(timeout));
  return r;
}

// Steps come before the final error, so the trace reads in the order the attempts happened.
std::string diagnostics(const StartReport& r) {
  std::string out = "诊断信息：\n";
  if (!r.Steps.empty()) out += r.Trace() + "\n";
  if (r.Err) out += r.Err.Text() + "\n";
  return out;
}

// Only the failure case asks Yes/No, and Main reads that answer to decide whether to open the logs
// folder. OutcomeMissing shows `dataDir` inside its instructions.
Box BoxFor(const StartReport& r, const std::string& dataDir) {
  switch (r.Outcome) {
    case OutcomeAlreadyRunning:
      return {kIconInfo, "Ovelis 助手正在运行",
              "后台服务一切正常。\n\n如果设计软件的面板仍然提示无法连接，请重启一次设计软件；若仍不行，点击面板登录页的「上报诊断日志」，"
              "我们能直接看到原因。"};
    case OutcomeStarted:
      return {kIconInfo, "Ovelis 助手已启动",
              "后台服务已经起来了，回到设计软件里重试即可。\n\n开机自动启动和崩溃自动恢复也已经重新登记，下次不用再打开这里。"};
    case OutcomeStartedUnsupervised:
      return {kIconWarning, "助手已启动，但无法自动恢复",
              "后台服务现在可以用了，但这台电脑不允许创建后台守护任务（通常是公司的组策略或安全软件限制）。\n\n"
              "影响：服务如果崩溃或被拦截，不会自动重启，需要再打开一次这个程序。\n\n"
              "如果这台电脑由公司统一管理，可以请 IT 允许 Ovelis 创建计划任务。\n\n" +
                  diagnostics(r)};
    case OutcomeMissing:
      return {kIconError, "找不到 Ovelis 助手程序",
              "后台服务的程序文件不存在，绝大多数情况是被杀毒软件删除了。\n\n"
              "请到杀毒软件的「病毒防护 → 保护历史记录 / 隔离区」中恢复 helper.exe，并把下面这个文件夹加入信任（排除）列表，然后重新安装 "
              "Ovelis：\n" +
                  dataDir + "\n\n直接重装而不加白名单，通常会被再删一次。\n\n" + diagnostics(r)};
    // Covers OutcomeFailed and any value not listed above.
    default:
      return {kIconError | kYesNo, "无法启动 Ovelis 助手",
              "已经尝试了所有自动修复手段但没能把后台服务拉起来。\n\n请把这个窗口截图发给我们；日志文件夹里的 helper.log 也能帮我们定位。\n\n" +
                  diagnostics(r) + "\n是否现在打开日志文件夹？"};
  }
}

int messageBox(unsigned flags, const std::string& title, const std::string& text) {
  // The switch skips every dialog and answers Yes, whatever the flags ask.
  if (const char* v = std::getenv("OV_LAUNCHER_NO_UI"); v && std::string(v) == "1") {
    std::printf("[%#x] %s\n%s\n", flags, title.c_str(), text.c_str());
    std::fflush(stdout);
    return kIDYES;
  }
  // A NUL byte cannot travel in a process argument, so such text is refused with 0 rather than
  // shown cut short.
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return 0;
  // Without a display, or without a zenity found on PATH, the message goes to the terminal
  // instead.
  if (!hasDisplay() || base::FindProgram("zenity", base::PathDirs()).empty()) return terminalBox(flags, title, text);
  std::string kind = "--info";
  // A question takes precedence over the icon bits. Otherwise the bits masked by 0xF0 pick warning
  // or error, and anything else shows as info.
  if (flags & kYesNo) kind = "--question";
  else if ((flags & 0xF0) == kIconWarning) kind = "--warning";
  else if ((flags & 0xF0) == kIconError) kind = "--error";
  std::vector<std::string> argv = {"zenity", kind, "--title=" + title, "--text=" + text, "--no-markup", "--width=520"};
  if (flags & kYesNo) {
    argv.push_back("--icon-name=dialog-error");
    argv.push_back("--ok-label=是");
    argv.push_back("--cancel-label=否");
  }
  base::RunOptions ro;
  ro.limit = std::chrono::hours(12);  // a person answers; nothing else waits on it
  auto r = base::RunProcess(argv, ro);
  // If zenity could not be started at all, the terminal still gets the message.
  if (!r.started) return terminalBox(flags, title, text);
  // zenity exits 0 for its OK button, labelled Yes here; any other status, such as from cancelling
  // or closing the window, counts as No.
  if (flags & kYesNo) return r.exitCode == 0 ? kIDYES : kIDNO;
  return kIDOK;
}

void openLogsFolder() {
  base::StartDetached({"xdg-open", base::JoinPath(dataDirText(), lifecycle::kLogsDir)}, true);
}

int Main() {
  // Twelve seconds bound each wait for the service to answer.
  auto report = StartInstalledHelper(std::chrono::seconds(12));
  auto box = BoxFor(report, dataDirText());
  int answer = messageBox(box.flags, box.title, box.text);
  // Only a failed start offers the logs folder; the answer to any other box is ignored.
  if (report.Outcome == OutcomeFailed && answer == kIDYES) openLogsFolder();
  return 0;
}

}  // namespace ovelis::launcher
