/*
 * Keeps a signaling WebSocket connected while an auth token is available. Run retries with
 * doubling backoff. serve dials and wraps the socket in a live record, and session registers,
 * reads server messages and dispatches them to the Handle* methods until an error, a stop, a
 * missing pong or a server restart. Every write passes through the live outbox, drained by writer,
 * while keepAlive pings and drops the socket when no pong comes. conn_, under mu_, is the
 * connection as other threads see it; reading_, connStop_ and restart_ are used on the
 * connection's strand. Server requests run as tasks capped by maxRequests, and Run and the
 * destructor wait for them.
 */
#include "signaling/client.h"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/outbox.h"
#include "base/websocket_stream.h"
#include "discovery/natcache.h"

namespace ovelis::signaling {

namespace {

asio::awaitable<bool> realSleep(base::Stop stop, base::Clock::duration d) { co_return co_await base::SleepFor(stop, d); }

std::string realNATProbe(const base::Stop& stop, const std::string& url, const logging::Logger& log) {
  return discovery::ensureNAT(stop, url, log);
}

// Comma-joins without a leading comma, e.g. {"a","b"} gives "a,b".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

using doneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, base::Error)>;

}  // namespace

// Doubles up to the limit, e.g. from 1 s with a 30 s limit: 2, 4, 8, 16, 30, 30.
std::chrono::milliseconds nextBackoff(std::chrono::milliseconds d, std::chrono::milliseconds limit) {
  return std::min(2 * d, limit);
}

// One open connection: its WebSocket, the outbox every write goes through, and the pong the
// keep-alive waits for.
struct Client::live {
  // The outbox runs on the socket's executor, so writes and reads share the strand.
  live(std::shared_ptr<base::WebSocket> w, base::OutboxLimits limits)
      : ws(std::move(w)), outbox(ws->Executor(), limits) {}
  std::shared_ptr<base::WebSocket> ws;
  base::Outbox outbox;
  std::mutex mu;  // guards pongWait and pongMissed
  // The keep-alive's per-ping stop, fired by the pong handler.
  std::optional<base::Stop> pongWait;
  // Set by keepAlive before it drops the socket, so session can name a missing pong as the cause.
  bool pongMissed = false;
};

Client::Client(Config cfg, sync::State& state, int port, std::string tool, logging::Logger log, base::Executors ex,
               ClientOptions opts)
    : cfg_(std::move(cfg)),
      state_(state),
      port_(port),
      tool_(std::move(tool)),
      log_(std::move(log)),
      ex_(std::move(ex)),
      opts_(std::move(opts)) {
  // Each hook left unset falls back to the real clock, sleep, address selection or NAT probe.
  if (!opts_.sleep) opts_.sleep = realSleep;
  if (!opts_.addresses) opts_.addresses = [] { return netutil::SelectIPv4s(); };
  if (!opts_.cachedNAT) opts_.cachedNAT = discovery::cachedNAT;
  if (!opts_.ensureNAT) opts_.ensureNAT = realNATProbe;
  if (!opts_.now) opts_.now = base::Clock::now;
}

// Relay tasks are joined before the other tasks.
Client::~Client() {
  relayTasks_.Join();
  tasks_.Join();
}

std::vector<std::string> Client::capabilities() const {
  std::vector<std::string> caps{"oss_relay"};
  // p2p is offered only with a handler and a tool name that is non-empty and does not start with
  // '_'.
  if (OnP2PRequest && !tool_.empty() && tool_[0] != '_') caps.push_back("p2p");
  return caps;
}

