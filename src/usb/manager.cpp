/*
 * Finds phones attached by USB, iOS through usbmuxd and Android through adb, and opens WebSocket
 * sessions to them over a usbmux tunnel or an adb-forwarded loopback port, or by racing dials to
 * IP addresses given by hand or advertised by a peer. Every attempt has a key ("ios:<id>",
 * "android:<serial>", "ip:<address>", "rev:<peer>") that claimAttempt marks in active_ under mu_,
 * so one key has at most one attempt or session; the claim is cleared when the attempt fails or
 * its session task ends. An established connection is handed to sink_ from a task in tasks_, which
 * the destructor joins. Watch polls the enumeration, logs attach and detach against seen_, and
 * connects devices that are neither active nor tried within retryAfter.
 */
#include "usb/manager.h"

#include <charconv>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/websocket_stream.h"
#include "netutil/ips.h"

namespace ovelis::usb {

namespace {

// Space-separated in brackets: {"a","b"} gives "[a b]", none gives "[]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

base::Error dialError(const base::WSDialed& d) {
  // An HTTP status other than 0 or 101 is reported first, then the transport error, else a generic
  // failure.
  if (d.status != 0 && d.status != 101)
    return base::Error::New("websocket: bad handshake (HTTP " + std::to_string(d.status) + ")");
  if (d.ec) return base::Error::FromCode(d.ec);
  return base::Error::New("websocket: handshake failed");
}

// A TCP connection that gives up at `timeout` or when `stop` fires.
asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> dialTCP(base::Stop stop, asio::ip::tcp::endpoint ep,
                                                                          std::chrono::milliseconds timeout) {
  // A strand: the stream becomes a WebSocket, whose reads and writes must not run at once.
  asio::any_io_executor ex = asio::make_strand(co_await asio::this_coro::executor);
  // Shared so the stop callback can cancel it while the connect is pending; the callback's copy
  // keeps the object alive.
  auto stream = std::make_shared<base::ByteStream>(ex);
  auto reg = base::PostOnFire(stop, ex, [stream] { stream->cancel(); });
  stream->expires_after(timeout);
  boost::system::error_code ec;
  co_await stream->async_connect(asio::generic::stream_protocol::endpoint(ep), asio::redirect_error(asio::use_awaitable, ec));
  reg.Reset();
  // Stop is checked before `ec`, so a connect cut short by the stop reports the stop's error
  // rather than a cancel.
  if (stop.Fired()) co_return stop.Err();
  if (ec) co_return base::Error::FromCode(ec);
  // The connect deadline is cleared so later reads on the socket are not cut off by it.
  stream->expires_never();
  boost::system::error_code ignored;
  stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::make_unique<base::ByteStream>(std::move(*stream));
}

// Closes a connection on its own executor, as every WebSocket operation must be.
asio::awaitable<void> closeConn(std::unique_ptr<base::WebSocket> conn, int code, std::string reason) {
  // Spawned on the connection's own executor by dialOne.
  co_await conn->Close(code, reason);
}

}  // namespace

std::string shortID(const std::string& serial) {
  // Keeps the last eight bytes: "abcdef123456789" gives "…23456789".
  if (serial.size() <= 8) return serial;
  return "…" + serial.substr(serial.size() - 8);
}

std::string describe(const std::vector<DeviceInfo>& devices) {
  if (devices.empty()) return "none";
  std::string out;
  for (const auto& d : devices) {
    if (!out.empty()) out += ",";
    // E.g. "ios:…12345678,android:emulator-5554".
    out += d.Platform + ":" + d.Name;
  }
  return out;
}

std::string joinHostPort(const std::string& host, int port) {
  // A colon means IPv6, which is bracketed: ("fe80::1", 8080) gives "[fe80::1]:8080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::vector<std::string> filterDialable(const std::vector<std::string>& addresses, const std::set<std::string>& local) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(a, ec);
    // Unparseable, loopback and unspecified addresses are dropped, and so is any address of this
    // host.
    if (ec || ip.is_loopback() || ip.is_unspecified()) continue;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      if (v4.is_loopback() || v4.is_unspecified() || local.count(v4.to_string())) continue;
    }
    if (local.count(ip.to_string())) continue;
    out.push_back(a);
  }
  return out;
}

