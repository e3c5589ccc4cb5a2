// Android devices through adb, the probe of usbmuxd, and the coded diagnosis of a search that
// found nothing.
#include "usb/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <sstream>

#include "base/process.h"
#include "base/utf8.h"

namespace ovelis::usb {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.erase(0, start);
}

// At most `max` bytes, cut before a character rather than inside one (the text goes to JSON
// logs), and "…" when anything was cut.
std::string capped(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = 0;
  while (end < max) {
    std::size_t n = base::UTF8SequenceLength(s, end);
    if (n == 0) n = 1;
    if (end + n > max) break;
    end += n;
  }
  return s.substr(0, end) + "…";
}

// adb's complaint goes with the error: "exit status 1" alone says nothing about why.
base::Error withOutput(const base::RunResult& r) {
  std::string out = trimmed(r.output);
  if (out.empty()) return r.err;
  for (auto& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  out = capped(out, 300);
  return base::Error::WithCause(r.err.Text() + " (" + out + ")", r.err);
}

base::RunResult runAdb(std::vector<std::string> args, const AdbOptions& opts) {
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
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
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
    for (std::string w; fields >> w && f.size() < 3;) f.push_back(w);
    if (f.size() == 2 && f[1] == "device") out.push_back(AndroidDevice{f[0]});
  }
  return out;
}

std::string adbServerAddress(const std::string& server) {
  if (server == "none") return "";
  std::string host = "127.0.0.1", port = "5037";
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  std::string spec = server;
  if (spec.empty()) {
    std::string sock = env("ADB_SERVER_SOCKET");
    if (sock.rfind("tcp:", 0) == 0) {
      spec = sock.substr(4);
      if (spec.find(':') == std::string::npos) spec = host + ":" + spec;
    } else if (!sock.empty()) {
      return "";  // a socket kind we do not speak: leave it to adb
    } else {
      if (!env("ANDROID_ADB_SERVER_ADDRESS").empty()) host = env("ANDROID_ADB_SERVER_ADDRESS");
      if (!env("ANDROID_ADB_SERVER_PORT").empty()) port = env("ANDROID_ADB_SERVER_PORT");
      spec = host + ":" + port;
    }
  }
  auto colon = spec.rfind(':');
  if (colon == std::string::npos) return "";
  host = spec.substr(0, colon);
  port = spec.substr(colon + 1);
  if (host == "localhost") host = "127.0.0.1";
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return "";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return "";
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return "";
  return host + ":" + std::to_string(p);
}

namespace {

// The device list from the adb server itself; nothing when no server answers as one should (adb
// is then run, which starts one).
std::optional<std::vector<AndroidDevice>> askServer(const std::string& address, std::chrono::milliseconds limit) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } held{fd};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  static const std::string request = "000chost:devices";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  // "OKAY", four hex digits of length, the list; a list of attached devices stays small.
  std::string in;
  char buf[4096];
  while (in.size() < 8 || in.size() < 8 + std::strtoul(in.substr(4, 4).c_str(), nullptr, 16)) {
    if (in.size() >= 8 && in.compare(0, 4, "OKAY") != 0) return std::nullopt;
    if (in.size() > (64u << 10) || !wait(POLLIN)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (in.compare(0, 4, "OKAY") != 0 || in.substr(4, 4).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  return ParseAdbDevices(in.substr(8, std::strtoul(in.substr(4, 4).c_str(), nullptr, 16)));
}

}  // namespace

base::Result<std::vector<AndroidDevice>> ListAndroidDevices(const AdbOptions& opts) {
  if (auto server = adbServerAddress(opts.server); !server.empty()) {
    if (auto listed = askServer(server, std::min(opts.limit, std::chrono::milliseconds(2000)))) return *listed;
  }
  auto r = runAdb({"devices"}, opts);
  if (r.err) return withOutput(r);
  return ParseAdbDevices(r.output);
}

base::Error AndroidForward(const std::string& serial, int localPort, int devicePort, const AdbOptions& opts) {
  // A serial beginning with "-" would be read as an option of adb.
  if (serial.empty() || serial[0] == '-') return base::Error::New("adb forward: bad serial \"" + serial + "\"");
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
  for (std::size_t i = 0; i < r.output.size(); ++i) {
    if (r.output[i] == '\r' && i + 1 < r.output.size() && r.output[i + 1] == '\n') continue;
    out += r.output[i];
  }
  out = trimmed(std::move(out));
  st.ServiceQuery = capped(out, 2000);

  // systemctl show prints Key=value lines; a unit it does not know still gets ActiveState=inactive.
  std::string load, active;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    std::istringstream value(line.substr(eq + 1));
    std::string word;
    value >> word;
    if (key == "LoadState") load = word;
    if (key == "ActiveState") active = word;
  }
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
    const char* path = std::getenv("PATH");
    std::istringstream in(path ? path : "");
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty() && d[0] == '/') dirs.push_back(d);
    dirs.push_back("/sbin");
    dirs.push_back("/usr/sbin");
  }
  st.DriverPresent = false;
  st.DriverPath.clear();
  for (const auto& d : dirs) {
    std::string p = d + "/usbmuxd";
    struct stat sb {};
    st.DriverPath = p;
    if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0) {
      st.DriverPresent = true;
      break;
    }
  }
}

namespace {

// A coroutine function, not a lambda with captures: g++ 12 mishandles captured strings in those.
asio::awaitable<BackendState> probeOn(BackendState st, ProbeOptions opts) {
  probeAppleBackend(st, opts);
  co_return st;
}

}  // namespace

asio::awaitable<BackendState> ProbeBackend(asio::any_io_executor blocking, ProbeOptions opts) {
  BackendState st;
  if (auto err = co_await DialMux(opts.mux)) {
    st.MuxError = err.Text();
  } else {
    st.MuxReachable = true;
  }
  // The awaiting coroutine resumes on its own executor once the blocking part is done.
  co_return co_await asio::co_spawn(std::move(blocking), probeOn(std::move(st), std::move(opts)), asio::use_awaitable);
}

std::string Summary(const BackendState& st) {
  std::string s = st.MuxReachable ? "usbmuxd=reachable" : "usbmuxd=UNREACHABLE (" + st.MuxError + ")";
  if (!st.ServiceState.empty()) s += ", AppleMobileDeviceService=" + st.ServiceState;
  if (!st.DriverPath.empty())
    s += st.DriverPresent ? ", usbaapl64.sys=present" : ", usbaapl64.sys=MISSING at " + st.DriverPath;
  return s;
}

ConnectError classifyNoDevices(const EnumerateDiag& diag, const BackendState& backend) {
  const std::string adbNote = diag.AdbErr ? "adb unavailable: " + diag.AdbErr.Text() : "adb ok";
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
