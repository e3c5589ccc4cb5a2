/*
 * Drives a plugin connection from connect to teardown. run starts the writer and sends hello.
 * expectHelloAck then waits for hello_ack under a deadline timer, and sendReady reports login,
 * devices, QR payload and settings. Only then does run raise the read limit, register the session
 * and read frames until a read fails. All reads pass through readFrame, which turns a failed read
 * into a deadline error once the handshake timer has fired, and through takeFrame, which empties
 * the shared buffer buf_. Teardown cancels the heartbeat, undoes registration only if it happened,
 * and aborts the connection.
 */
#include <utility>

#include "pluginbus/session.h"

namespace ovelis::pluginbus {

namespace {

// A plugin may send this many other frames before hello_ack; the last one of them ends the
// handshake with an error.
constexpr int kMaxStrayFrames = 32;
// Hello is re-sent after each of the first this-many stray frames, and not after later ones.
constexpr int kHelloResends = 3;

}  // namespace

// When the timer expires, handshakeTimedOut_ is set before the abort, so the read that the abort
// breaks reports a deadline rather than a socket error.
void session::armHandshakeTimer() {
  handshakeTimer_.expires_after(bus_.timing.handshakeTimeout);
  // The captured shared_ptr keeps the session alive until the wait completes, even if run has
  // already returned.
  handshakeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // A cancelled wait (expectHelloAck cancels on success) completes with an error code and does
    // nothing.
    if (ec) return;
    self->handshakeTimedOut_ = true;
    self->abortOnStrand(base::ErrDeadlineExceeded);
  });
}

// ---- reading ----

asio::awaitable<base::Error> session::readFrame(bool& binary) {
  bool text = false;
  auto ec = co_await ws_->Read(buf_, text);
  if (ec) {
    // Set only by the handshake timer, so after the handshake a read error is reported as it is.
    if (handshakeTimedOut_) co_return base::ErrDeadlineExceeded;
    co_return base::Error::FromCode(ec);
  }
  touch();
  // Read reports whether the frame was text; anything that is not text is handled as binary.
  binary = !text;
  co_return base::Error{};
}

template <class Container>
Container session::takeFrame() {
  // Images are handed over without a copy, and a large one does not keep its buffer for the rest of
  // the session.
  if constexpr (std::is_same_v<Container, std::vector<std::uint8_t>>) {
    // The buffer itself is moved out and buf_ is left empty with no capacity, so the next read
    // starts a fresh allocation.
    return std::exchange(buf_, {});
  } else {
    // Text frames are copied; the buffer is then trimmed only when its capacity exceeds
    // kKeptReadBuffer, so ordinary sizes are reused without reallocating.
    Container c(buf_.begin(), buf_.end());
    buf_.clear();
    if (buf_.capacity() > kKeptReadBuffer) buf_.shrink_to_fit();
    return c;
  }
}

asio::awaitable<base::Result<Envelope>> session::readEnvelope() {
  bool binary = false;
  auto err = co_await readFrame(binary);
  if (err) co_return err;
  // During the handshake only text envelopes count; a binary frame fails the read.
  if (binary) co_return base::Error::New("expected text frame, got MessageBinary");
  co_return ParseEnvelope(takeFrame<std::string>());
}

void session::logPluginIdentity(std::string_view message, const HelloAck& a) const {
  Log.Info(message, {{"pluginVersion", a.pluginVersion},
                     {"pluginBuild", a.build},
                     {"pid", a.pid},
                     {"pluginStartedAt", a.startedAt},
                     {"toolVersion", a.toolVersion},
                     {"os", a.os}});
}

// Each non-hello_ack envelope counts as stray. One flagged beforeHandshake is still dispatched
// first. Worked through with the constants: strays 1 to 3 each trigger a hello resend, 4 to 31 are
// only logged, and the 32nd ends the loop with the error below.
asio::awaitable<base::Error> session::expectHelloAck() {
  armHandshakeTimer();
  int stray = 0;
  while (stray < kMaxStrayFrames) {
    auto env = co_await readEnvelope();
    if (env.err) co_return base::Error::Wrap("read hello_ack", env.err);
    const pluginMessageInfo* m = FindPluginMessage(env.value.type);
    if (m && m->id == pluginMessage::helloAck) {
      auto ack = DecodeHelloAck(env.value.payload);
      if (ack.err) co_return base::Error::Wrap("decode hello_ack payload", ack.err);
      // run starts the heartbeat only when this build is non-empty.
      pluginBuild_ = ack.value.build;
      logPluginIdentity("plugin identified", ack.value);
      // Without this the timer would later abort a session that had identified itself.
      handshakeTimer_.cancel();
      co_return base::Error{};
    }
    ++stray;
    Log.Info("frame before hello_ack — waiting for the plugin to identify itself",
             {{"type", env.value.type}, {"stray", stray}});
    if (m && m->beforeHandshake) co_await DispatchPluginMessage(*this, m->id, env.value);
    if (stray <= kHelloResends) {
      auto hello = HelloMessage(bus_.helperVersion_, bus_.helperBuild_, ID);
      auto err = co_await writeAwait(hello);
      if (err) co_return base::Error::Wrap("re-send hello", err);
    }
  }
  co_return base::Error::New("no hello_ack after " + std::to_string(kMaxStrayFrames) + " frames");
}

