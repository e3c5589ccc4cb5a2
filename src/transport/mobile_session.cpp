/*
 * Runs one device's WebSocket session. It first writes session_init, then spawns the outbox writer
 * and reads messages on the connection's strand, dispatching each at once or, when the rate budget
 * is spent, after tokens free up. Frames reach the device through Offer or Deliver. Both claim the
 * viewerFlow under mu, obtain bytes and hand them to the outbox, giving the claim back when
 * nothing goes out. Control messages enter the same outbox through sendText. The session ends when
 * the read loop stops, and requestClose arms a timer that drops a connection still open past its
 * limit.
 */
#include "transport/mobile_session.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "sync/artboard_json.h"
#include "transport/viewer_protocol.h"

namespace ovelis::transport {

namespace {
// Each session gets a fresh random UUID string as its id, which tags every line of its logger.
std::string newID() {
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}
}  // namespace

// The strand on the connection's executor serializes the reader, the writer, the close timer and
// the owed-message payer. budget_ is the token bucket that handleMessage and payOwed draw from.
// out_ holds at most kControlQueueCapacity control messages.
mobileSession::mobileSession(sessionHost& h, std::unique_ptr<base::WebSocket> conn, std::string rem)
    : id(newID()),
      remote(std::move(rem)),
      host(h),
      conn_(std::move(conn)),
      ex_(asio::make_strand(conn_->Executor())),
      budget_(h.options().controlBurst, h.options().controlPerSecond),
      out_(ex_, base::OutboxLimits{kControlQueueCapacity, SIZE_MAX, h.options().writeLimit, h.options().supersedeWriteLimit}) {
  log = host.logger().With({{"session", id}, {"remote", remote}});
}

// A session bound to a tool follows that tool; an unbound one follows whatever tool the shared
// state marks as active.
std::string mobileSession::tool() const { return boundTool.empty() ? host.state().ActiveTool() : boundTool; }

sync::StateSnapshot mobileSession::snapshot() const {
  return boundTool.empty() ? host.state().Snapshot() : host.state().SnapshotForTool(boundTool);
}

bool mobileSession::ended() const { return ended_.load(); }

// Posting to the strand keeps the drop from running alongside the reader or writer on conn_, and
// the captured shared pointer keeps the session alive until it runs.
void mobileSession::drop() {
  asio::post(ex_, [self = shared_from_this()] { self->conn_->Drop(); });
}

namespace {
// The type of a broadcast that describes the whole current state, "" for any other message.
std::string_view stateType(std::string_view msg) {
  // rfind takes the last "type":" occurrence, which is the envelope's own key because Envelope
  // writes the payload before the type. For {"payload":{},"type":"tool_status"}, p+8 skips the
  // 8-character prefix and t becomes tool_status.
  auto p = msg.rfind("\"type\":\"");
  if (p == std::string_view::npos) return {};
  auto t = msg.substr(p + 8);
  t = t.substr(0, t.find('"'));
  return t == "artboard_list" || t == "tool_status" || t == "artboard_changed" ? t : std::string_view{};
}
}  // namespace

// Returns true only when the message joined the queue; every other outcome reports false to the
// caller.
bool mobileSession::sendText(std::string bytes) {
  auto n = static_cast<std::int64_t>(bytes.size());
  // When the queue is full, a newer picture of the same state replaces the oldest one waiting, so
  // a device that catches up ends with the current list rather than a stale one.
  std::string type(stateType(bytes));
  std::function<bool(const std::string&)> sameState;
  // Only the three whole-state types get a matcher; every other message passes an empty one.
  if (!type.empty()) sameState = [type](const std::string& waiting) { return stateType(waiting) == type; };
  switch (out_.PushControl(std::move(bytes), {}, sameState)) {
    case base::Outbox::Push::queued:
      return true;
    // A replacement means a queued picture of the same state was discarded, so it is logged as a
    // drop, like a full queue.
    case base::Outbox::Push::replaced:
    case base::Outbox::Push::full:
      log.Warn("control message dropped; writer backed up", {{"bytes", n}});
      return false;
    case base::Outbox::Push::closed:
      return false;
  }
  return false;
}

// The caller must hold mu. Returns null when the gate was open, and the flow then holds to.
// Otherwise returns a reason: paused, or block while an earlier frame is still unacknowledged
// within ackTimeout, which also records the miss.
const char* mobileSession::claimLocked(const picture& to) {
  switch (flow.Claim(host.now(), host.options().ackTimeout)) {
    case viewerFlow::gate::paused:
      return "paused";
    case viewerFlow::gate::inFlight:
      flow.Missed();
      return "block";
    case viewerFlow::gate::open:
      break;
  }
  flow.Got(to);
  return nullptr;
}

// Undoes a claim whose frame never went out: releases it, restores the picture held before the
// claim and records a miss. Logging happens after the lock is released.
void mobileSession::unclaim(const picture& held, const char* kind, const char* reason, std::size_t bytes) {
  {
    std::lock_guard l(mu);
    flow.Unclaim();
    flow.Got(held);
    flow.Missed();
  }
  log.Debug("frame not sent", {{"kind", kind}, {"reason", reason}, {"bytes", static_cast<std::int64_t>(bytes)}});
}

// Chooses what the device needs for plan: nothing, a delta, a keyframe, or a frame since the
// picture it holds. It claims the flow before any bytes are produced, so a second offer meanwhile
// is blocked rather than sent twice.
void mobileSession::Offer(const framePlan& plan, frameSource& frames, bool encoderKeyframe) {
  viewerFlow::choice c;
  picture held;
  const char* reason = nullptr;
  {
    std::lock_guard l(mu);
    c = flow.Choose(plan);
    held = flow.Holds();
    if (c == viewerFlow::choice::nothing) {
      // Nothing to send: the plan is handed to the flow and no claim is taken.
      flow.Keep(plan);
      return;
    }
    reason = claimLocked(plan.to);
  }
  const char* kind = c == viewerFlow::choice::keyframe ? "keyframe" : "delta";
  if (reason) {
    log.Debug("frame not sent", {{"kind", kind}, {"reason", reason}});
    return;
  }
  frameSource::bytes frame;
  bool isKey = c == viewerFlow::choice::keyframe;
  if (c == viewerFlow::choice::delta) frame = frames.delta();
  if (c == viewerFlow::choice::since) {
    // The frame since held may say the device is unchanged, or that only a keyframe will do.
    auto f = frames.from(held);
    if (f.unchanged) {
      // It shows these pixels already: nothing goes, and the claim is handed back.
      std::lock_guard l(mu);
      flow.Unclaim();
      return;
    }
    frame = f.frame;
    isKey = f.keyframe;
  }
  // A keyframe choice, or a since result flagged as key, takes its bytes from frames.keyframe(),
  // replacing any since bytes.
  if (isKey) frame = frames.keyframe();
  kind = isKey ? "keyframe" : "delta";
  // Missing bytes hand the claim back, so a later offer can try again.
  if (!frame) {
    unclaim(held, kind, "no frame", 0);
    return;
  }
  // Marks a keyframe the session sent because the device moves to another artboard, or held
  // nothing, rather than one the encoder made. For example, held artboard A, plan to B and
  // encoderKeyframe false give true.
  bool switched = isKey && !encoderKeyframe && (!held.source || held.source->ArtboardID != plan.to.source->ArtboardID);
  if (!out_.OfferFrame({frame, kind, switched})) unclaim(held, kind, "writer busy", frame->size());
}

// True at most once, for the first picture after a handshake when the flow already holds p. The
// flag is cleared either way, so later calls return false.
bool mobileSession::FirstPictureAlreadySent(const picture& p) {
  std::lock_guard l(mu);
  bool sent = handshakeKeyframe && flow.Holds().source && flow.Holds() == p;
  handshakeKeyframe = false;
  return sent;
}

bool mobileSession::TakesAlpha() const {
  std::lock_guard l(mu);
  return alphaOK;
}

// Before any handshake, alpha support is unknown, so only a completed handshake without alpha
// counts as refusal.
bool mobileSession::RefusesAlpha() const {
  std::lock_guard l(mu);
  return handshaked && !alphaOK;
}

// Sends ready bytes under the same claim rule as Offer. Returns false if the gate was shut, or if
// the outbox refused, in which case the claim is handed back.
bool mobileSession::Deliver(const frameSource::bytes& frame, const char* kind, bool switched, const picture& to) {
  picture held;
  const char* reason = nullptr;
  {
    std::lock_guard l(mu);
    held = flow.Holds();
    reason = claimLocked(to);
  }
  if (reason) {
    log.Debug("frame not sent", {{"kind", kind}, {"reason", reason}, {"bytes", static_cast<std::int64_t>(frame->size())}});
    return false;
  }
  if (out_.OfferFrame({frame, kind, switched})) return true;
  unclaim(held, kind, "writer busy", frame->size());
  return false;
}

// A false result from Close arms nothing. Otherwise the limit is twice supersedeWriteLimit plus
// shutdownGrace; for example, 5 s and 2 s give 12 s before a forced drop.
void mobileSession::requestClose(closeRequest req) {
  if (!out_.Close(std::move(req))) return;
  // A writer stuck in a long write to a slow device must not keep the session alive.
  auto limit = 2 * host.options().supersedeWriteLimit + host.options().shutdownGrace;
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), limit]() -> asio::awaitable<void> {
        asio::steady_timer t(self->ex_, limit);
        detail::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // If the read loop already ended, it dropped the connection itself, so only a live session
        // is dropped here.
        if (!self->ended()) self->conn_->Drop();
      },
      asio::detached);
}

