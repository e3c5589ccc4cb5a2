/*
 * Binds the viewer port, accepts TCP, UNIX and handed-over connections within the connection
 * limits, and turns those that become WebSockets into registered device sessions. Shutdown in
 * serve runs in a fixed order: close the acceptor and the extra listeners, ask every session to
 * close, wait the grace, drop the sockets still open, wait again, and finally close the request
 * gates on their strand. Capture and artboard requests from devices pass through two gates guarded
 * by gateMu_; copies held back are released by a timer that lives on gateStrand_. Design-state
 * callbacks fan text messages out to the sessions, skipping those pinned to a tool other than the
 * active one.
 */
#include "transport/lan_server.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include <future>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "sync/artboard_json.h"
#include "transport/local_ips.h"
#include "transport/viewer_protocol.h"
#include "transport/mobile_session.h"
#include "transport/preview_page.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace ovelis::transport {

namespace {

// The cast to unsigned char matters: std::tolower on a negative char value is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Trims only ASCII spaces, not tabs; "  ab " gives "ab", and an empty or all-space string gives
// "".
std::string trimSpaces(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The "tool" query parameter of a request target, trimmed and lower-cased.
std::string toolParam(const std::string& target) {
  // A target that does not parse as path-and-query yields "", as does a bare "tool" key with no
  // value.
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return "";
  auto params = u->params();
  auto it = params.find("tool");
  if (it == params.end() || !(*it).has_value) return "";
  return lower(trimSpaces(std::string((*it).value)));
}

// Errors, cancellation included, are swallowed through redirect_error, so the caller simply
// resumes after the wait.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// "host:port", with an IPv6 literal in brackets.
std::string hostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// addr_ holds the configured port, which may be 0; the port actually bound is read into port_
// later by serve.
LANServer::LANServer(sync::State& state, int port, logging::Logger log, base::Executors ex, LANServerOptions opts)
    : state_(state),
      log_(log.With({{"component", "lanserver"}})),
      addr_(hostPort(opts.listenAddress, port)),
      cfgPort_(port),
      ex_(std::move(ex)),
      opts_(std::move(opts)),
      page_(PreviewPage()),
      delta_(sync::kMaxDecodePixels, ex_.images),
      incoming_(opts_.incomingBudget),
      conns_(opts_.maxConnections, opts_.maxConnectionsPerAddress),
      captureGate_(opts_.captureFloor, 64),
      selectGate_(opts_.selectFloor, 1),
      gateStrand_(asio::make_strand(ex_.io)),
      gateTimer_(gateStrand_),
      imageStrand_(asio::make_strand(ex_.images)) {
  // Registering last means no state callback can reach a half-built server.
  state_.AddListener(this);
}

// The listener is removed before Join, so no new image work can be queued while the pending jobs
// finish.
LANServer::~LANServer() {
  state_.RemoveListener(this);
  tasks_.Join();
  std::map<std::string, pendingUpload> left;
  {
    std::lock_guard l(uploadMu_);
    left.swap(uploads_);
  }
  // The upload timers are cancelled on their own executors; the staged files are removed from this
  // thread.
  for (auto& [id, u] : left) {
    asio::post(u.timer->get_executor(), [t = u.timer] { t->cancel(); });
    platform::Remove(u.path);
  }
}

std::chrono::steady_clock::time_point LANServer::now() const {
  // Tests may replace the clock through the options; otherwise the steady clock is used.
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

std::vector<std::string> LANServer::LocalIPs() const { return localIPv4s(); }

void LANServer::SetPreviewQR(std::string svg) {
  // An empty string clears the QR image, and "/qr.svg" then has nothing to serve.
  auto p = svg.empty() ? nullptr : std::make_shared<const std::string>(std::move(svg));
  std::lock_guard<std::mutex> l(qrMu_);
  previewQR_ = std::move(p);
}

base::Error LANServer::Start(base::Stop stop) {
  // Blocks on the future until Serve completes, so other threads must keep running the io executor
  // meanwhile.
  auto fut = asio::co_spawn(ex_.io, Serve(std::move(stop)), asio::use_future);
  return fut.get();
}

asio::awaitable<base::Error> LANServer::Serve(base::Stop stop) {
  // On a strand: the accept loop and the stop race below must not run on two threads at once (a
  // stop firing as a connection is accepted would cancel the loop while it runs).
  co_return co_await asio::co_spawn(asio::make_strand(ex_.io), serve(std::move(stop)), asio::use_awaitable);
}

asio::awaitable<base::Error> LANServer::serve(base::Stop stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::acceptor acc(ex_.io);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(opts_.listenAddress, ec);
  if (ec) co_return base::Error::Wrap("bind lan server " + addr_, base::Error::FromCode(ec));
  asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(cfgPort_));
  acc.open(ep.protocol(), ec);
  // Open, bind and listen run in turn only while no error has occurred; the first failure is the
  // one wrapped.
  if (!ec) ec = platform::BindExclusive(acc, ep);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return base::Error::Wrap("bind lan server " + addr_, base::Error::FromCode(ec));
  {
    std::unique_lock l(mu_);
    // Set only after binding succeeds, so registerExtra refuses listeners that arrive before then.
    serving_ = true;
  }
  // Read back from the socket, so a configured port of 0 reports the port the system chose.
  port_ = acc.local_endpoint().port();
  log_.Info("lan server listening", {{"addr", hostPort(opts_.listenAddress, port_.load())}});

  // Whichever side finishes first cancels the other: a stop ends the accept loop, and a fatal
  // accept error ends serving without any stop.
  co_await (acceptLoop(acc) || base::WaitStop(stop));

  acc.close(ec);
  std::vector<std::function<void()>> closers;
  {
    std::unique_lock l(mu_);
    // Set under mu_ together with taking the closers, so a later registerExtra fails and register_
    // drops any newly registered session.
    shuttingDown_ = true;
    closers.swap(extraClosers_);
  }
  for (auto& c : closers) c();
  closeAllSessions();
  co_await tasks_.Wait(opts_.shutdownGrace);
  for (auto& s : snapshotSessions()) s->drop();
  // Dropped sockets end their sessions at once; page requests end with their header time-out.
  co_await tasks_.Wait(opts_.readHeaderTimeout + std::chrono::seconds(2));
  // Requests still held for the plug-ins are for devices that are gone.
  co_await asio::post(gateStrand_, asio::use_awaitable);
  gatesClosed_ = true;
  gateTimer_.cancel();
  log_.Info("lan server stopped");
  co_return stop.Err();
}

template <class Acceptor>
asio::awaitable<void> LANServer::acceptLoop(Acceptor& acceptor) {
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    boost::system::error_code ec;
    // Every accepted socket gets a strand of its own.
    Socket sock(asio::make_strand(ex_.io));
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A cancelled or closed acceptor is a normal end; resource exhaustion retries after 100 ms,
      // and any other error ends the loop.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        log_.Warn("accept failed; retrying", {{"err", ec.message()}});
        co_await sleepFor(std::chrono::milliseconds(100));
        continue;
      }
      log_.Warn("listener closed", {{"err", ec.message()}});
      co_return;
    }
    // Local tunnels (UNIX sockets) count only against the total.
    std::string slot;
    if constexpr (std::is_same_v<typename Acceptor::protocol_type, asio::ip::tcp>) {
      auto ep = sock.remote_endpoint(ec);
      // When the remote endpoint is unknown the slot is "?", so all such connections share one
      // per-address bucket.
      slot = ec ? "?" : ep.address().to_string();
    }
    // Refused connections are counted for the throttled log line and closed straight away.
    if (!conns_.Acquire(slot)) {
      noteRefused(slot);
      sock.close(ec);
      continue;
    }
    if constexpr (std::is_same_v<typename Acceptor::protocol_type, asio::ip::tcp>) {
      // Acks and small control messages must not wait behind Nagle's algorithm for the peer's
      // delayed ACK: that alone costs tens of milliseconds per frame.
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    auto ex = sock.get_executor();
    // Spawned into tasks_ so that shutdown waits for the connection to finish.
    tasks_.Spawn(ex, serveConn(std::move(sock), std::move(slot)));
  }
}