asio::awaitable<base::Error> session::sendReady() {
  // The auth store is optional; without one the plugin is told it is logged out, and CurrentUser
  // is asked only when logged in.
  bool loggedIn = bus_.authStore_ && bus_.authStore_->IsLoggedIn();
  auto user = loggedIn ? bus_.authStore_->CurrentUser() : std::nullopt;
  std::vector<Device> devices;
  std::string qr;
  {
    // Devices and the QR payload are copied under the shared lock, so the message is built after
    // the lock is released.
    std::shared_lock<std::shared_mutex> l(bus_.mu_);
    devices = bus_.currentDevices_;
    qr = bus_.qrPayload_;
  }
  // With no settings store the plugin receives the defaults.
  auto settingsNow = bus_.settingsStore_ ? bus_.settingsStore_->Snapshot() : settings::Defaults();
  auto ready = ReadyMessage(loggedIn, user, settingsNow, devices, qr);
  co_return co_await writeAwait(ready);
}

// self keeps the session alive for the whole coroutine, including teardown.
asio::awaitable<void> session::run(std::shared_ptr<session> self) {
  auto& s = *self;
  asio::co_spawn(s.strand_, writer(self), asio::detached);
  // A small limit while the peer is unidentified; it is raised only after sendReady succeeds.
  s.ws_->SetReadLimit(s.bus_.limits.handshakeMaxMessageBytes);
  bool registered = false;

  auto hello = HelloMessage(s.bus_.helperVersion_, s.bus_.helperBuild_, s.ID);
  // Each step runs only if the one before succeeded, and any failure falls through to teardown.
  if (auto err = co_await s.writeAwait(hello)) {
    s.Log.Error("send hello failed", {{"err", err}});
  } else if (auto herr = co_await s.expectHelloAck()) {
    s.Log.Warn("hello_ack failed", {{"err", herr}});
  } else if (auto rerr = co_await s.sendReady()) {
    s.Log.Error("send ready failed", {{"err", rerr}});
  } else {
    s.Log.Info("plugin handshake complete");
    s.ws_->SetReadLimit(s.bus_.limits.maxMessageBytes);
    s.bus_.register_(self);
    // registered tells teardown whether unregister and UnregisterTool must run.
    registered = true;
    // The sync state is touched through rt_.offload, not on the I/O thread.
    co_await s.rt_.offload([&s] { s.bus_.syncState_.RegisterTool(s.Tool); });
    // A plugin that reported no build gets no heartbeat.
    if (!s.pluginBuild_.empty()) {
      s.touch();
      s.startHeartbeat();
    }
    co_await s.readLoop();
  }

  // Tear down: heartbeat, registry, design state, then the connection without a close handshake.
  s.ended_ = true;
  // Cancelled even when no heartbeat was started.
  s.heartbeatTimer_.cancel();
  if (registered) {
    s.bus_.unregister(s);
    s.Log.Info("plugin disconnected");
    co_await s.rt_.offload([&s] { s.bus_.syncState_.UnregisterTool(s.Tool); });
  }
  // The connection is aborted last, after the registry and design state have dropped the session.
  s.abortOnStrand(errConnClosed());
}

// Frames are handled one at a time, each awaited before the next read, so their order is kept. The
// loop ends on the first read error. That error is logged unless the runtime is stopping, which is
// read under rt_.mu.
asio::awaitable<void> session::readLoop() {
  for (;;) {
    bool binary = false;
    auto err = co_await readFrame(binary);
    if (err) {
      bool quiet = false;
      {
        std::lock_guard<std::mutex> l(rt_.mu);
        quiet = rt_.stopping;
      }
      if (!quiet) Log.Info("read loop ended", {{"err", err}});
      co_return;
    }
    if (binary)
      co_await handleBinary(takeFrame<std::vector<std::uint8_t>>());
    else
      co_await handleText(takeFrame<std::string>());
  }
}

}  // namespace ovelis::pluginbus