void mobileSession::supersede() {
  // Close code 4005 carries kSupersededMessage to the device; shutdown instead uses 1001 with no
  // message.
  requestClose({std::string(kSupersededMessage), 4005, "superseded by newer session", false});
}

void mobileSession::closeForShutdown() { requestClose({std::nullopt, 1001, "helper shutting down", false}); }

// session_init is written before the writer starts, so it is the first thing the device reads. If
// that write fails, the read loop is skipped and teardown runs at once.
asio::awaitable<void> mobileSession::run() {
  auto self = shared_from_this();
  std::string init = sessionInit();
  auto ec = co_await base::WriteWithin(*conn_, reinterpret_cast<const std::uint8_t*>(init.data()), init.size(), true,
                                      host.options().initWriteLimit);
  if (ec) {
    log.Error("send session_init failed", {{"err", ec.message()}});
  } else {
    asio::co_spawn(ex_, writer(), asio::detached);
    std::vector<std::uint8_t> msg;
    for (;;) {
      bool text = false;
      ec = co_await conn_->Read(msg, text);
      if (ec) {
        if (ec == base::ErrLargeMessageTooSlow()) {
          log.Warn("device too slow with a large message; dropped",
                   {{"limitSec", static_cast<std::int64_t>(host.options().largeMessageTime.count() / 1000)}});
        }
        log.Info("read loop ended", {{"err", ec.message()}});
        break;
      }
      // incoming_ holds the connection's share only while this message is handled; OnImageUpload
      // may move it to the host.
      incoming_ = conn_->TakeShare();
      if (text) handleMessage(msg);
      incoming_ = {};
      // A large message's buffer is not kept for the small ones after it.
      if (msg.capacity() > base::kUnbudgetedMessageBytes) std::vector<std::uint8_t>().swap(msg);
    }
  }
  {
    // Teardown order: release any claim, mark the session ended so payOwed and the close timer
    // stop acting, end the outbox with an error, then drop the connection.
    std::lock_guard l(mu);
    flow.Unclaim();
  }
  ended_ = true;
  out_.End(base::Error::New("connection ended"));
  conn_->Drop();
}