std::set<std::string> localIPSet() {
  // Addresses are printed in the same text form filterDialable compares against; if interfaces
  // cannot be listed the set is empty and no address counts as local.
  std::set<std::string> out;
  auto ifs = netutil::OSSystem().Interfaces();
  if (!ifs.Ok()) return out;
  for (const auto& i : ifs.value) {
    for (const auto& ip : i.Addrs) {
      if (ip.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(ip.begin(), ip.end(), b.begin());
        out.insert(asio::ip::address_v4(b).to_string());
      } else if (ip.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(ip.begin(), ip.end(), b.begin());
        out.insert(asio::ip::address_v6(b).to_string());
      }
    }
  }
  return out;
}

// One dialFirst: the candidates' results meet here; the first success wins and aborts the rest.
struct Manager::dialRace {
  dialRace(asio::any_io_executor ex, std::size_t n, base::Stop s)
      : results(ex, n), stop(std::move(s)) {}
  // Its capacity equals the number of dialers, so each dialOne's single try_send finds room even
  // after dialFirst has stopped receiving.
  asio::experimental::concurrent_channel<void(boost::system::error_code, dialed)> results;
  base::Stop stop;  // its deadline is the limit; fired when a candidate wins
  std::mutex mu;
  // Guarded by `mu`; the first dialer with a connection to set it keeps that connection.
  bool won = false;
};

Manager::Manager(logging::Logger log, base::Executors ex, ConnSink sink, ManagerOptions opts)
    : log_(std::move(log)), ex_(std::move(ex)), sink_(std::move(sink)), opts_(std::move(opts)) {}

// Waits for every spawned dial and session task, whose frames use this object.
Manager::~Manager() { tasks_.Join(); }

asio::awaitable<Manager::Enumeration> Manager::enumerate(base::Stop stop) {
  Enumeration out;
  // A usbmuxd failure is recorded in the diagnosis and adb is still asked.
  auto listing = co_await ListDevicesDiag(opts_.mux);
  if (listing.err) {
    log_.Debug("usbmuxd unavailable", {{"err", listing.err}});
    out.diag.ListErr = listing.err;
  } else {
    out.diag.Mux = listing.diag;
    for (const auto& d : listing.devices) {
      // Devices paired over Wi-Fi are listed too; only a cable gives a tunnel worth having.
      if (!d.ConnType.empty() && d.ConnType != "USB") continue;
      // iOS devices are keyed by the numeric usbmux DeviceID, Android ones by serial; both show
      // the shortened serial.
      out.devices.push_back({std::to_string(d.DeviceID), shortID(d.SerialNumber), "ios", "usb"});
      ++out.diag.IOSCount;
    }
  }
  AdbOptions adb = opts_.adb;
  // Points at this frame's `stop`, which outlives the pool call because that call is awaited.
  adb.stop = &stop;
  std::function<base::Result<std::vector<AndroidDevice>>()> list = [adb] { return ListAndroidDevices(adb); };
  auto android = co_await base::OnPool(ex_.blocking, std::move(list));
  if (android.err) {
    log_.Debug("adb unavailable", {{"err", android.err}});
    out.diag.AdbErr = android.err;
  } else {
    for (const auto& d : android.value) {
      out.devices.push_back({d.Serial, shortID(d.Serial), "android", "usb"});
      ++out.diag.AndroidCount;
    }
  }
  co_return out;
}

asio::awaitable<std::vector<DeviceInfo>> Manager::Enumerate(base::Stop stop) {
  auto e = co_await enumerate(stop);
  co_return std::move(e.devices);
}

