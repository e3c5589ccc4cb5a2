/*
 * Handles the outgoing side of a plug-in session and the check that it is still alive. Any thread
 * can call writeMessage, which puts a frame into a bounded outbox that runs on the connection's
 * strand. The writer coroutine sends those frames through Write and Close. A write timeout or a
 * write error ends the outbox and drops the socket, and a full outbox aborts the session instead
 * of buffering more. On each tick the heartbeat sends a ping, and it closes the session with 1008
 * once no activity was recorded for longer than idleLimit, unless the tick itself came late after
 * a stall of the helper.
 */
#include "pluginbus/session.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "lifecycle/listenerwatch.h"
#include "platform/thread_cache.h"

namespace ovelis::pluginbus {

namespace {

std::string newSessionID() {
  auto& gen = platform::ThreadCache<boost::uuids::random_generator>([] { return boost::uuids::random_generator(); });
  return boost::uuids::to_string(gen());
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rounds to the nearest second: 1.4 s becomes 1 s and 1.5 s becomes 2 s.
std::string durationText(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return lifecycle::DurationText(s);
}

const base::Error& errNotReading() {
  static const base::Error e = base::Error::New("outgoing queue full");
  return e;
}

}  // namespace

const base::Error& session::errConnClosed() {
  static const base::Error e = base::Error::New("connection closed");
  return e;
}

session::session(Server& bus, Server::runtime& rt, std::unique_ptr<base::WebSocket> ws, std::string tool,
                 strandExec strand)
    : ID(newSessionID()),
      Tool(std::move(tool)),
      Log(bus.log_.With({{"session", ID}, {"tool", Tool}})),
      bus_(bus),
      rt_(rt),
      strand_(strand),
      ws_(std::move(ws)),
      handshakeTimer_(strand),
      heartbeatTimer_(strand),
      // A message waits and is written within writeTimeout; a close also waits for the answer.
      out_(strand, base::OutboxLimits{bus.limits.maxQueuedFrames, bus.limits.maxQueuedBytes, bus.timing.writeTimeout,
                                      bus.timing.writeTimeout + bus.timing.closeTimeout}) {
  // A test clock is given to the churn tracker too, so it and the heartbeat read the same time.
  if (bus.timing.now) activeChurn_.Now = bus.timing.now;
}

session::~session() = default;

base::Clock::time_point session::now() const { return bus_.timing.now ? bus_.timing.now() : base::Clock::now(); }

// Stores the raw tick count of now(); the heartbeat rebuilds a time_point from it. It is atomic
// because readers and the heartbeat may run apart.
void session::touch() { lastActivity_.store(now().time_since_epoch().count()); }

// ---- writing ----

void session::writeMessage(const Outgoing& m, std::function<void(base::Error)> done) {
  // The envelope carries wall-clock milliseconds. The deadline uses base::Clock rather than the
  // test clock, and a frame not written by then counts as failed.
  std::string text = EncodeEnvelope(m.type, m.id, unixMillis(), m.payload);
  auto deadline = base::Clock::now() + bus_.timing.writeTimeout;
  // For queued and replaced frames the outbox reports to `done` later. For closed the report is
  // made here. Full falls through to the abort below.
  switch (out_.PushControl(std::move(text), done, {}, deadline)) {
    case base::Outbox::Push::queued:
    case base::Outbox::Push::replaced:
      return;
    case base::Outbox::Push::closed:
      if (done) done(errConnClosed());
      return;
    case base::Outbox::Push::full:
      break;
  }
  // The plug-in stopped reading: buffering more would only grow memory.
  Log.Warn("plugin not reading its connection — closing session",
           {{"queued", static_cast<std::int64_t>(bus_.limits.maxQueuedFrames)}});
  // `done` is told first. abort then posts the cut onto the strand, so this path works from any
  // thread.
  if (done) done(errNotReading());
  abort();
}

void session::closeWith(std::uint16_t code, std::string reason) {
  out_.Close({std::nullopt, code, std::move(reason), true});
}

asio::awaitable<void> session::writer(std::shared_ptr<session> self) {
  base::Outbox::Hooks hooks;
  // Either way the session ends through abortOnStrand. Only a timeout is logged here; any other
  // error passes its code as the reason.
  hooks.writeFailed = [s = self.get()](bool, const std::string&, std::size_t, const boost::system::error_code& ec) {
    if (ec == asio::error::timed_out) {
      // The peer does not take our frames: give up on it rather than queueing behind it.
      s->Log.Warn("plugin write timed out — closing session");
      s->abortOnStrand(base::ErrWriteTimeout());
    } else {
      s->abortOnStrand(base::Error::FromCode(ec));
    }
  };
  co_await self->out_.Run(*self, std::move(hooks));
}

asio::awaitable<boost::system::error_code> session::Write(const std::uint8_t* data, std::size_t size, bool text) {
  return ws_->Write(data, size, text);
}

asio::awaitable<boost::system::error_code> session::Close(int code, const std::string& reason) {
  return ws_->Close(code, reason);
}

void session::Drop() { ws_->Drop(); }

void session::abort() {
  // The posted handler holds a shared pointer, so the session lives until the abort has run.
  asio::post(strand_, [self = shared_from_this()] { self->abortOnStrand(errConnClosed()); });
}

void session::abortOnStrand(const base::Error& why) {
  out_.End(why);
  handshakeTimer_.cancel();
  Drop();
}

asio::awaitable<base::Error> session::writeAwait(const Outgoing& m) {
  // A one-slot channel on the strand carries the callback's result back into this coroutine. A
  // failed receive is reported as its error code.
  auto ch = std::make_shared<resultChannel>(strand_, 1);
  writeMessage(m, sendTo(ch));
  auto [ec, err] = co_await ch->async_receive(kTuple);
  if (ec) co_return base::Error::FromCode(ec);
  co_return err;
}

// g++ 12 relocates lambda temporaries with owning captures inside coroutine bodies byte-wise,
// breaking their members; coroutines take such callbacks from these plain functions instead.
std::function<void(base::Error)> session::sendTo(std::shared_ptr<resultChannel> ch) {
  return [ch](base::Error e) { ch->try_send(boost::system::error_code{}, std::move(e)); };
}

std::function<void(base::Error)> session::logOnFailure(std::string msg) const {
  return [log = Log, msg = std::move(msg)](base::Error err) {
    if (err) log.Warn(msg, {{"err", err}});
  };
}

// The coroutine holds the session through shared_from_this, so the session lives as long as its
// heartbeat.
void session::startHeartbeat() { asio::co_spawn(strand_, heartbeat(shared_from_this()), asio::detached); }

// ---- heartbeat ----

asio::awaitable<void> session::heartbeat(std::shared_ptr<session> self) {
  auto& s = *self;
  const auto& t = s.bus_.timing;
  // Worked example with the defaults (interval 30 s, stallGap 60 s, idleLimit 75 s). If the helper
  // was suspended and the tick comes 90 s late, the gap exceeds 60 s, so activity is reset instead
  // of closing. A plug-in silent for real is closed at the first tick where idle exceeds 75 s,
  // which is the tick at 90 s.
  auto prev = s.now();
  for (;;) {
    s.heartbeatTimer_.expires_after(t.heartbeatInterval);
    auto [ec] = co_await s.heartbeatTimer_.async_wait(kTuple);
    // Ends when the timer is cancelled or the session has already ended.
    if (ec || s.ended_) co_return;
    auto nowT = s.now();
    auto gap = nowT - prev;
    auto idle = nowT - base::Clock::time_point(base::Clock::duration(s.lastActivity_.load()));
    prev = nowT;
    if (gap > t.stallGap) {
      s.Log.Info("heartbeat resumed after a stall; not counting the gap against the plugin",
                 {{"gap", durationText(gap)}, {"idle", durationText(idle)}});
      s.touch();
    } else if (idle > t.idleLimit) {
      s.Log.Warn("plugin session unresponsive — closing zombie session", {{"idle", durationText(idle)}});
      s.closeWith(1008, "heartbeat timeout");
      co_return;
    }
    // A ping goes out on every tick that did not close the session, including the tick right after
    // a stall.
    s.writeMessage(PingMessage(), s.logOnFailure("heartbeat ping write failed"));
  }
}

}  // namespace ovelis::pluginbus