asio::awaitable<void> mobileSession::writer() {
  auto self = shared_from_this();
  frameMeter meter(host.options().now, host.options().frameReportWindow);
  base::Outbox::Hooks hooks;
  // The hooks capture this and meter by reference, which is sound because Run is awaited inside
  // this frame while self keeps the session alive.
  hooks.frameWritten = [this, &meter](const base::Outbox::Frame& frame) {
    auto bytes = static_cast<std::int64_t>(frame.data->size());
    if (frame.kind == "keyframe") {
      log.Info("frame sent to device", {{"kind", frame.kind}, {"bytes", bytes}});
    } else {
      log.Debug("frame sent to device", {{"kind", frame.kind}, {"bytes", bytes}});
    }
    // note returns a report only when a reporting window closes. Byte totals appear in KB by
    // integer division; for example, 1536000 bytes show as 1500.
    if (auto r = meter.note(frame.kind, frame.data->size(), frame.switched)) {
      log.Info("frames to device", {{"keyframes", r->Keyframes},
                                    {"deltas", r->Deltas},
                                    {"switchKeyframes", r->SwitchKeyframes},
                                    {"keyframeKB", r->KeyframeBytes / 1024},
                                    {"deltaKB", r->DeltaBytes / 1024},
                                    {"windowSec", static_cast<std::int64_t>(std::llround(r->Window))}});
    }
  };
  hooks.writeFailed = [this](bool frame, const std::string& kind, std::size_t bytes, const detail::error_code& ec) {
    if (frame) {
      log.Warn("send frame failed", {{"kind", kind}, {"bytes", static_cast<std::int64_t>(bytes)}, {"err", ec.message()}});
    } else {
      log.Warn("send control message failed", {{"err", ec.message()}});
    }
  };
  co_await out_.Run(*conn_, std::move(hooks));
}