asio::awaitable<std::optional<ConnectError>> Manager::ConnectFirst(base::Stop stop,
                                                                   std::function<void()> sessionEnded) {
  log_.Info("usb connect requested");
  auto e = co_await enumerate(stop);
  log_.Info("usb devices enumerated", {{"count", static_cast<int>(e.devices.size())},
                                       {"devices", describe(e.devices)},
                                       {"muxReply", e.diag.Mux.String()}});
  // iOS devices come before Android ones in the list, so an attached iPhone is tried first; only
  // an empty list triggers the backend probe and its coded diagnosis.
  if (!e.devices.empty()) {
    const DeviceInfo d = e.devices.front();
    auto err = co_await connectDevice(stop, d.ID, d.Platform, sessionEnded);
    if (err) co_return ConnectError{"connect_failed", err.Text()};
    co_return std::nullopt;
  }
  auto backend = co_await ProbeBackend(ex_.blocking, opts_.probe);
  auto ce = classifyNoDevices(e.diag, backend);
  log_.Warn("usb connect: nothing to connect to", {{"code", ce.Code}, {"backends", Summary(backend)}});
  co_return ce;
}

asio::awaitable<base::Error> Manager::Connect(base::Stop stop, std::string id, std::string name, std::string platform,
                                              std::string transport) {
  (void)name;
  (void)transport;
  std::function<void()> none;
  co_return co_await connectDevice(stop, id, platform, none);
}

asio::awaitable<base::Error> Manager::connectDevice(base::Stop stop, std::string id, std::string platform,
                                                    std::function<void()> ended) {
  // The same platform:id key Watch checks, so manual and hot-plug attempts for one device exclude
  // each other; claiming also stamps the retry clock.
  std::string key = platform + ":" + id;
  if (!claimAttempt(key)) co_return base::Error::New("device " + id + " already connected");
  auto err = co_await connectClaimed(stop, id, platform, key, ended);
  // On success the claim is kept; sessionTask releases it when the session ends.
  if (err) setActive(key, false);
  co_return err;
}

asio::awaitable<base::Error> Manager::connectClaimed(base::Stop stop, std::string id, std::string platform,
                                                     std::string key, std::function<void()> ended) {
  if (platform == "ios") {
    int deviceID = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), deviceID);
    // The id must be all digits: "12x", "", "-1" and out-of-range values are refused.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty() || deviceID < 0)
      co_return base::Error::New("bad ios device id \"" + id + "\"");
    auto tunnel = co_await usb::Connect(deviceID, opts_.iosPort, opts_.mux);
    if (tunnel.err) co_return base::Error::Wrap("usb tunnel", tunnel.err);
    std::string sessionID = "usb:ios:" + id;
    co_return co_await bridge(stop, std::move(tunnel.value), opts_.iosPort, sessionID, key, ended);
  }
  if (platform == "android") {
    AdbOptions adb = opts_.adb;
    adb.stop = &stop;
    // adb maps this loopback port to the app's port on the phone; the dial below goes through that
    // forward.
    int local = opts_.androidLocalPort, device = opts_.androidDevicePort;
    std::function<base::Error()> forward = [adb, id, local, device] { return AndroidForward(id, local, device, adb); };
    auto err = co_await base::OnPool(ex_.blocking, std::move(forward));
    if (err) co_return base::Error::Wrap("adb forward", err);
    // The cast keeps the value because AndroidForward has already refused ports outside 0 to
    // 65535.
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(local));
    auto conn = co_await dialTCP(stop, ep, opts_.androidDial);
    if (conn.err) co_return base::Error::Wrap("dial adb-forwarded port", conn.err);
    std::string sessionID = "usb:android:" + id;
    co_return co_await bridge(stop, std::move(conn.value), local, sessionID, key, ended);
  }
  co_return base::Error::New("unknown platform \"" + platform + "\"");
}

