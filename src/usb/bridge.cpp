// Android devices through adb, the probe of usbmuxd, and the coded diagnosis of a search that
// found nothing.
#include "usb/bridge.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <sstream>

#include "base/process.h"
#include "base/utf8.h"
#include "netutil/natprobe.h"
#include "platform/files.h"
#include "platform/net.h"

namespace ovelis::usb {

namespace {

// Strips trailing, then leading whitespace; an all-space string comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.erase(0, start);
}

// adb's complaint goes with the error: "exit status 1" alone says nothing about why.
base::Error withOutput(const base::RunResult& r) {
  // adb's output, trimmed, flattened to one line and capped at 300 bytes, is put after the error
  // text, and the original error stays as the cause; empty output leaves the error as it is.
  std::string out = trimmed(r.output);
  if (out.empty()) return r.err;
  for (auto& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  out = base::CapText(out, 300);
  return base::Error::WithCause(r.err.Text() + " (" + out + ")", r.err);
}

base::RunResult runAdb(std::vector<std::string> args, const AdbOptions& opts) {
  // The program goes first in argv: `opts.program` when set, else adbPath's lookup.
  args.insert(args.begin(), opts.program.empty() ? adbPath(opts.dataDir) : opts.program);
  base::RunOptions ro;
  ro.limit = opts.limit;
  ro.stop = opts.stop;
  return base::RunProcess(args, ro);
}

}  // namespace

std::string adbPath(const std::string& dataDir) {
  const char* env = std::getenv("OV_ADB_PATH");
  if (env && *env) return env;
  if (!dataDir.empty()) {
    std::string p = dataDir + "/platform-tools/adb";
    platform::FileInfo st;
    // Used only when the stat succeeds and the path is not a directory; otherwise the bare name is
    // left to the PATH search.
    if (!platform::Stat(p, st) && st.kind != platform::FileKind::kDirectory) return p;
  }
  return "adb";
}

std::vector<AndroidDevice> ParseAdbDevices(const std::string& output) {
  std::vector<AndroidDevice> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> f;
    // At most three words are kept, so only a line of exactly two words with state "device"
    // counts: "emulator-5554 device" is taken, while "X unauthorized", the "List of devices
    // attached" header (three kept words) and a line with extra fields are not.
    for (std::string w; fields >> w && f.size() < 3;) f.push_back(w);
    if (f.size() == 2 && f[1] == "device") out.push_back(AndroidDevice{f[0]});
  }
  return out;
}

std::string adbServerAddress(const std::string& server) {
  if (server == "none") return "";
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  std::string where = server;
  if (where.empty()) {
    std::string sock = env("ADB_SERVER_SOCKET");
    std::string host = env("ANDROID_ADB_SERVER_ADDRESS"), port = env("ANDROID_ADB_SERVER_PORT");
    if (sock.rfind("tcp:", 0) == 0) {
      where = sock.substr(4);
      if (where.find(':') == std::string::npos) where = "127.0.0.1:" + where;
    } else if (!sock.empty()) {
      return "";  // a socket kind we do not speak: leave it to adb
    } else {
      where = (host.empty() ? "127.0.0.1" : host) + ":" + (port.empty() ? "5037" : port);
    }
  }
  if (where.rfind("localhost:", 0) == 0) where = "127.0.0.1" + where.substr(9);
  boost::asio::ip::udp::endpoint ep;
  if (!netutil::parseHostPort4(where, ep)) return "";
  // The address is printed back in normal form, host:port.
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

// The device list from the adb server itself; nothing when no server answers as one should (adb
// is then run, which starts one).
std::optional<std::vector<AndroidDevice>> askServer(const std::string& address, std::chrono::milliseconds limit) {
  boost::asio::ip::udp::endpoint ep;
  if (!netutil::parseHostPort4(address, ep)) return std::nullopt;
  // One deadline covers connect, send and both reads, so the whole exchange stays within `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  platform::BlockingTCP conn;
  if (conn.Connect(boost::asio::ip::tcp::endpoint(ep.address(), ep.port()), deadline)) return std::nullopt;
  auto readExact = [&](std::size_t n) -> std::optional<std::string> {
    std::string in;
    if (conn.ReadExact(in, n, deadline)) return std::nullopt;
    return in;
  };
  // The first four characters are the hex length of the rest: 0x000c is the 12 characters of
  // "host:devices".
  static const std::string request = "000chost:devices";
  if (conn.SendAll(request, deadline)) return std::nullopt;
  // "OKAY", four hex digits of length, the list (four hex digits keep it under 64 KiB).
  auto head = readExact(8);
  // Anything but OKAY with four hex digits, such as a FAIL reply, gives nothing and the caller
  // falls back to running adb; the check also means the stoul below sees only four hex digits.
  if (!head || head->compare(0, 4, "OKAY") != 0 ||
      head->find_first_not_of("0123456789abcdefABCDEF", 4) != std::string::npos)
    return std::nullopt;
  auto list = readExact(std::stoul(head->substr(4), nullptr, 16));
  if (!list) return std::nullopt;
  return ParseAdbDevices(*list);
}

}  // namespace