// The snapshot follows the bound tool, and connectNonce is sent with it so the device can echo it
// back.
std::string mobileSession::sessionInit() {
  auto snap = snapshot();
  log.Info("session_init sent", {{"tool", snap.Tool},
                                 {"tools", snap.Tools},
                                 {"artboards", static_cast<std::int64_t>(snap.Artboards.size())},
                                 {"activeArtboard", snap.ActiveArtboard}});
  return SessionInitMessage(snap, connectNonce);
}

// Runs on the connection's strand, in the order the device sent.
void mobileSession::handleMessage(std::vector<std::uint8_t>& msg) {
  auto env = ParseEnvelope(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
  // The parsed payload holds what matters now; an upload's job may already be decoding.
  if (msg.capacity() > base::kUnbudgetedMessageBytes) std::vector<std::uint8_t>().swap(msg);
  if (!env) return;
  const deviceMessageInfo* m = FindDeviceMessage(env->type);
  if (!m) return;
  // Free messages skip both the budget and the owed queue and are dispatched at once.
  if (m->free) return DispatchDeviceMessage(*this, m->id, std::move(env->payload));
  // Once anything waits, later messages queue behind it so their order holds.
  if (owed_.empty() && budget_.Take(limitClock::now())) {
    // A message dispatched here has used up one token from the bucket.
    return DispatchDeviceMessage(*this, m->id, std::move(env->payload));
  }
  if (m->id == deviceMessage::imageUpload) {
    // Nothing of an upload is kept while the device is over its budget; it may try again.
    std::string id = StringMember(env->payload, "uploadId");
    log.Warn("image_upload rejected", {{"uploadId", id}, {"reason", "too many requests"}});
    sendText(ImageUploadAckMessage(id, "error", "too many requests; try again"));
    return;
  }
  owe(*m, std::move(env->payload));
}

// At most one owed message per kind: a newer one removes the older and joins at the back, so
// repeats collapse to the latest payload. heldBack_ counts every deferral, and only the first one
// logs. paying_ keeps payOwed to a single running coroutine.
void mobileSession::owe(const deviceMessageInfo& m, nlohmann::json payload) {
  auto it = std::find_if(owed_.begin(), owed_.end(), [&](const owedMessage& o) { return o.info->kind == m.kind; });
  if (it != owed_.end()) owed_.erase(it);
  owed_.push_back({&m, std::move(payload)});
  if (heldBack_++ == 0) log.Warn("device over its message budget; repeats collapse", {{"type", std::string(m.type)}});
  if (paying_) return;
  paying_ = true;
  asio::co_spawn(ex_, payOwed(), asio::detached);
}

// Waits until the bucket's next token time, then spends one token per owed message in queue order.
// A failed Take loops back to compute the wait again. Stops once the session has ended, leaving
// owed_ untouched.
asio::awaitable<void> mobileSession::payOwed() {
  auto self = shared_from_this();
  asio::steady_timer t(ex_);
  while (!owed_.empty() && !ended()) {
    auto when = budget_.NextToken(limitClock::now());
    if (when > limitClock::now()) {
      t.expires_at(when);
      detail::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (!budget_.Take(limitClock::now())) continue;
    owedMessage m = std::move(owed_.front());
    owed_.pop_front();
    DispatchDeviceMessage(*this, m.info->id, std::move(m.payload));
  }
  // The recovery log and counter reset happen only when the queue drained, not when the session
  // ended first.
  if (owed_.empty() && heldBack_ > 0) {
    log.Info("device back within its message budget", {{"heldBack", static_cast<std::int64_t>(heldBack_)}});
    heldBack_ = 0;
  }
  paying_ = false;
}

void mobileSession::OnPing() { sendText(std::string(kPongMessage)); }

// Acked reports whether an offer was missed while the frame was in flight; if so, the host catches
// this session up.
void mobileSession::OnFrameAck() {
  bool owed = false;
  {
    std::lock_guard l(mu);
    owed = flow.Acked();
  }
  if (owed) host.catchUp(shared_from_this());
}

// A nack clears the in-flight frame and the handshake flag, so FirstPictureAlreadySent cannot
// treat the host's resent keyframe as already delivered.
void mobileSession::OnFrameNack() {
  {
    std::lock_guard l(mu);
    flow.Acked();
    handshakeKeyframe = false;
  }
  host.resendActiveKeyframe(shared_from_this());
}

void mobileSession::OnSelectTool(const std::string& t) {
  auto st = host.state().SelectTool(t);
  std::string status = st == sync::SelectStatus::Streaming ? "streaming" : "waiting";
  auto tools = host.state().ConnectedTools();
  log.Info("select_tool", {{"tool", t}, {"status", status}, {"tools", tools}});
  sendText(ToolStatusMessage(t, status, tools));
  // A capture is requested only when the tool is streaming; a waiting tool just gets its status.
  if (st == sync::SelectStatus::Streaming) host.requestCapture(host.state().Snapshot().ActiveArtboard);
}

// incoming_ goes to the host with the upload, so it is empty again before run resets it.
void mobileSession::OnImageUpload(imageUpload up, const std::string& malformed) {
  host.handleImageUpload(shared_from_this(), std::move(up), malformed, std::move(incoming_));
}

void mobileSession::OnPausePreview() {
  std::lock_guard l(mu);
  flow.SetPaused(true);
}

// Resuming clears the handshake flag before asking for a keyframe, so the device gets a full
// picture after its pause.
void mobileSession::OnResumePreview() {
  {
    std::lock_guard l(mu);
    flow.SetPaused(false);
    handshakeKeyframe = false;
  }
  host.resendActiveKeyframe(shared_from_this());
}

void mobileSession::OnArtboardSelect(const std::string& a) {
  // noteSelection returns a report only when the device switches artboards unusually often; the
  // selection still goes ahead.
  if (auto r = host.noteSelection(a)) {
    std::string dev;
    {
      std::lock_guard l(mu);
      dev = deviceName;
    }
    log.Warn("artboard selection churn from device", {{"switches", r->Switches},
                                                      {"distinct", r->Distinct},
                                                      {"pingpong", r->PingPong},
                                                      {"windowSec", r->WindowSec()},
                                                      {"perSec", r->PerSec()},
                                                      {"remote", remote},
                                                      {"device", dev}});
  }
  // The shared state records the selection for this session's tool before the host acts on it.
  host.state().SetActiveArtboard(tool(), a);
  host.selectArtboard(a);
}

void mobileSession::OnRefreshCapture() {
  {
    std::lock_guard l(mu);
    handshakeKeyframe = false;
  }
  host.resendActiveKeyframe(shared_from_this());
  host.requestCapture(snapshot().ActiveArtboard);
}

// Records the device's details and restarts the flow under mu. A missing view mode keeps the
// previous one.
void mobileSession::OnSessionAck(const sessionAck& ack) {
  {
    std::lock_guard l(mu);
    deviceName = ack.deviceName;
    deviceID = ack.deviceID;
    screenW = ack.screenWidth;
    screenH = ack.screenHeight;
    pixelRatio = ack.pixelRatio;
    if (!ack.viewMode.empty()) viewMode = ack.viewMode;
    flow.Restart();
    // A second handshake on one connection may come from a viewer that started over.
    handshakeKeyframe = !handshaked;
    handshaked = true;
    alphaOK = ack.alpha;
  }
  // From the handshake on, reads use the limit from options.
  conn_->SetReadLimit(host.options().readLimit);
  log.Info("device handshake complete",
           {{"deviceName", ack.deviceName},
            {"deviceId", ack.deviceID},
            {"resolution", std::to_string(ack.screenWidth) + "x" + std::to_string(ack.screenHeight)},
            {"pixelRatio", ack.pixelRatio},
            {"alpha", ack.alpha}});
  auto self = shared_from_this();
  // Older sessions of the same device are superseded before the keyframe resend and capture, so
  // only this session serves them.
  host.supersedeSameDevice(self);
  host.notifyDevices();
  host.resendActiveKeyframe(self);
  host.requestCapture(snapshot().ActiveArtboard);
}

}  // namespace ovelis::transport
