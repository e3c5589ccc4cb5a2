#include "pluginbus/session.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "lifecycle/listenerwatch.h"

namespace ovelis::pluginbus {

namespace {

std::string newSessionID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string durationText(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return lifecycle::DurationText(s);
}

const base::Error& errWriteTimeout() {
  static const base::Error e = base::Error::New("write timeout");
  return e;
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

session::session(Server& bus, Server::runtime& rt, wsStream ws, std::string tool, strandExec strand)
    : ID(newSessionID()),
      Tool(std::move(tool)),
      Log(bus.log_.With({{"session", ID}, {"tool", Tool}})),
      bus_(bus),
      rt_(rt),
      strand_(strand),
      ws_(std::move(ws)),
      writeTimer_(strand),
      handshakeTimer_(strand),
      heartbeatTimer_(strand) {
  ws_.text(true);
  if (bus.timing.now) activeChurn_.Now = bus.timing.now;
}

session::~session() = default;

base::Clock::time_point session::now() const { return bus_.timing.now ? bus_.timing.now() : base::Clock::now(); }

void session::touch() { lastActivity_.store(now().time_since_epoch().count()); }

// ---- writing ----

void session::finish(outFrame& f, const base::Error& err) {
  if (f.done) {
    auto done = std::move(f.done);
    f.done = nullptr;
    done(err);
  }
}

void session::writeMessage(std::string_view type, std::string_view id, const nlohmann::ordered_json& payload,
                           std::function<void(base::Error)> done) {
  outFrame f;
  f.text = EncodeEnvelope(type, id, unixMillis(), payload);
  f.done = std::move(done);
  enqueue(std::move(f));
}

void session::closeWith(std::uint16_t code, std::string reason) {
  outFrame f;
  f.close = true;
  f.reason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  enqueue(std::move(f));
}

void session::enqueue(outFrame f) {
  f.deadline = base::Clock::now() + bus_.timing.writeTimeout;
  bool overflow = false;
  {
    std::unique_lock<std::mutex> l(qmu_);
    if (dead_ || closeQueued_) {
      l.unlock();
      if (!f.close) finish(f, errConnClosed());
      return;
    }
    if (f.close) {
      closeQueued_ = true;
    } else if (queue_.size() >= bus_.limits.maxQueuedFrames ||
               (!queue_.empty() && queuedBytes_ + f.text.size() > bus_.limits.maxQueuedBytes)) {
      overflow = true;
    }
    if (!overflow) {
      queuedBytes_ += f.text.size();
      queue_.push_back(std::move(f));
      if (!writerActive_) {
        writerActive_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->writeNext(); });
      }
      return;
    }
  }
  // The plug-in stopped reading: buffering more would only grow memory.
  Log.Warn("plugin not reading its connection — closing session",
           {{"queued", static_cast<std::int64_t>(bus_.limits.maxQueuedFrames)}});
  finish(f, errNotReading());
  abort();
}

void session::writeNext() {
  outFrame f;
  {
    std::lock_guard<std::mutex> l(qmu_);
    if (dead_ || queue_.empty()) {
      writerActive_ = false;
      return;
    }
    f = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= f.text.size();
  }
  auto left = f.deadline - base::Clock::now();
  if (left <= base::Clock::duration::zero()) {
    finish(f, errWriteTimeout());
    abortOnStrand(errWriteTimeout());
    return;
  }
  if (f.close) left += bus_.timing.closeTimeout;
  auto gen = ++writeGen_;
  writeTimer_.expires_after(left);
  writeTimer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->writeGen_) return;
    // The peer does not take our frames: give up on it rather than queueing behind it.
    self->Log.Warn("plugin write timed out — closing session");
    self->abortOnStrand(errWriteTimeout());
  });
  auto fp = std::make_shared<outFrame>(std::move(f));
  auto onDone = [self = shared_from_this(), fp](boost::system::error_code ec, std::size_t = 0) {
    ++self->writeGen_;
    self->writeTimer_.cancel();
    base::Error err;
    if (ec) err = base::Error::FromCode(ec);
    finish(*fp, err);
    if (ec && !fp->close) self->abortOnStrand(err);
    self->writeNext();
  };
  if (fp->close)
    ws_.async_close(fp->reason, asio::bind_executor(strand_, [onDone](boost::system::error_code ec) { onDone(ec); }));
  else
    ws_.async_write(asio::buffer(fp->text), asio::bind_executor(strand_, onDone));
}

void session::abort() {
  asio::post(strand_, [self = shared_from_this()] { self->abortOnStrand(errConnClosed()); });
}

void session::abortOnStrand(const base::Error& why) {
  std::deque<outFrame> dropped;
  {
    std::lock_guard<std::mutex> l(qmu_);
    dead_ = true;
    dropped.swap(queue_);
    queuedBytes_ = 0;
  }
  for (auto& f : dropped) finish(f, why);
  ++writeGen_;
  writeTimer_.cancel();
  handshakeTimer_.cancel();
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  if (sock.is_open()) {
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
}

asio::awaitable<base::Error> session::writeAwait(std::string_view type, std::string_view id,
                                                 const nlohmann::ordered_json& payload) {
  auto ch = std::make_shared<resultChannel>(strand_, 1);
  writeMessage(type, id, payload, sendTo(ch));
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

void session::startHeartbeat() { asio::co_spawn(strand_, heartbeat(shared_from_this()), asio::detached); }

// ---- heartbeat ----

asio::awaitable<void> session::heartbeat(std::shared_ptr<session> self) {
  auto& s = *self;
  const auto& t = s.bus_.timing;
  auto prev = s.now();
  for (;;) {
    s.heartbeatTimer_.expires_after(t.heartbeatInterval);
    auto [ec] = co_await s.heartbeatTimer_.async_wait(kTuple);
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
    s.writeMessage("ping", "", nlohmann::ordered_json::object(), s.logOnFailure("heartbeat ping write failed"));
  }
}

}  // namespace ovelis::pluginbus