asio::awaitable<void> LANServer::serveConn(asio::generic::stream_protocol::socket sock, std::string slot,
                                           std::string remote) {
  // Gives the slot back on every exit path, including the early co_return when no WebSocket
  // results.
  struct release {
    connLimiter& conns;
    const std::string& slot;
    ~release() { conns.Release(slot); }
  } held{conns_, slot};
  detail::httpPolicy policy;
  policy.readHeaderTimeout = opts_.readHeaderTimeout;
  policy.allowedOrigins = opts_.allowedOrigins;
  policy.page = &page_;
  // Read under qrMu_ on every request, so SetPreviewQR takes effect for the next page request.
  policy.localQR = [this] {
    std::lock_guard<std::mutex> l(qrMu_);
    return previewQR_;
  };
  auto r = co_await detail::AcceptHTTP(std::move(sock), std::move(policy));
  if (!remote.empty()) r.remote = std::move(remote);
  if (!r.refusedOrigin.empty()) {
    log_.Warn("ws origin refused", {{"origin", r.refusedOrigin}, {"remote", r.remote}});
  }
  if (!r.acceptError.empty()) log_.Warn("ws accept failed", {{"err", r.acceptError}, {"remote", r.remote}});
  // A request that did not become a WebSocket ends here.
  if (!r.conn) co_return;
  auto s = newSession(std::move(r.conn), r.remote);
  // A pinned session is skipped by broadcasts and gets only its own tool's images through
  // toolImage.
  std::string tool = toolParam(r.target);
  if (!tool.empty()) {
    s->boundTool = tool;
    s->log = s->log.With({{"boundTool", tool}});
    s->log.Info("viewer pinned to tool", {{"tool", tool}});
  }
  co_await runSession(s);
}