asio::awaitable<base::Error> Manager::bridge(base::Stop stop, std::unique_ptr<base::ByteStream> tunnel, int port,
                                             std::string sessionID, std::string key, std::function<void()> ended) {
  // A stop that fired during the tunnel setup ends here, before any handshake.
  if (stop.Fired()) co_return stop.Err();
  // Whatever the URL names, the request travels through the tunnel we already hold.
  base::WSDialOptions o;
  o.host = "127.0.0.1:" + std::to_string(port);
  o.target = "/ws";
  o.timeout = opts_.tunnelHandshake;
  auto d = co_await base::DialWebSocket(std::move(*tunnel), std::move(o));
  if (!d.ws) co_return base::Error::Wrap("ws handshake over usb", dialError(d));
  log_.Info("usb session established", {{"remote", sessionID}});
  // The session runs as its own task; success is returned at once with the claim still held.
  runSession(std::move(d.ws), sessionID, key, "", std::move(ended));
  co_return base::Error();
}

asio::awaitable<base::Error> Manager::ConnectIP(base::Stop stop, std::string address) {
  std::string key = "ip:" + address;
  if (!claimAttempt(key)) co_return base::Error::New("already connected to " + address);
  std::vector<std::string> hosts{address};
  // One host crossed with every configured port; the first to complete a handshake wins.
  auto r = co_await dialFirst(stop, hosts, opts_.ipPorts);
  if (!r.conn) {
    setActive(key, false);
    std::string tried;
    for (std::size_t i = 0; i < opts_.ipPorts.size(); ++i) {
      // Ports {8080, 8443, 9000} read ":8080, :8443 and :9000"; a single port reads ":8080".
      tried += (i == 0 ? ":" : (i + 1 == opts_.ipPorts.size() ? " and :" : ", :")) + std::to_string(opts_.ipPorts[i]);
    }
    co_return base::Error::WithCause("device not reachable at " + address + " (tried " + tried + "): " + r.err.Text(),
                                     r.err);
  }
  // Without a NonceForIP callback, or when it gives an empty string, the session starts with no
  // nonce and is logged as unauthenticated.
  std::string nonce = NonceForIP ? NonceForIP(address) : std::string();
  log_.Info("manual-ip session established", {{"remote", r.remote}, {"authenticated", !nonce.empty()}});
  std::string sessionID = "wifi2:" + r.remote;
  runSession(std::move(r.conn), sessionID, key, nonce);
  co_return base::Error();
}

asio::awaitable<base::Error> Manager::ConnectReverse(base::Stop stop, std::string peerID,
                                                     std::vector<std::string> addresses, int port, std::string nonce,
                                                     std::string tool, std::string deviceName, std::string platform) {
  // Input is checked before the claim, so these early returns have nothing to release.
  if (port <= 0 || port > 65535 || addresses.empty())
    co_return base::Error::New("reverse connect: no endpoint advertised");
  if (nonce.empty()) co_return base::Error::New("reverse connect: no connect nonce");
  auto candidates = filterDialable(addresses, opts_.localIPs ? opts_.localIPs() : std::set<std::string>{});
  if (candidates.empty())
    co_return base::Error::New("reverse connect: no dialable address in " + listText(addresses) +
                               " (all local to this host?)");
  // Keyed by peer, not address, so one peer has at most one reverse attempt or session at a time.
  std::string key = "rev:" + peerID;
  if (!claimAttempt(key)) co_return base::Error::New("reverse connect to " + peerID + " already in progress");
  std::vector<int> ports{port};
  auto r = co_await dialFirst(stop, candidates, ports);
  if (!r.conn) {
    setActive(key, false);
    co_return base::Error::WithCause("reverse connect to " + deviceName + " (" + listText(candidates) + ":" +
                                         std::to_string(port) + ") failed: " + r.err.Text(),
                                     r.err);
  }
  log_.Info("reverse session established", {{"remote", r.remote},
                                            {"device", deviceName},
                                            {"platform", platform},
                                            {"tool", tool},
                                            {"peer", peerID}});
  std::string sessionID = "wifi2r:" + r.remote;
  runSession(std::move(r.conn), sessionID, key, nonce);
  co_return base::Error();
}

