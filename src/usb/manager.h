// The device links the service opens itself: a USB tunnel to an iOS device (usbmux) or an Android
// device (adb forward), a typed-in address, and the addresses a phone advertised for a reverse
// connect. The app on the device serves a WebSocket at "/ws"; once our upgrade is answered the
// connection goes to the sink and is an ordinary viewer session from then on. Only one attempt
// per device (or address, or peer) runs at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "base/websocket.h"
#include "logging/logger.h"
#include "usb/bridge.h"
#include "usb/usbmux.h"

namespace ovelis::usb {

struct DeviceInfo {
  std::string ID;        // iOS: the usbmux device id in decimal; Android: the adb serial
  std::string Name;      // shortID of the serial
  std::string Platform;  // "ios" or "android"
  std::string Transport = "usb";
};

// The serial itself up to 8 characters, else "…" and its last 8.
std::string shortID(const std::string& serial);
// "none", or platform:name of each device joined with ",".
std::string describe(const std::vector<DeviceInfo>& devices);
// "host:port", the host bracketed when it holds a colon.
std::string joinHostPort(const std::string& host, int port);
// The addresses worth dialling for a reverse connect: IP literals that are neither loopback, nor
// unspecified, nor one of `local`.
std::vector<std::string> filterDialable(const std::vector<std::string>& addresses, const std::set<std::string>& local);
// Every address of this machine's interfaces; empty when they cannot be listed.
std::set<std::string> localIPSet();

// Runs one device session to its end: (connection, session id, connect nonce).
using ConnSink =
    std::function<asio::awaitable<void>(std::unique_ptr<base::WebSocket>, std::string sessionID, std::string nonce)>;

struct ManagerOptions {
  MuxOptions mux;
  AdbOptions adb;  // its stop is ignored: each call gets the caller's
  ProbeOptions probe;
  int iosPort = 54330;            // the iOS app, on the device
  int androidDevicePort = 9527;   // the Android app, on the device
  int androidLocalPort = 19527;   // what adb forwards to it
  std::vector<int> ipPorts = {54330, 9527};  // tried together for a typed-in address
  std::chrono::milliseconds dialLimit{4000};
  std::chrono::milliseconds tunnelHandshake{10000};
  std::chrono::milliseconds androidDial{5000};
  std::chrono::milliseconds watchInterval{4000};
  // An automatic retry of a device waits this long after its previous claim.
  std::chrono::milliseconds retryAfter{12000};
  std::function<std::set<std::string>()> localIPs = localIPSet;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class Manager {
 public:
  Manager(logging::Logger log, base::Executors ex, ConnSink sink, ManagerOptions opts = {});
  // Waits for the sessions and dials it started; the stop they run under must have fired (or
  // they must have ended) first.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The connect nonce a phone registered for an address (set when signaling is on); may be empty.
  std::function<std::string(const std::string& ip)> NonceForIP;

  struct Enumeration {
    std::vector<DeviceInfo> devices;  // iOS first, in usbmux order, then Android in adb order
    EnumerateDiag diag;
  };
  asio::awaitable<Enumeration> enumerate(base::Stop stop);
  asio::awaitable<std::vector<DeviceInfo>> Enumerate(base::Stop stop);

  // Connects the first device found; returns once its session is handed to the sink.
  // `sessionEnded`, when set, is called once that session has ended (for a caller that reports
  // how long it lasted).
  asio::awaitable<std::optional<ConnectError>> ConnectFirst(base::Stop stop, std::function<void()> sessionEnded = {});
  asio::awaitable<base::Error> Connect(base::Stop stop, std::string id, std::string name, std::string platform,
                                       std::string transport);
  asio::awaitable<base::Error> ConnectIP(base::Stop stop, std::string address);
  asio::awaitable<base::Error> ConnectReverse(base::Stop stop, std::string peerID, std::vector<std::string> addresses,
                                              int port, std::string nonce, std::string tool, std::string deviceName,
                                              std::string platform);
  // Every watch interval while enabled(): lists the devices, logs arrivals and departures, and
  // when wanted() connects each device not tried within the retry interval. Returns at the stop.
  asio::awaitable<base::Error> Watch(base::Stop stop, std::function<bool()> enabled, std::function<bool()> wanted);

  // Runs a task the manager's destructor waits for (a connect a hook started, for example).
  void Go(asio::awaitable<void> task) { tasks_.Spawn(ex_.io, std::move(task)); }

  // Sessions, dials and tasks still running.
  std::size_t Running() const { return tasks_.Size(); }

 private:
  struct dialed {
    std::unique_ptr<base::WebSocket> conn;
    std::string remote;
    base::Error err;
  };
  struct dialRace;

  asio::awaitable<base::Error> connectDevice(base::Stop stop, std::string id, std::string platform,
                                             std::function<void()> ended);
  asio::awaitable<base::Error> connectClaimed(base::Stop stop, std::string id, std::string platform, std::string key,
                                              std::function<void()> ended);
  asio::awaitable<base::Error> bridge(base::Stop stop, std::unique_ptr<base::ByteStream> tunnel, int port,
                                      std::string sessionID, std::string key, std::function<void()> ended);
  asio::awaitable<dialed> dialFirst(base::Stop stop, std::vector<std::string> hosts, std::vector<int> ports);
  asio::awaitable<void> dialOne(std::shared_ptr<dialRace> race, std::string addr);
  void runSession(std::unique_ptr<base::WebSocket> conn, std::string sessionID, std::string key, std::string nonce,
                  std::function<void()> ended = {});
  asio::awaitable<void> sessionTask(std::unique_ptr<base::WebSocket> conn, std::string sessionID, std::string key,
                                    std::string nonce, std::function<void()> ended);

  bool claimAttempt(const std::string& key);
  void setActive(const std::string& key, bool on);
  bool shouldAttempt(const std::string& key, std::chrono::steady_clock::time_point now);
  void logTransitions(const std::vector<DeviceInfo>& devices);

  logging::Logger log_;
  base::Executors ex_;
  ConnSink sink_;
  ManagerOptions opts_;

  std::mutex mu_;  // guards the three maps, held only for map access
  std::map<std::string, bool> active_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastAttempt_;
  std::set<std::string> seen_;

  base::TaskGroup tasks_;  // sessions handed to the sink, and dials that lost their race
};

}  // namespace ovelis::usb