// Returns false before serve has bound and once shutdown has begun; the caller then closes the
// listener itself.
bool LANServer::registerExtra(std::function<void()> closer) {
  std::unique_lock l(mu_);
  if (!serving_ || shuttingDown_) return false;
  extraClosers_.push_back(std::move(closer));
  return true;
}

template <class Acceptor>
asio::awaitable<void> LANServer::serveExtra(Acceptor listener) {
  // The closer holds only a weak pointer and posts the close to the acceptor's executor, so the
  // acceptor is never touched from another thread, and a listener that has already ended is left
  // alone.
  auto acc = std::make_shared<Acceptor>(std::move(listener));
  std::weak_ptr<Acceptor> w = acc;
  if (!registerExtra([w, ex = acc->get_executor()] {
        asio::post(ex, [w] {
          if (auto a = w.lock()) {
            boost::system::error_code ec;
            a->close(ec);
          }
        });
      })) {
    boost::system::error_code ec;
    acc->close(ec);
    co_return;
  }
  co_await acceptLoop(*acc);
}

asio::awaitable<void> LANServer::ServeExtra(std::shared_ptr<base::StreamListener> listener) {
  std::weak_ptr<base::StreamListener> w = listener;
  if (!registerExtra([w] {
        if (auto l = w.lock()) l->Close();
      })) {
    listener->Close();
    co_return;
  }
  for (;;) {
    auto got = co_await listener->Accept();
    if (!got.Ok()) co_return;
    std::string remote = std::move(got.value.remote);
    std::string slot = remote.substr(0, remote.rfind(':'));
    if (!conns_.Acquire(slot)) {
      noteRefused(remote);
      continue;  // the descriptor closes with `got`
    }
    asio::generic::stream_protocol::socket sock(asio::make_strand(ex_.io));
    // A true result from AdoptStream means the adoption failed, so the slot is released and the
    // descriptor is not served.
    if (base::AdoptStream(got.value.fd, sock)) {
      conns_.Release(slot);
      continue;
    }
    auto ex = sock.get_executor();
    tasks_.Spawn(ex, serveConn(std::move(sock), std::move(slot), std::move(remote)));
  }
}

asio::awaitable<void> LANServer::ServeExtra(asio::ip::tcp::acceptor listener) {
  return serveExtra(std::move(listener));
}

asio::awaitable<void> LANServer::ServeExtra(asio::local::stream_protocol::acceptor listener) {
  return serveExtra(std::move(listener));
}

asio::awaitable<void> LANServer::HandleConnWithOptions(base::Stop stop, std::unique_ptr<base::WebSocket> conn,
                                                       std::string remote, std::string transport,
                                                       std::string connectNonce) {
  if (!conn) co_return;
  // Holding the task group makes shutdown wait for this session as well.
  auto held = tasks_.Enter();
  // Sessions the service dialled (USB tunnels all come from the one usbmuxd; a typed-in or
  // advertised address is dialled at most once at a time) count against the total only.
  if (!conns_.Acquire("")) {
    noteRefused(remote);
    auto ws = conn.get();
    std::string reason = "too many connections";
    // The close runs on the WebSocket's own executor.
    co_await asio::co_spawn(ws->Executor(), ws->Close(1013, reason), asio::use_awaitable);
    co_return;
  }
  struct release {
    connLimiter& conns;
    ~release() { conns.Release(""); }
  } slot{conns_};
  auto s = newSession(std::move(conn), std::move(remote));
  s->transport = std::move(transport);
  s->connectNonce = std::move(connectNonce);
  // The registration lives until this coroutine returns, so a stop that fires during the session
  // drops it.
  auto reg = stop.OnFire([s] { s->drop(); });
  co_await runSession(s);
}

