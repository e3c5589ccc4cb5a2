#include "pluginbus/session.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <thread>
#include <utility>

#include "lifecycle/listenerwatch.h"
#include "sync/artboard_json.h"
#include "sync/encoder.h"

namespace ovelis::pluginbus {

namespace {

constexpr int kMaxStrayFrames = 32;
constexpr int kHelloResends = 3;

std::string newSessionID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

std::string durationText(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return lifecycle::DurationText(s);
}

const base::Error& errConnClosed() {
  static const base::Error e = base::Error::New("connection closed");
  return e;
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

void session::armHandshakeTimer() {
  handshakeTimer_.expires_after(bus_.timing.handshakeTimeout);
  handshakeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    self->handshakeTimedOut_ = true;
    self->abortOnStrand(base::ErrDeadlineExceeded);
  });
}

void session::startHeartbeat() { asio::co_spawn(strand_, heartbeat(shared_from_this()), asio::detached); }

// ---- reading ----

asio::awaitable<base::Error> session::readFrame(bool& binary) {
  buf_.clear();
  auto dyn = asio::dynamic_buffer(buf_);
  auto [ec, n] = co_await ws_.async_read(dyn, kTuple);
  if (ec) {
    if (handshakeTimedOut_) co_return base::ErrDeadlineExceeded;
    co_return base::Error::FromCode(ec);
  }
  touch();
  binary = !ws_.got_text();
  co_return base::Error{};
}

template <class Container>
Container session::takeFrame() {
  // Images are handed over without a copy, and a large one does not keep its buffer for the rest of
  // the session.
  if constexpr (std::is_same_v<Container, std::vector<std::uint8_t>>) {
    return std::exchange(buf_, {});
  } else {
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

asio::awaitable<base::Error> session::expectHelloAck() {
  armHandshakeTimer();
  int stray = 0;
  while (stray < kMaxStrayFrames) {
    auto env = co_await readEnvelope();
    if (env.err) co_return base::Error::Wrap("read hello_ack", env.err);
    if (env.value.type == "hello_ack") {
      auto ack = DecodeHelloAck(env.value.payload);
      if (ack.err) co_return base::Error::Wrap("decode hello_ack payload", ack.err);
      pluginBuild_ = ack.value.build;
      logPluginIdentity("plugin identified", ack.value);
      handshakeTimer_.cancel();
      co_return base::Error{};
    }
    ++stray;
    Log.Info("frame before hello_ack — waiting for the plugin to identify itself",
             {{"type", env.value.type}, {"stray", stray}});
    co_await handlePreHandshake(env.value);
    if (stray <= kHelloResends) {
      nlohmann::ordered_json hello = nlohmann::ordered_json::object();
      hello["helperVersion"] = bus_.helperVersion_;
      if (!bus_.helperBuild_.empty()) hello["helperBuild"] = bus_.helperBuild_;
      hello["supportedProtocolVersions"] = nlohmann::ordered_json::array({kProtocolVersion});
      hello["sessionId"] = ID;
      auto err = co_await writeAwait("hello", "", hello);
      if (err) co_return base::Error::Wrap("re-send hello", err);
    }
  }
  co_return base::Error::New("no hello_ack after " + std::to_string(kMaxStrayFrames) + " frames");
}

asio::awaitable<void> session::handlePreHandshake(const Envelope& env) {
  if (env.type == "ping") {
    writeMessage("pong", env.id, nlohmann::ordered_json::object());
  } else if (env.type == "client_log") {
    handleClientLog(env);
  }
  co_return;
}

asio::awaitable<base::Error> session::sendReady() {
  nlohmann::ordered_json authJ = nlohmann::ordered_json::object();
  bool loggedIn = bus_.authStore_ && bus_.authStore_->IsLoggedIn();
  authJ["isLoggedIn"] = loggedIn;
  if (loggedIn) {
    if (auto u = bus_.authStore_->CurrentUser()) authJ["user"] = auth::ToJSON(*u);
  }
  std::vector<Device> devices;
  std::string qr;
  {
    std::shared_lock<std::shared_mutex> l(bus_.mu_);
    devices = bus_.currentDevices_;
    qr = bus_.qrPayload_;
  }
  auto settingsNow = bus_.settingsStore_ ? bus_.settingsStore_->Snapshot() : settings::Defaults();
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["auth"] = std::move(authJ);
  p["settings"] = settings::ToJSON(settingsNow);
  p["devices"] = DevicesToJSON(devices);
  p["discoveryState"] = "idle";
  if (!qr.empty()) p["qrPayload"] = qr;
  co_return co_await writeAwait("ready", "", p);
}

asio::awaitable<void> session::run(std::shared_ptr<session> self) {
  auto& s = *self;
  s.ws_.read_message_max(s.bus_.limits.handshakeMaxMessageBytes);
  bool registered = false;

  nlohmann::ordered_json hello = nlohmann::ordered_json::object();
  hello["helperVersion"] = s.bus_.helperVersion_;
  if (!s.bus_.helperBuild_.empty()) hello["helperBuild"] = s.bus_.helperBuild_;
  hello["supportedProtocolVersions"] = nlohmann::ordered_json::array({kProtocolVersion});
  hello["sessionId"] = s.ID;
  if (auto err = co_await s.writeAwait("hello", "", hello)) {
    s.Log.Error("send hello failed", {{"err", err}});
  } else if (auto herr = co_await s.expectHelloAck()) {
    s.Log.Warn("hello_ack failed", {{"err", herr}});
  } else if (auto rerr = co_await s.sendReady()) {
    s.Log.Error("send ready failed", {{"err", rerr}});
  } else {
    s.Log.Info("plugin handshake complete");
    s.ws_.read_message_max(s.bus_.limits.maxMessageBytes);
    s.bus_.register_(self);
    registered = true;
    co_await s.rt_.offload([&s] { s.bus_.syncState_.RegisterTool(s.Tool); });
    if (!s.pluginBuild_.empty()) {
      s.touch();
      s.startHeartbeat();
    }
    co_await s.readLoop();
  }

  // Tear down: heartbeat, registry, design state, then the connection without a close handshake.
  s.ended_ = true;
  s.heartbeatTimer_.cancel();
  if (registered) {
    s.bus_.unregister(s);
    co_await s.rt_.offload([&s] { s.bus_.syncState_.UnregisterTool(s.Tool); });
  }
  s.abortOnStrand(errConnClosed());
}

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

// ---- dispatch ----

asio::awaitable<void> session::handleText(const std::string& text) {
  auto env = ParseEnvelope(text);
  if (env.err) {
    Log.Warn("malformed envelope", {{"err", env.err}});
    co_return;
  }
  const auto& e = env.value;
  const auto& type = e.type;
  if (type == "ping") {
    writeMessage("pong", e.id, nlohmann::ordered_json::object());
  } else if (type == "pong" || type == "cursor") {
  } else if (type == "hello_ack") {
    auto ack = DecodeHelloAck(e.payload);
    if (!ack.err) logPluginIdentity("plugin re-identified", ack.value);
  } else if (type == "client_log") {
    handleClientLog(e);
  } else if (type == "pixmap_meta") {
    handlePixmapMeta(e);
  } else if (type == "artboard_list") {
    co_await handleArtboardList(e);
  } else if (type == "current_artboard") {
    co_await handleCurrentArtboard(e);
  } else if (type == "image_upload_result") {
    handleImageUploadResult(e);
  } else if (type == "set_settings") {
    co_await handleSetSettings(e);
  } else if (type == "set_usb_enabled") {
    handleSetUSBEnabled(e);
  } else if (type == "add_device_ip") {
    handleAddDeviceIP(e);
  } else if (handleAccountMessage(e)) {
  } else {
    Log.Debug("ignoring unhandled message", {{"type", type}});
  }
}

// ---- content messages ----

void session::handlePixmapMeta(const Envelope& env) {
  auto m = DecodePixmapMeta(env.payload);
  if (m.err) {
    Log.Warn("pixmap_meta malformed", {{"err", m.err}});
    return;
  }
  if (m.value.artboardId.empty()) {
    Log.Warn("pixmap_meta missing artboardId");
    return;
  }
  pendingPixmap_ = std::move(m.value);
}

asio::awaitable<void> session::handleBinary(std::vector<std::uint8_t> bytes) {
  if (!pendingPixmap_) {
    Log.Warn("binary frame with no pending pixmap_meta");
    co_return;
  }
  PixmapMeta meta = std::move(*pendingPixmap_);
  pendingPixmap_.reset();
  auto actual = static_cast<std::int64_t>(bytes.size());
  if (actual != meta.byteLength) {
    Log.Warn("pixmap byteLength mismatch", {{"expected", meta.byteLength}, {"actual", actual}});
  }
  // Decoding and encoding are CPU work, and the state's listeners encode frames: keep both off
  // the I/O threads. The reader waits, so a pixmap and its successors stay in order.
  co_await rt_.offload([this, &meta, &bytes, actual] {
    std::shared_ptr<const sync::Predecoded> decoded;
    auto img = sync::EncodePixmap(meta.artboardId, meta.format, meta.width, meta.height, std::move(bytes), &decoded);
    if (img.err) {
      Log.Error("encode pixmap failed", {{"err", img.err}});
      return;
    }
    auto data = std::make_shared<sync::ImageData>(std::move(img.value));
    data->CapturedAt = std::chrono::system_clock::now();
    if (data->Width != meta.width || data->Height != meta.height) {
      Log.Warn("pixmap size corrected", {{"artboard", meta.artboardId},
                                          {"reported", sizeText(meta.width, meta.height)},
                                          {"actual", sizeText(data->Width, data->Height)}});
    }
    std::string size = sizeText(data->Width, data->Height);
    // The LAN server's delta encoder, called from UpdateImage's listeners, finds these pixels
    // instead of decoding the file a second time.
    if (decoded) sync::KeepPredecoded(data, std::move(decoded));
    bus_.syncState_.UpdateImage(Tool, data);
    Log.Info("pixmap received from plugin", {{"artboard", meta.artboardId},
                                             {"seq", meta.seq},
                                             {"bytes", actual},
                                             {"format", meta.format},
                                             {"size", size}});
  });
}

asio::awaitable<void> session::handleArtboardList(const Envelope& env) {
  auto p = PayloadObject(env.payload);
  if (p.err) {
    Log.Warn("artboard_list malformed", {{"err", p.err}});
    co_return;
  }
  auto docID = StringMember(p.value, "documentId");
  auto docName = StringMember(p.value, "documentName");
  std::vector<sync::Artboard> list;
  if (auto it = p.value.find("artboards"); it != p.value.end()) list = sync::ArtboardsFromJSON(*it);
  co_await rt_.offload([this, &docID, &list] {
    if (bus_.syncState_.SetDocument(Tool, docID))
      Log.Info("document switched — resetting artboard selection", {{"document", docID}});
    bus_.syncState_.SetArtboards(Tool, list, "");
  });
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& a : list) names.push_back(a.Name + "(" + sizeText(a.Width, a.Height) + ")");
  Log.Info("artboard list updated", {{"count", static_cast<std::int64_t>(list.size())},
                                     {"document", docName},
                                     {"artboards", names}});
}

asio::awaitable<void> session::handleCurrentArtboard(const Envelope& env) {
  auto p = PayloadObject(env.payload);
  if (p.err) {
    Log.Warn("current_artboard malformed", {{"err", p.err}});
    co_return;
  }
  auto id = StringMember(p.value, "artboardId");
  if (id.empty()) co_return;
  if (auto rep = activeChurn_.Note(id)) {
    Log.Warn("artboard selection churn from plugin", {{"switches", rep->Switches},
                                                      {"distinct", rep->Distinct},
                                                      {"pingpong", rep->PingPong},
                                                      {"windowSec", rep->WindowSec()},
                                                      {"perSec", rep->PerSec()}});
  }
  co_await rt_.offload([this, &id] {
    auto& st = bus_.syncState_;
    if (st.SetActiveArtboard(Tool, id)) return;
    auto list = st.ToolArtboards(Tool);
    sync::Artboard bare;
    bare.ID = id;
    list.push_back(std::move(bare));
    st.SetArtboards(Tool, list, id);
  });
}

void session::handleClientLog(const Envelope& env) {
  auto p = PayloadObject(env.payload);
  if (p.err) return;
  auto msg = StringMember(p.value, "msg");
  if (msg.empty()) return;
  auto level = StringMember(p.value, "level");
  auto lv = level == "warn" ? logging::Level::kWarn : level == "error" ? logging::Level::kError : logging::Level::kInfo;
  Log.Log(lv, "plugin: " + msg, {{"tool", Tool}, {"source", StringMember(p.value, "source")}});
}

void session::handleImageUploadResult(const Envelope& env) {
  auto p = PayloadObject(env.payload);
  auto uploadID = p.err ? std::string() : StringMember(p.value, "uploadId");
  if (p.err || uploadID.empty()) {
    Log.Warn("image_upload_result: malformed payload",
             {{"err", p.err ? p.err : base::Error::New("missing uploadId")}});
    return;
  }
  if (bus_.OnImageUploadResult)
    bus_.OnImageUploadResult(uploadID, StringMember(p.value, "status") == "ok", StringMember(p.value, "message"));
}

asio::awaitable<void> session::handleSetSettings(const Envelope& env) {
  auto p = PayloadObject(env.payload);
  if (p.err) {
    Log.Warn("set_settings malformed", {{"err", p.err}});
    co_return;
  }
  if (!bus_.settingsStore_) {
    Log.Error("settings update failed", {{"err", base::Error::New("no settings store")}});
    co_return;
  }
  const auto& obj = p.value;
  // The store writes the file: not on an I/O thread.
  base::Error err;
  co_await rt_.offload([this, &obj, &err] {
    err = bus_.settingsStore_
        ->Update([&obj](settings::Settings& s) {
          if (auto it = obj.find("quality"); it != obj.end() && it->is_string()) s.Quality = it->get<std::string>();
          if (auto it = obj.find("language"); it != obj.end() && it->is_string()) s.Language = it->get<std::string>();
          if (auto it = obj.find("exportScale"); it != obj.end()) {
            if (auto n = ExportScaleFrom(*it)) s.ExportScale = *n;
          }
        })
        .second;
  });
  if (err) {
    Log.Error("settings update failed", {{"err", err}});
    co_return;
  }
  bus_.broadcastSettingsChanged();
}

void session::handleSetUSBEnabled(const Envelope& env) {
  auto p = PayloadObject(env.payload);
  if (p.err) {
    Log.Warn("set_usb_enabled malformed", {{"err", p.err}});
    return;
  }
  if (bus_.OnUSBEnable) bus_.OnUSBEnable(BoolMember(p.value, "enabled"));
}

void session::handleAddDeviceIP(const Envelope& env) {
  auto reply = [self = shared_from_this(), id = env.id](bool ok, const std::string& error) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["error"] = error;
    r["ok"] = ok;
    self->writeMessage("add_device_ip_result", id, r);
  };
  auto p = PayloadObject(env.payload);
  if (p.err) {
    reply(false, "malformed payload");
    return;
  }
  auto ip = ParseDeviceIPv4(StringMember(p.value, "ip"));
  if (!ip) {
    reply(false, "invalid ip");
    return;
  }
  if (!bus_.OnAddDeviceIP) {
    reply(false, "manual connect unavailable");
    return;
  }
  if (pendingDeviceIPs_.fetch_add(1) >= bus_.limits.maxPendingDeviceIPs) {
    pendingDeviceIPs_.fetch_sub(1);
    reply(false, "too many pending requests");
    return;
  }
  Log.Info("add_device_ip", {{"ip", *ip}});
  asio::post(rt_.blocking, [self = shared_from_this(), ip = *ip, reply] {
    auto err = self->bus_.OnAddDeviceIP(ip);
    self->pendingDeviceIPs_.fetch_sub(1);
    if (err) {
      self->Log.Warn("add_device_ip failed", {{"ip", ip}, {"err", err}});
      reply(false, err.Text());
      return;
    }
    reply(true, "");
  });
}

}  // namespace ovelis::pluginbus