base::Result<std::vector<AndroidDevice>> ListAndroidDevices(const AdbOptions& opts) {
  if (auto server = adbServerAddress(opts.server); !server.empty()) {
    // The direct ask waits at most two seconds, or opts.limit if shorter; any failure there falls
    // through to running adb.
    if (auto listed = askServer(server, std::min(opts.limit, std::chrono::milliseconds(2000)))) return *listed;
  }
  auto r = runAdb({"devices"}, opts);
  if (r.err) return withOutput(r);
  return ParseAdbDevices(r.output);
}

base::Error AndroidForward(const std::string& serial, int localPort, int devicePort, const AdbOptions& opts) {
  // A serial beginning with "-" would be read as an option of adb.
  if (serial.empty() || serial[0] == '-') return base::Error::New("adb forward: bad serial \"" + serial + "\"");
  // A local port of 0 passes; the device port must be 1 to 65535.
  if (localPort < 0 || localPort > 65535 || devicePort < 1 || devicePort > 65535)
    return base::Error::New("adb forward: bad port");
  auto r = runAdb({"-s", serial, "forward", "tcp:" + std::to_string(localPort), "tcp:" + std::to_string(devicePort)}, opts);
  return r.err ? withOutput(r) : base::Error{};
}

void probeAppleBackend(BackendState& st, const ProbeOptions& opts) {
  base::RunOptions ro;
  ro.limit = opts.serviceLimit;
  auto r = base::RunProcess({opts.systemctl, "show", "usbmuxd.service", "--property=LoadState,ActiveState,SubState"}, ro);
  std::string out;
  // CRLF pairs lose their CR so the lines parse the same on either line ending.
  for (std::size_t i = 0; i < r.output.size(); ++i) {
    if (r.output[i] == '\r' && i + 1 < r.output.size() && r.output[i + 1] == '\n') continue;
    out += r.output[i];
  }
  out = trimmed(std::move(out));
  st.ServiceQuery = base::CapText(out, 2000);

  // systemctl show prints Key=value lines; a unit it does not know still gets ActiveState=inactive.
  std::string load, active;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    std::istringstream value(line.substr(eq + 1));
    std::string word;
    // Only the first word of the value is kept.
    value >> word;
    if (key == "LoadState") load = word;
    if (key == "ActiveState") active = word;
  }
  // Order matters: an error with no output gives "unknown (...)", and LoadState=not-found beats
  // ActiveState, so an unknown unit reads "missing" though systemctl still prints
  // ActiveState=inactive.
  if (r.err && out.empty()) {
    st.ServiceState = "unknown (" + r.err.Text() + ")";
  } else if (load == "not-found") {
    st.ServiceState = "missing";
  } else if (!active.empty()) {
    st.ServiceState = active;
  } else {
    st.ServiceState = r.err ? "missing" : "unknown";
  }

  std::vector<std::string> dirs = opts.driverDirs;
  if (dirs.empty()) {
    for (const auto& d : base::PathDirs())
      if (d[0] == '/') dirs.push_back(d);
    dirs.push_back("/sbin");
    dirs.push_back("/usr/sbin");
  }
  st.DriverPath = base::FindProgram("usbmuxd", dirs);
  st.DriverPresent = !st.DriverPath.empty();
  // The fallback names usbmuxd in the last folder searched, so DriverPath is never empty after a
  // probe.
  if (!st.DriverPresent) st.DriverPath = dirs.back() + "/usbmuxd";
}

