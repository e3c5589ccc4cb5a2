// Android devices through adb (list them, forward a local port to the app's port), the probe of
// what iOS over USB needs (usbmuxd reachable, its system service, its program), and the coded
// diagnosis of a search that found nothing.
//
// The adb and systemctl calls block (each is a child process with a time limit); callers run
// them on the blocking pool.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "usb/usbmux.h"

namespace ovelis::usb {

struct AndroidDevice {
  std::string Serial;
};

struct BackendState {
  bool MuxReachable = false;
  std::string MuxError;      // the dial's error text; empty when reachable
  // systemd's ActiveState of usbmuxd.service ("active", "inactive"...), "missing" or "unknown (...)"
  std::string ServiceState;
  std::string ServiceQuery;  // the service query's output, trimmed, capped at 2000 bytes + "…"
  bool DriverPresent = false;
  std::string DriverPath;  // what was looked for
};

// What one device enumeration saw.
struct EnumerateDiag {
  base::Error ListErr;  // the usbmux listing failed
  MuxListDiag Mux;
  int IOSCount = 0;
  base::Error AdbErr;  // adb could not list
  int AndroidCount = 0;
};

// A coded failure of a USB connect; its text is Code + ": " + Detail.
struct ConnectError {
  std::string Code;
  std::string Detail;
  std::string Text() const { return Code + ": " + Detail; }
};

struct AdbOptions {
  std::string dataDir;  // its "platform-tools/adb" is the second place adb is looked for
  std::string program;  // when set, run instead of looking adb up
  // The adb server asked directly for the device list (a loopback connection instead of a
  // program start: the watch lists every few seconds): "host:port"; empty: where the adb client
  // looks (ADB_SERVER_SOCKET "tcp:[host:]port", ANDROID_ADB_SERVER_ADDRESS and _PORT, else
  // 127.0.0.1:5037); "none": always run adb.
  std::string server;
  std::chrono::milliseconds limit{10000};
  // Fires to end a running adb early (with its process group); may be null.
  const base::Stop* stop = nullptr;
};

// OV_ADB_PATH when set, else <dataDir>/platform-tools/adb when it is a file, else "adb" (found
// through PATH when run).
std::string adbPath(const std::string& dataDir);

// Asks the adb server when one answers (host:devices), else runs `adb devices`, which starts it.
base::Result<std::vector<AndroidDevice>> ListAndroidDevices(const AdbOptions& opts);
// The server's address as AdbOptions::server says; empty for "none" or one that is not numeric.
std::string adbServerAddress(const std::string& server);
// The devices in `adb devices` output: only those in state "device".
std::vector<AndroidDevice> ParseAdbDevices(const std::string& output);

// adb -s <serial> forward tcp:<local> tcp:<device>
base::Error AndroidForward(const std::string& serial, int localPort, int devicePort, const AdbOptions& opts);

struct ProbeOptions {
  MuxOptions mux;
  std::chrono::milliseconds serviceLimit{8000};
  // The service manager asked about usbmuxd.service (a name is looked up in PATH).
  std::string systemctl = "systemctl";
  // Folders searched for the usbmuxd program, in order; empty: PATH's absolute folders, then
  // /sbin and /usr/sbin. When it is in none, DriverPath names it in the last folder searched.
  std::vector<std::string> driverDirs;
};

// The last four fields: the usbmuxd service's state (systemctl) and whether its program exists.
// Blocks.
void probeAppleBackend(BackendState& st, const ProbeOptions& opts);
// Dials usbmuxd (closing at once), then runs probeAppleBackend on `blocking`.
asio::awaitable<BackendState> ProbeBackend(asio::any_io_executor blocking, ProbeOptions opts = {});

std::string Summary(const BackendState& st);
ConnectError classifyNoDevices(const EnumerateDiag& diag, const BackendState& backend);
// The message shown on the phone for a ConnectError code.
std::string UserAdvice(const std::string& code);

}  // namespace ovelis::usb