asio::awaitable<Manager::dialed> Manager::dialFirst(base::Stop stop, std::vector<std::string> hosts,
                                                    std::vector<int> ports) {
  std::vector<std::string> combos;
  for (const auto& h : hosts)
    for (int p : ports) combos.push_back(joinHostPort(h, p));
  // With no hosts or no ports nothing is spawned.
  if (combos.empty()) co_return dialed{nullptr, "", base::Error::New("no candidates")};
  auto ex = co_await asio::this_coro::executor;
  // The race's stop is derived from the caller's stop with dialLimit as its deadline; dialers hold
  // the race by shared_ptr, so results sent after this returns still have somewhere to go.
  auto race = std::make_shared<dialRace>(ex, combos.size(), stop.WithTimeout(opts_.dialLimit));
  for (const auto& addr : combos) {
    std::string a = addr;
    tasks_.Spawn(ex_.io, dialOne(race, a));
  }
  base::Error last;
  // At most one result per dialer is awaited; the first with a connection returns at once, and
  // failures keep only the last error.
  for (std::size_t i = 0; i < combos.size(); ++i) {
    auto [ec, r] = co_await race->results.async_receive(asio::as_tuple(asio::use_awaitable));
    // A channel error ends the wait early.
    if (ec) break;
    if (r.conn) co_return std::move(r);
    if (r.err) {
      log_.Debug("reverse dial candidate failed", {{"addr", r.remote}, {"err", r.err}});
      last = r.err;
    }
  }
  co_return dialed{nullptr, "", last ? last : base::Error::New("no candidates")};
}

asio::awaitable<void> Manager::dialOne(std::shared_ptr<dialRace> race, std::string addr) {
  dialed out{nullptr, addr, {}};
  // The last colon splits off the port, which also works for "[fe80::1]:8080"; the brackets are
  // then stripped.
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::stoi(addr.substr(colon + 1));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // Time left until the race deadline; the TCP connect and the handshake share it.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*race->stop.Deadline() - std::chrono::steady_clock::now());
  };
  if (ec) {
    out.err = base::Error::New("dial " + addr + ": not an IP address");
  } else {
    asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    auto limit = left();
    auto conn = co_await dialTCP(race->stop, ep, limit);
    if (conn.err) {
      out.err = base::Error::Wrap("dial " + addr, conn.err);
    } else if (race->stop.Fired()) {
      out.err = race->stop.Err();
    } else {
      base::WSDialOptions o;
      o.host = addr;
      o.target = "/ws";
      // At least 1 ms, so an expired deadline still gives a positive timeout.
      o.timeout = std::max(left(), std::chrono::milliseconds(1));
      auto d = co_await base::DialWebSocket(std::move(*conn.value), std::move(o));
      if (d.ws) {
        out.conn = std::move(d.ws);
      } else {
        out.err = base::Error::Wrap("dial " + addr, dialError(d));
      }
    }
  }
  if (out.conn) {
    // Two dialers can succeed together; the flag under the mutex lets only the first keep its
    // connection, and a later one closes with code 1000 and reports an error instead.
    bool first = false;
    {
      std::lock_guard l(race->mu);
      first = !race->won;
      race->won = true;
    }
    if (!first) {
      auto wex = out.conn->Executor();
      std::string reason = "duplicate candidate";
      co_await asio::co_spawn(wex, closeConn(std::move(out.conn), 1000, reason), asio::use_awaitable);
      out.err = base::Error::New("duplicate candidate");
    } else {
      // Firing the shared stop cancels the other dialers' pending connects.
      race->stop.Fire();  // the others give up their dials
    }
  }
  // Every dialer sends exactly one result, success or not.
  race->results.try_send(boost::system::error_code(), std::move(out));
}