asio::awaitable<BackendState> ProbeBackend(asio::any_io_executor blocking, ProbeOptions opts) {
  BackendState st;
  // The dial runs on the caller's executor; only the systemctl call and the program search go to
  // the blocking pool, filling a copy of `st` that is returned.
  if (auto err = co_await DialMux(opts.mux)) {
    st.MuxError = err.Text();
  } else {
    st.MuxReachable = true;
  }
  std::function<BackendState()> probe = [st, opts]() mutable {
    probeAppleBackend(st, opts);
    return st;
  };
  co_return co_await base::OnPool(std::move(blocking), std::move(probe));
}

std::string Summary(const BackendState& st) {
  // E.g. "usbmuxd=reachable, AppleMobileDeviceService=active, usbaapl64.sys=present"; the service
  // and program parts are left out while empty.
  std::string s = st.MuxReachable ? "usbmuxd=reachable" : "usbmuxd=UNREACHABLE (" + st.MuxError + ")";
  if (!st.ServiceState.empty()) s += ", AppleMobileDeviceService=" + st.ServiceState;
  if (!st.DriverPath.empty())
    s += st.DriverPresent ? ", usbaapl64.sys=present" : ", usbaapl64.sys=MISSING at " + st.DriverPath;
  return s;
}

ConnectError classifyNoDevices(const EnumerateDiag& diag, const BackendState& backend) {
  const std::string adbNote = diag.AdbErr ? "adb unavailable: " + diag.AdbErr.Text() : "adb ok";
  // Checks go in order: a failed listing first, then a missing program (only when one was looked
  // for), then whether usbmuxd sent a device list at all; each detail ends with adb's status.
  if (diag.ListErr) {
    return {"usbmuxd_unreachable",
            "usbmuxd unreachable (iOS-over-USB needs Apple Mobile Device Service): " + diag.ListErr.Text() + "; " + adbNote};
  }
  if (backend.DriverPath.empty() || backend.DriverPresent) {
    if (diag.Mux.HasDeviceList) {
      return {"no_devices", "no USB devices detected (" + Summary(backend) + "; " + adbNote +
                                ") — is the cable plugged in and data-capable, and the phone unlocked and trusted?"};
    }
    return {"usbmuxd_unexpected", "usbmuxd answered but not with a device list (" + diag.Mux.String() +
                                      "); something other than Apple Mobile Device Service may hold the usbmux endpoint; " +
                                      adbNote};
  }
  return {"apple_driver_missing", "Apple Mobile Device Service is " + backend.ServiceState +
                                      " but its USB driver is missing (" + backend.DriverPath +
                                      "); an iPhone cannot enumerate. Reinstall Ovelis, or install iTunes / the Apple "
                                      "Devices app; " +
                                      adbNote};
}

// Any code not matched below, empty included, gets the general message.
std::string UserAdvice(const std::string& code) {
  if (code == "no_devices")
    return "电脑没有检测到已连接的手机。请换一根支持传输数据的线（充电线不行），换一个 USB 口，并在手机解锁后点「信任此电脑」。";
  if (code == "connect_failed") return "已找到手机，但建立连接失败。请保持手机解锁并让本页面停留在前台，然后重试。";
  if (code == "usbmuxd_unexpected") return "电脑上的 Apple 移动设备服务回应异常，可能被其他程序占用。重启电脑后重试。";
  if (code == "usbmuxd_unreachable")
    return "电脑上的 Apple 移动设备服务没有运行。请重新安装 Ovelis，或安装 iTunes /「Apple 设备」后重试。";
  if (code == "apple_driver_missing")
    return "电脑上缺少 Apple 移动设备 USB 驱动，iPhone 无法被识别。请重新安装 Ovelis，或安装 iTunes /「Apple 设备」后重试。";
  return "USB 连接失败，请检查数据线与电脑端后台服务后重试。";
}

}  // namespace ovelis::usb