asio::awaitable<base::Error> Client::Run(base::Stop stop) {
  runStop_ = stop;
  auto backoff = opts_.firstBackoff;
  while (!stop.Fired()) {
    // The token is fetched on every attempt, so a later login resumes signaling without a restart.
    std::string token = cfg_.AuthTokenFn ? cfg_.AuthTokenFn() : "";
    if (token.empty()) {
      log_.Debug("signaling paused; no auth token");
      // sleep returns true when stop fired, which ends the loop.
      if (co_await opts_.sleep(stop, opts_.pausedRetry)) break;
      continue;
    }
    auto err = co_await serve(stop, std::move(token));
    if (err && !stop.Fired()) log_.Warn("signaling session ended", {{"err", err}});
    // Never reset: a server that accepts and then drops every connection is not hammered.
    if (co_await opts_.sleep(stop, backoff)) break;
    backoff = nextBackoff(backoff, opts_.maxBackoff);
  }
  // Each group gets up to ten seconds to finish after the loop ends.
  co_await relayTasks_.Wait(std::chrono::seconds(10));
  co_await tasks_.Wait(std::chrono::seconds(10));
  co_return stop.Err();
}

// Returns a copy of the pointer, so the caller keeps the connection alive while using it.
std::shared_ptr<Client::live> Client::current() {
  std::lock_guard l(mu_);
  return conn_;
}

asio::awaitable<base::Error> Client::serve(base::Stop stop, std::string token) {
  // The address carries the token: it is never logged, and dial errors name only host and port.
  std::string url = cfg_.URL + "?token=" + token;
  base::WSURLDialOptions o;
  o.timeout = opts_.handshake;
  o.caFile = cfg_.caFile;
  auto d = co_await base::DialWebSocketURL(ex_.io, stop, std::move(url), std::move(o));
  if (d.err) co_return base::Error::Wrap("dial signaling", d.err);
  std::shared_ptr<base::WebSocket> ws(std::move(d.value));
  ws->SetReadLimit(opts_.readLimit);
  base::OutboxLimits limits;
  limits.writeLimit = opts_.writeLimit;
  auto conn = std::make_shared<live>(ws, limits);
  // The session runs on the socket's executor, and serve returns only when it ends.
  co_return co_await asio::co_spawn(ws->Executor(), session(stop, conn), asio::use_awaitable);
}