void Manager::runSession(std::unique_ptr<base::WebSocket> conn, std::string sessionID, std::string key,
                         std::string nonce, std::function<void()> ended) {
  tasks_.Spawn(ex_.io, sessionTask(std::move(conn), std::move(sessionID), std::move(key), std::move(nonce),
                                   std::move(ended)));
}

asio::awaitable<void> Manager::sessionTask(std::unique_ptr<base::WebSocket> conn, std::string sessionID,
                                           std::string key, std::string nonce, std::function<void()> ended) {
  // The destructor runs however sink_ ends, releasing the claim and then calling `ended`.
  struct release {
    Manager* m;
    std::string key;
    std::function<void()> ended;
    ~release() {
      m->setActive(key, false);
      if (ended) ended();
    }
  } held{this, key, std::move(ended)};
  co_await sink_(std::move(conn), sessionID, nonce);
}

asio::awaitable<base::Error> Manager::Watch(base::Stop stop, std::function<bool()> enabled,
                                            std::function<bool()> wanted) {
  // Each pass first waits watchInterval; the loop ends once SleepFor reports true.
  while (!co_await base::SleepFor(stop, opts_.watchInterval)) {
    // A null or false `enabled` skips even the enumeration.
    if (!enabled || !enabled()) continue;
    auto e = co_await enumerate(stop);
    logTransitions(e.devices);
    // Attach and detach are logged above even when connecting is not wanted.
    if (!wanted || !wanted()) continue;
    for (const auto& d : e.devices) {
      if (stop.Fired()) break;
      // Active devices and those tried within retryAfter are skipped; Connect claims again, so one
      // that loses a race to another caller returns an "already connected" error.
      if (!shouldAttempt(d.Platform + ":" + d.ID, opts_.now())) continue;
      auto err = co_await Connect(stop, d.ID, d.Name, d.Platform, d.Transport);
      if (err) log_.Debug("hot-plug connect failed", {{"device", d.ID}, {"platform", d.Platform}, {"err", err}});
    }
  }
  co_return base::Error();
}

bool Manager::claimAttempt(const std::string& key) {
  std::lock_guard l(mu_);
  // A busy key refuses the claim; the attempt time is stamped even if this attempt later fails,
  // which is what throttles Watch.
  if (active_[key]) return false;
  active_[key] = true;
  lastAttempt_[key] = opts_.now();
  return true;
}

void Manager::setActive(const std::string& key, bool on) {
  std::lock_guard l(mu_);
  if (on) {
    active_[key] = true;
  } else {
    // Off erases the entry, so active_ holds only claimed keys.
    active_.erase(key);
  }
}

bool Manager::shouldAttempt(const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard l(mu_);
  if (auto it = active_.find(key); it != active_.end() && it->second) return false;
  auto it = lastAttempt_.find(key);
  // With retryAfter 10 s and a last attempt at t=0, t=7 s gives false and t=10 s gives true.
  return it == lastAttempt_.end() || now - it->second >= opts_.retryAfter;
}

void Manager::logTransitions(const std::vector<DeviceInfo>& devices) {
  std::set<std::string> now;
  for (const auto& d : devices) now.insert(d.Platform + ":" + d.ID);
  std::set<std::string> old;
  {
    std::lock_guard l(mu_);
    // seen_ is swapped under the lock and the logging is done outside it.
    old = seen_;
    seen_ = now;
  }
  for (const auto& k : now)
    if (!old.count(k)) log_.Info("usb device attached", {{"device", k}});
  for (const auto& k : old)
    if (!now.count(k)) log_.Info("usb device detached", {{"device", k}});
}

}  // namespace ovelis::usb