asio::awaitable<void> LANServer::runSession(std::shared_ptr<mobileSession> s) {
  // Registered before run and unregistered after it, so snapshotSessions lists exactly the
  // sessions whose run is in progress.
  register_(s);
  co_await asio::co_spawn(s->executor(), s->run(), asio::use_awaitable);
  unregister(s);
}

std::shared_ptr<mobileSession> LANServer::newSession(std::unique_ptr<base::WebSocket> conn, std::string remote) {
  conn->SetReadLimit(opts_.handshakeReadLimit);
  conn->SetKeepAlive(opts_.idleTimeout);
  conn->SetIncomingBudget(incoming_, opts_.largeMessageTime);
  return std::make_shared<mobileSession>(static_cast<sessionHost&>(*this), std::move(conn), std::move(remote));
}

void LANServer::register_(const std::shared_ptr<mobileSession>& s) {
  bool closing = false;
  {
    std::unique_lock l(mu_);
    sessions_[s->id] = s;
    closing = shuttingDown_;
  }
  log_.Info("mobile connected", {{"session", s->id}, {"remote", s->remote}});
  // closeAllSessions may already have passed over this session, so one registered after shutdown
  // began is dropped here instead.
  if (closing) s->drop();
}

void LANServer::unregister(const std::shared_ptr<mobileSession>& s) {
  {
    std::unique_lock l(mu_);
    sessions_.erase(s->id);
  }
  log_.Info("mobile disconnected", {{"session", s->id}, {"remote", s->remote}});
  notifyDevices();
}

// Copies the map under the shared lock, so callers can call into sessions without holding mu_.
std::vector<std::shared_ptr<mobileSession>> LANServer::snapshotSessions() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<mobileSession>> out;
  out.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::shared_ptr<mobileSession> LANServer::findSession(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<MobileDevice> LANServer::currentDevices() const {
  std::vector<MobileDevice> out;
  for (auto& s : snapshotSessions()) {
    std::lock_guard l(s->mu);
    // Sessions that have not finished the handshake are not listed; each session's fields are read
    // under its own mutex.
    if (!s->handshaked) continue;
    out.push_back(MobileDevice{.ID = s->id,
                               .Name = s->deviceName,
                               .Platform = "",
                               .Transport = s->transportName(),
                               .Resolution = std::to_string(s->screenW) + "x" + std::to_string(s->screenH),
                               .Status = s->flow.Paused() ? "paused" : "live",
                               .PixelRatio = s->pixelRatio});
  }
  return out;
}

void LANServer::notifyDevices() {
  if (OnDevicesChanged) OnDevicesChanged(currentDevices());
}

void LANServer::supersedeSameDevice(const std::shared_ptr<mobileSession>& s) {
  std::string dev;
  {
    std::lock_guard l(s->mu);
    dev = s->deviceID;
  }
  // A session with no device ID supersedes nothing; otherwise only handshaked sessions with the
  // same device ID and the same bound tool are superseded.
  if (dev.empty()) return;
  for (auto& o : snapshotSessions()) {
    if (o->id == s->id || o->boundTool != s->boundTool) continue;
    bool match = false;
    {
      std::lock_guard l(o->mu);
      match = o->handshaked && o->deviceID == dev;
    }
    if (!match) continue;
    log_.Info("superseding earlier session for device",
              {{"deviceId", dev}, {"oldSession", o->id}, {"oldRemote", o->remote}, {"newSession", s->id}});
    o->supersede();
  }
}

void LANServer::noteRefused(const std::string& remote) {
  std::uint64_t n = 0;
  {
    std::lock_guard l(refusedMu_);
    ++refused_;
    auto t = std::chrono::steady_clock::now();
    // One line a second at most: a flood of connections must not become a flood of log lines.
    if (t - refusedLogged_ < std::chrono::seconds(1)) return;
    refusedLogged_ = t;
    n = refused_;
    refused_ = 0;
  }
  log_.Warn("connection refused; too many open", {{"remote", remote},
                                                  {"refused", static_cast<std::int64_t>(n)},
                                                  {"max", opts_.maxConnections},
                                                  {"maxPerAddress", opts_.maxConnectionsPerAddress}});
}

// Every device can ask for captures and artboard switches; the plug-ins get each request at once
// unless the same one went out within its floor, in which case one copy follows when the floor
// has passed. A design tool renders a capture per request, so repeats must not reach it.
void LANServer::requestCapture(const std::string& artboardId) {
  if (!OnRequestCapture) {
    log_.Warn("requestCapture: no plugin wired (OnRequestCapture nil)");
    return;
  }
  bool send = false;
  {
    std::lock_guard l(gateMu_);
    // Keyed by artboard, so each artboard has its own floor; selectArtboard uses a single key "",
    // so all choices share one floor.
    send = captureGate_.Offer(artboardId, artboardId, now());
  }
  if (send) {
    forwardCapture(artboardId);
  } else {
    // A held request needs the timer armed, which only happens on gateStrand_.
    asio::post(gateStrand_, [this] { armGates(); });
  }
}

void LANServer::selectArtboard(const std::string& artboardId) {
  if (!OnSelectArtboard) {
    // Without a select hook, an artboard choice falls back to asking for a capture.
    requestCapture(artboardId);
    return;
  }
  bool send = false;
  {
    std::lock_guard l(gateMu_);
    send = selectGate_.Offer("", artboardId, now());
  }
  if (send) {
    forwardSelect(artboardId);
  } else {
    asio::post(gateStrand_, [this] { armGates(); });
  }
}

void LANServer::forwardCapture(const std::string& artboardId) {
  log_.Info("requesting fresh capture from plugin", {{"artboard", artboardId}});
  OnRequestCapture(artboardId);
}

void LANServer::forwardSelect(const std::string& artboardId) { OnSelectArtboard(artboardId); }

// On gateStrand_.
void LANServer::armGates() {
  if (gatesClosed_) return;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard l(gateMu_);
    next = captureGate_.NextDue();
    auto s = selectGate_.NextDue();
    if (s && (!next || *s < *next)) next = s;
  }
  // Keeps the current wait when it already fires at or before the earliest due request.
  if (!next || (gateArmed_ && gateArmedAt_ <= *next)) return;
  gateArmed_ = true;
  gateArmedAt_ = *next;
  // The floors run on the options' clock; the timer waits the same span in real time.
  gateTimer_.expires_after(*next - now());  // cancels a later wait
  gateTimer_.async_wait(asio::bind_executor(gateStrand_, [this](const boost::system::error_code& ec) {
    if (ec || gatesClosed_) return;
    gateTick();
  }));
}