// On the connection's strand.
asio::awaitable<base::Error> Client::session(base::Stop stop, std::shared_ptr<live> conn) {
  auto strand = conn->ws->Executor();
  // A per-connection stop, so ending one connection stops its tasks but not Run.
  base::Stop connStop = stop.Child();
  base::TaskGroup connTasks;  // the writer and the keep-alive
  connTasks.Spawn(strand, writer(conn));
  // The handlers get a raw pointer; conn stays alive in this coroutine until after the final Drop.
  live* raw = conn.get();
  conn->ws->SetPongHandler([raw] {
    std::lock_guard l(raw->mu);
    if (raw->pongWait) raw->pongWait->Fire();
  });
  // Firing connStop drops the socket on the strand, which makes the pending Read fail and end the
  // loop.
  auto dropOnStop = base::PostOnFire(connStop, strand, [raw] { raw->ws->Drop(); });
  {
    std::lock_guard l(mu_);
    conn_ = conn;
  }
  // These are reset for each connection before anything is read on it.
  reading_ = conn;
  connStop_ = connStop;
  restart_ = false;
  base::Error err;
  // Registration is the first message; if it cannot be written the session ends without reading.
  if (auto r = co_await writeJSON(conn, registration(), opts_.writeLimit); r) {
    err = base::Error::Wrap("register", r);
  } else {
    log_.Info("signaling registered", {{"url", cfg_.URL}});
    // The NAT probe runs only when no verdict is cached, and stops with this connection.
    if (opts_.cachedNAT().empty()) tasks_.Spawn(ex_.io, probeNAT(connStop));
    connTasks.Spawn(ex_.io, keepAlive(connStop, conn));
    std::vector<std::uint8_t> buf;
    bool text = false;
    for (;;) {
      auto ec = co_await conn->ws->Read(buf, text);
      if (ec) {
        bool missed = false;
        {
          std::lock_guard l(conn->mu);
          missed = conn->pongMissed;
        }
        // The cause is chosen in order: the client's stop, then a missing pong, then the socket
        // error itself.
        if (stop.Fired()) {
          err = stop.Err();
        } else if (missed) {
          err = base::Error::New("no pong within " + std::to_string(opts_.pongWait.count()) + " ms");
        } else {
          err = base::Error::Wrap("read", base::Error::FromCode(ec));
        }
        break;
      }
      auto env = ParseEnvelope(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
      if (env.err) {
        // Malformed messages are skipped, with warnings rate-limited by mayWarn.
        if (mayWarn()) log_.Warn("malformed signaling message", {{"err", env.err}});
        continue;
      }
      const auto* row = FindServerMessage(env.value.type);
      if (!row) continue;
      DispatchServerMessage(*this, row->id, env.value.payload);
      // restart_ is set by HandleServerRestart during the dispatch above.
      if (restart_) {
        err = base::Error::New("server restarting; will reconnect");
        break;
      }
    }
  }
  // Closing: no relay outlives its connection, and nothing more is written on it.
  stopRelay("signaling connection closed");
  connStop.Fire();
  {
    std::lock_guard l(mu_);
    // conn_ is cleared only if it still points at this connection.
    if (conn_ == conn) conn_.reset();
  }
  reading_.reset();
  // Writes still queued fail with "not connected" and later pushes are refused.
  conn->outbox.End(base::Error::New("not connected"));
  conn->ws->Drop();
  co_await connTasks.Wait(std::chrono::seconds(10));
  // Relays stopped above are awaited too, so none outlives the connection.
  co_await relayTasks_.Wait(std::chrono::seconds(10));
  co_return err;
}

asio::awaitable<void> Client::writer(std::shared_ptr<live> conn) {
  base::Outbox::Hooks hooks;
  hooks.writeFailed = [this](bool, const std::string&, std::size_t bytes, const boost::system::error_code& ec) {
    log_.Debug("signaling write failed", {{"bytes", bytes}, {"err", ec.message()}});
  };
  co_await conn->outbox.Run(*conn->ws, std::move(hooks));
}

// A server that stops answering (a half-open connection, a stalled proxy) is noticed here: the
// read loop alone would wait for ever.
asio::awaitable<void> Client::keepAlive(base::Stop stop, std::shared_ptr<live> conn) {
  for (;;) {
    // sleep returns true on stop, which ends the keep-alive quietly.
    if (co_await opts_.sleep(stop, opts_.pingEvery)) co_return;
    // Each ping gets a fresh child stop, which a pong fires; it also fires when stop does.
    base::Stop pong = stop.Child();
    {
      std::lock_guard l(conn->mu);
      conn->pongWait = pong;
    }
    // The ping must be written by this deadline.
    auto pushed = conn->outbox.PushPing({}, base::Clock::now() + opts_.pongWait);
    if (pushed == base::Outbox::Push::closed) co_return;
    // A lane too full to take the ping means a server that stopped reading, as much as a missing
    // pong does; giving up the keep-alive here would leave the read waiting for ever.
    const bool queued = pushed == base::Outbox::Push::queued;
    bool answered = false;
    // answered is true only if the wait ended early, through the pong or the parent stop; the
    // check below separates the two.
    if (queued) answered = co_await opts_.sleep(pong, opts_.pongWait);
    if (stop.Fired()) co_return;
    if (!answered) {
      log_.Debug("signaling ping failed",
                 {{"err", queued ? "no pong within " + std::to_string(opts_.pongWait.count()) + " ms"
                                 : std::string("outgoing messages not read")}});
      {
        std::lock_guard l(conn->mu);
        conn->pongMissed = true;
      }
      live* raw = conn.get();
      // The drop is posted to the strand, and the capture keeps conn alive until it runs.
      asio::post(conn->ws->Executor(), [conn, raw] { raw->ws->Drop(); });
      co_return;
    }
  }
}

asio::awaitable<void> Client::probeNAT(base::Stop stop) {
  // The probe blocks, so it runs on the blocking pool.
  std::function<std::string()> probe = [this, stop] { return opts_.ensureNAT(stop, cfg_.URL, log_); };
  auto verdict = co_await base::OnPool(ex_.blocking, std::move(probe));
  // With a verdict, the registration is sent again so the server learns it.
  if (!verdict.empty() && !stop.Fired()) PublishArtboards();
}

asio::awaitable<base::Error> Client::writeJSON(std::shared_ptr<live> conn, std::string text,
                                               base::Clock::duration limit) {
  if (!conn) co_return base::Error::New("not connected");
  // A channel of capacity one carries the outbox's single completion result back to this
  // coroutine.
  auto ch = std::make_shared<doneChannel>(ex_.io, 1);
  auto pushed = conn->outbox.PushControl(
      std::move(text), [ch](const base::Error& e) { ch->try_send(boost::system::error_code{}, e); }, {},
      base::Clock::now() + limit);
  // A closed or full outbox is reported at once; otherwise the wait lasts until the text was
  // written or failed.
  if (pushed == base::Outbox::Push::closed) co_return base::Error::New("not connected");
  if (pushed == base::Outbox::Push::full) co_return base::Error::New("write queue full");
  auto [ec, err] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Error::FromCode(ec);
  co_return err;
}

std::string Client::registration() {
  auto snap = state_.SnapshotForTool(tool_);
  auto sel = opts_.addresses();
  log_.Info("signaling register ips", {{"candidates", joined(sel.Candidates)},
                                       {"primary", sel.Primary},
                                       {"selected", sel.Advertised.empty() ? "" : sel.Advertised[0]},
                                       {"localIPs", joined(sel.Advertised)}});
  Registration r;
  r.tool = tool_;
  r.localIPs = sel.Advertised;
  r.port = port_;
  // A tool that is not connected (the control identity) has no artboards of its own.
  if (snap.Tool == tool_) {
    for (const auto& a : snap.Artboards) r.artboards.push_back(Artboard{a.ID, a.Name, a.Width, a.Height});
  }
  r.capabilities = capabilities();
  // An empty string when no NAT verdict is cached yet.
  r.nat = opts_.cachedNAT();
  return RegisterMessage(r);
}

void Client::PublishArtboards() {
  auto c = current();
  // Without a connection nothing is sent; the next session sends a fresh registration anyway.
  if (!c) return;
  // An older registration still waiting says less than this one.
  static const auto isRegistration = [](const std::string& waiting) {
    return waiting.starts_with(R"({"type":"register_plugin")");
  };
  // A newer registration replaces an older one still waiting in the outbox.
  c->outbox.PushControl(registration(), {}, isRegistration, base::Clock::now() + opts_.publishLimit);
}

std::string Client::NonceForIP(const std::string& ip) {
  std::lock_guard l(mu_);
  for (const auto& [id, d] : peers_) {
    // The first peer with a nonce that announced ip wins; "" when none did.
    if (d.Nonce.empty()) continue;
    for (const auto& a : d.LocalIPs) {
      if (a == ip) return d.Nonce;
    }
  }
  return "";
}

asio::awaitable<void> Client::counted(asio::awaitable<void> task) {
  struct release {
    Client* c;
    // The count is returned and dropping_ cleared, so the next overflow is logged again.
    ~release() {
      c->requests_.fetch_sub(1);
      c->dropping_.store(false);
    }
  } r{this};
  co_await std::move(task);
}

bool Client::startRequest(const char* type, asio::awaitable<void> task) {
  // The slot is reserved first and returned on overflow; with a limit of 8, the ninth concurrent
  // request sees 8 and is dropped.
  if (requests_.fetch_add(1) >= opts_.maxRequests) {
    requests_.fetch_sub(1);
    // Once per burst: a flood must not become a flood of log lines.
    if (!dropping_.exchange(true)) {
      log_.Warn("signaling request dropped: too many in progress",
                {{"type", type}, {"limit", static_cast<std::int64_t>(opts_.maxRequests)}});
    }
    return false;
  }
  tasks_.Spawn(ex_.io, counted(std::move(task)));
  return true;
}

void Client::requestGrants(int count) {
  auto c = current();
  auto failed = [this](const base::Error& err) {
    if (err) log_.Warn("relay grant request failed", {{"err", err}});
  };
  if (!c) {
    failed(base::Error::New("not connected"));
    return;
  }
  // Failures of the write are logged through failed, as are a closed or full outbox.
  auto pushed = c->outbox.PushControl(RelayGrantRequestMessage(count), failed, {}, base::Clock::now() + opts_.writeLimit);
  if (pushed == base::Outbox::Push::closed) failed(base::Error::New("not connected"));
  if (pushed == base::Outbox::Push::full) failed(base::Error::New("write queue full"));
}

void Client::HandlePing() { writeNoWait(PongMessage()); }

bool Client::mayWarn() {
  auto now = opts_.now();
  // A new window starts on the first call or when warnWindow has passed, reporting the count
  // suppressed in the old one. With a burst of 5, the sixth and later calls within a window are
  // counted and return false.
  if (warned_ == 0 || now - warnSince_ >= opts_.warnWindow) {
    if (suppressed_ > 0) {
      log_.Warn("signaling warnings suppressed", {{"count", static_cast<std::int64_t>(suppressed_)}});
    }
    warnSince_ = now;
    warned_ = 0;
    suppressed_ = 0;
  }
  if (warned_ < opts_.warnBurst) {
    ++warned_;
    return true;
  }
  ++suppressed_;
  return false;
}

void Client::writeNoWait(std::string text) {
  // Uses reading_, so it only writes from the strand, and it writes nothing when there is no
  // connection.
  if (reading_) reading_->outbox.PushControl(std::move(text), {}, {}, base::Clock::now() + opts_.writeLimit);
}

void Client::HandleError(const ErrorPayload& p) {
  if (mayWarn()) log_.Warn("signaling error", {{"code", p.code}, {"message", p.message}});
}

void Client::HandlePeerList(PeerListPayload p) {
  std::map<std::string, RelayDevice> peers;
  // A later entry with the same ID replaces an earlier one.
  for (auto& d : p.apps) peers[d.ID] = std::move(d);
  std::size_t n = peers.size();
  {
    std::lock_guard l(mu_);
    peers_ = std::move(peers);
  }
  log_.Debug("peer_list received", {{"apps", static_cast<std::int64_t>(n)}});
  // The relay's watcher may have a name now.
  if (activeRelay()) notifyRelayChanged();
}

void Client::HandleRequestUSB(const RequestUSBPayload& p) {
  log_.Info("request_usb received from paired app", {{"peer", p.peerId}});
  if (!OnRequestUSB) return;
  USBRequest req;
  req.PeerID = p.peerId;
  // A weak pointer, so a pending request does not keep a closed connection alive.
  std::weak_ptr<live> conn = reading_;
  req.Fail = [this, conn, peer = p.peerId](USBFailure f) { sendUSBFailed(conn, peer, f); };
  startRequest("request_usb", OnRequestUSB(runStop_, std::move(req)));
}

void Client::sendUSBFailed(std::weak_ptr<live> conn, const std::string& peerID, const USBFailure& f) {
  if (peerID.empty()) {
    log_.Warn("usb failure not reported: request carried no peer id", {{"code", f.Code}});
    return;
  }
  // If the connection is gone, lock gives null and writeJSON reports "not connected".
  tasks_.Spawn(ex_.io, usbFailedTask(conn.lock(), peerID, f));
}

asio::awaitable<void> Client::usbFailedTask(std::shared_ptr<live> conn, std::string peerID, USBFailure f) {
  auto err = co_await writeJSON(std::move(conn), USBFailedMessage(peerID, f.Code, f.Message, f.Detail), opts_.writeLimit);
  if (err) {
    log_.Warn("usb failure report send failed", {{"peer", peerID}, {"code", f.Code}, {"err", err}});
  } else {
    log_.Info("usb failure reported to app", {{"peer", peerID}, {"code", f.Code}});
  }
}

void Client::HandleReverseConnect(const ReverseConnectPayload& p) {
  if (!OnReverseConnect) return;
  bool known = false;
  std::vector<std::string> announced;
  {
    std::lock_guard l(mu_);
    if (auto it = peers_.find(p.peerId); it != peers_.end()) {
      known = true;
      announced = it->second.LocalIPs;
    }
  }
  // Only addresses the app itself announced: a request must not point us at any address it likes.
  std::vector<std::string> ips;
  // An address the peer did not announce is dropped, and an unknown peer has no announced
  // addresses at all.
  std::set<std::string> allowed(announced.begin(), announced.end());
  for (const auto& ip : p.localIPs) {
    if (allowed.count(ip)) ips.push_back(ip);
  }
  // Without an address, a port and a nonce there is nothing to connect to.
  if (ips.empty() || p.listenPort == 0 || p.connectNonce.empty()) {
    if (!mayWarn()) return;
    log_.Warn("ignoring request_reverse_connect with no usable endpoint", {{"peer", p.peerId},
                                                                           {"ips", p.localIPs},
                                                                           {"port", p.listenPort},
                                                                           {"knownPeer", known},
                                                                           {"nonce", !p.connectNonce.empty()}});
    return;
  }
  log_.Info("request_reverse_connect received", {{"peer", p.peerId},
                                                 {"device", p.deviceName},
                                                 {"platform", p.platform},
                                                 {"tool", p.tool},
                                                 {"ips", ips},
                                                 {"port", p.listenPort}});
  ReverseRequest req{p.peerId, p.deviceName, p.platform, p.tool, std::move(ips), p.listenPort, p.connectNonce};
  startRequest("request_reverse_connect", OnReverseConnect(runStop_, std::move(req)));
}

void Client::HandleP2PRequest(const P2PRequestPayload& p) {
  // Requests without a handler, a peer id or a nonce are ignored without a log line.
  if (!OnP2PRequest || p.peerId.empty() || p.nonce.empty()) return;
  log_.Info("p2p_request received", {{"app", p.peerId}, {"device", p.deviceName}, {"candidates", p.candidates}});
  P2PRequest req{p.peerId, p.deviceName, p.candidates, p.nonce};
  std::weak_ptr<live> conn = reading_;
  startRequest("p2p_request", p2pTask(runStop_, conn, std::move(req)));
}

asio::awaitable<void> Client::p2pTask(base::Stop stop, std::weak_ptr<live> conn, P2PRequest req) {
  auto answer = co_await OnP2PRequest(stop, req);
  if (answer.err) {
    log_.Warn("p2p setup failed", {{"app", req.AppPeerID}, {"err", answer.err}});
    co_return;
  }
  // The request's peer id and nonce, whatever the handler returned.
  auto text = P2PAnswerMessage(req.AppPeerID, answer.value.Candidates, answer.value.Fingerprint, req.Nonce);
  // The result of the write is not checked.
  co_await writeJSON(conn.lock(), std::move(text), opts_.answerLimit);
}

void Client::HandleCollectLogs() {
  log_.Info("collect_logs received from server; uploading helper logs");
  if (!OnCollectLogs) return;
  // One upload per client at a time; the manager spaces them further.
  if (collecting_.exchange(true)) return;
  tasks_.Spawn(ex_.io, collectTask(runStop_));
}

asio::awaitable<void> Client::collectTask(base::Stop stop) {
  struct release {
    std::atomic<bool>& flag;
    // The flag is cleared when the task ends, however it ends.
    ~release() { flag.store(false); }
  } r{collecting_};
  co_await OnCollectLogs(stop);
}

// session reads this after each dispatch and ends the connection.
void Client::HandleServerRestart() { restart_ = true; }

void Client::HandleMalformed(serverMessage id, const base::Error& err) {
  switch (id) {
    case serverMessage::requestUSB:
      // The app still asked; only its failure report cannot reach it.
      HandleRequestUSB(RequestUSBPayload{});
      return;
    case serverMessage::requestReverseConnect:
      if (mayWarn()) log_.Warn("malformed request_reverse_connect", {{"err", err}});
      return;
    case serverMessage::p2pRequest:
      // A malformed p2p request is dropped without a log line.
      return;
    default:
      if (mayWarn()) log_.Warn("malformed signaling message", {{"type", std::string(kServerMessages[static_cast<int>(id)].type)}, {"err", err}});
      return;
  }
}

}  // namespace ovelis::signaling