// On gateStrand_.
void LANServer::gateTick() {
  // Clears the armed flag, sends what is due, then re-arms for whatever is still held.
  gateArmed_ = false;
  flushGates();
  armGates();
}

void LANServer::FlushHeldRequests() {
  std::promise<void> done;
  // Capturing done by reference is valid only because the wait below blocks until the handler has
  // set it.
  asio::post(gateStrand_, [this, &done] {
    if (!gatesClosed_) gateTick();
    done.set_value();
  });
  done.get_future().wait();
}

void LANServer::flushGates() {
  std::vector<std::pair<std::string, std::string>> captures, selects;
  {
    std::lock_guard l(gateMu_);
    auto t = now();
    captures = captureGate_.Due(t);
    selects = selectGate_.Due(t);
  }
  // Hooks are called outside gateMu_; artboard choices go out before captures.
  for (auto& [key, id] : selects) forwardSelect(id);
  for (auto& [key, id] : captures) forwardCapture(id);
}

void LANServer::closeAllSessions() {
  for (auto& s : snapshotSessions()) s->closeForShutdown();
}

void LANServer::broadcastSelectedJSON(const std::string& msg) {
  std::string active = state_.ActiveTool();
  for (auto& s : snapshotSessions()) {
    // Delivered to unpinned sessions and to those pinned to the active tool.
    if (!s->boundTool.empty() && s->boundTool != active) continue;
    s->sendText(msg);
  }
}

void LANServer::OnArtboardListChanged(const std::vector<sync::Artboard>& artboards, const std::string& activeArtboard) {
  broadcastSelectedJSON(ArtboardListMessage(artboards, activeArtboard));
}

void LANServer::OnActiveToolChanged(const std::string& tool) {
  if (tool.empty()) return;
  broadcastSelectedJSON(ToolStatusMessage(tool, "streaming", state_.ConnectedTools()));
}

void LANServer::OnActiveArtboardChanged(const std::string& artboardID) {
  auto snap = state_.Snapshot();
  auto it = std::find_if(snap.Artboards.begin(), snap.Artboards.end(),
                         [&](const sync::Artboard& a) { return a.ID == artboardID; });
  if (it == snap.Artboards.end()) return;
  broadcastSelectedJSON(ArtboardChangedMessage(*it));
  // Re-announces the current image without pixels; OnImageChanged then keeps any pixels already
  // pending for that same image.
  if (snap.Image && snap.Image->ArtboardID == artboardID) OnImageChanged(snap.Image, nullptr);
}

}  // namespace ovelis::transport
