/*
 * Handles plugin messages once the handshake is done. handleText parses a text frame, looks its
 * type up and hands it to DispatchPluginMessage, which calls the On* handlers. Binary frames are
 * pixmap bodies, each paired with the pixmap_meta kept in pendingPixmap_. Work that encodes
 * images, changes the sync state or writes the settings file runs through rt_.offload and is
 * awaited, so later frames wait for it. OnMalformed decides per message type whether a bad payload
 * is ignored, logged or answered. add_device_ip runs on the blocking executor under a per-session
 * cap.
 */
#include "pluginbus/session.h"
#include "sync/encoder.h"

namespace ovelis::pluginbus {

namespace {

// Formats width and height, e.g. 1920 and 1080 give "1920x1080".
std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

// ---- dispatch ----

asio::awaitable<void> session::handleText(const std::string& text) {
  auto env = ParseEnvelope(text);
  if (env.err) {
    Log.Warn("malformed envelope", {{"err", env.err}});
    co_return;
  }
  const pluginMessageInfo* m = FindPluginMessage(env.value.type);
  // An unknown type is dropped with only a debug line; the plugin gets no reply.
  if (!m) {
    Log.Debug("ignoring unhandled message", {{"type", env.value.type}});
    co_return;
  }
  co_await DispatchPluginMessage(*this, m->id, env.value);
}

// The pong carries the ping's id back.
void session::OnPing(const std::string& id) { writeMessage(PongMessage(id)); }

// A later hello_ack is only logged; pluginBuild_ keeps the value from the handshake.
void session::OnHelloAck(const HelloAck& ack) { logPluginIdentity("plugin re-identified", ack); }

void session::OnMalformed(pluginMessage m, const Envelope& env, const base::Error& err) {
  switch (m) {
    case pluginMessage::helloAck:  // the session already knows who it talks to
    case pluginMessage::clientLog:
      return;
    // These are logged with the envelope's type as the message prefix.
    case pluginMessage::pixmapMeta:
    case pluginMessage::artboardList:
    case pluginMessage::currentArtboard:
    case pluginMessage::setSettings:
    case pluginMessage::setUSBEnabled:
      Log.Warn(env.type + " malformed", {{"err", err}});
      return;
    case pluginMessage::imageUploadResult:
      Log.Warn("image_upload_result: malformed payload", {{"err", err}});
      return;
    // The request still gets a failure reply under its envelope id, like any other add_device_ip
    // outcome.
    case pluginMessage::addDeviceIP:
      writeMessage(AddDeviceIPResultMessage(env.id, false, "malformed payload"));
      return;
    // Answered as if the members were empty: a sign-in asks for them, a log upload goes without
    // its note.
    case pluginMessage::authLogin:
      OnAuthLogin(env.id, {});
      return;
    case pluginMessage::uploadLogs:
      OnUploadLogs(env.id, {});
      return;
    // No payload is read.
    case pluginMessage::ping:
    case pluginMessage::pong:
    case pluginMessage::cursor:
    case pluginMessage::beginLogin:
    case pluginMessage::logout:
    case pluginMessage::checkUpdate:
    // Every enumerator has a case and there is no default, so a compiler can warn about a new
    // message type missing here.
    case pluginMessage::count_:
      return;
  }
}

// ---- content messages ----

void session::OnPixmapMeta(PixmapMeta meta) {
  // A meta without an artboard is dropped and any earlier pending meta stays in place.
  if (meta.artboardId.empty()) {
    Log.Warn("pixmap_meta missing artboardId");
    return;
  }
  // A newer meta replaces one whose body has not arrived yet.
  pendingPixmap_ = std::move(meta);
}

asio::awaitable<void> session::handleBinary(std::vector<std::uint8_t> bytes) {
  if (!pendingPixmap_) {
    Log.Warn("binary frame with no pending pixmap_meta");
    co_return;
  }
  // The meta is consumed before encoding, so each binary frame uses at most one meta; a second
  // body without a new meta is dropped above.
  PixmapMeta meta = std::move(*pendingPixmap_);
  pendingPixmap_.reset();
  auto actual = static_cast<std::int64_t>(bytes.size());
  // A length mismatch is only logged; the bytes that arrived are encoded anyway.
  if (actual != meta.byteLength) {
    Log.Warn("pixmap byteLength mismatch", {{"expected", meta.byteLength}, {"actual", actual}});
  }
  // Decoding and encoding are CPU work, and the state's listeners encode frames: keep both off
  // the I/O threads. The reader waits, so a pixmap and its successors stay in order.
  co_await rt_.offload([this, &meta, &bytes, actual] {
    std::shared_ptr<const sync::Predecoded> decoded;
    // The frame's bytes are moved into the encoder, and the decoded pixels come back through
    // decoded.
    auto img = sync::EncodePixmap(meta.artboardId, meta.format, meta.width, meta.height, std::move(bytes), &decoded,
                                  bus_.ex_.images);
    if (img.err) {
      Log.Error("encode pixmap failed", {{"err", img.err}});
      return;
    }
    auto data = std::make_shared<sync::ImageData>(std::move(img.value));
    data->CapturedAt = std::chrono::system_clock::now();
    // The encoder's dimensions win; the reported ones are only used for this warning.
    if (data->Width != meta.width || data->Height != meta.height) {
      Log.Warn("pixmap size corrected", {{"artboard", meta.artboardId},
                                          {"reported", sizeText(meta.width, meta.height)},
                                          {"actual", sizeText(data->Width, data->Height)}});
    }
    std::string size = sizeText(data->Width, data->Height);
    // The pixels go with the image to the LAN server's delta encoder, which then need not decode
    // the file a second time; if nobody takes them, they are freed once the listeners return.
    bus_.syncState_.UpdateImage(Tool, data, decoded);
    Log.Info("pixmap received from plugin", {{"artboard", meta.artboardId},
                                             {"seq", meta.seq},
                                             {"bytes", actual},
                                             {"format", meta.format},
                                             {"size", size}});
  });
}

// Both state calls run in one offload, so the document switch and the new list land together, with
// the active artboard passed as empty.
asio::awaitable<void> session::OnArtboardList(const ArtboardList& msg) {
  const auto& docID = msg.documentId;
  const auto& list = msg.artboards;
  co_await rt_.offload([this, &docID, &list] {
    if (bus_.syncState_.SetDocument(Tool, docID))
      Log.Info("document switched — resetting artboard selection", {{"document", docID}});
    bus_.syncState_.SetArtboards(Tool, list, "");
  });
  // Log names are built after the offload, e.g. an artboard "Home" of 375x812 becomes
  // "Home(375x812)".
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& a : list) names.push_back(a.Name + "(" + sizeText(a.Width, a.Height) + ")");
  Log.Info("artboard list updated", {{"count", static_cast<std::int64_t>(list.size())},
                                     {"document", msg.documentName},
                                     {"artboards", names}});
}

// Selection churn is noted before the state changes, and only warned about when Note returns a
// report.
asio::awaitable<void> session::OnCurrentArtboard(const CurrentArtboard& current) {
  const auto& id = current.artboardId;
  if (auto rep = activeChurn_.Note(id)) {
    Log.Warn("artboard selection churn from plugin", {{"switches", rep->Switches},
                                                      {"distinct", rep->Distinct},
                                                      {"pingpong", rep->PingPong},
                                                      {"windowSec", rep->WindowSec()},
                                                      {"perSec", rep->PerSec()}});
  }
  co_await rt_.offload([this, &id] {
    auto& st = bus_.syncState_;
    // When SetActiveArtboard returns false, the id is appended to the tool's list as an artboard
    // carrying only its ID and set active together with that list.
    if (st.SetActiveArtboard(Tool, id)) return;
    auto list = st.ToolArtboards(Tool);
    sync::Artboard bare;
    bare.ID = id;
    list.push_back(std::move(bare));
    st.SetArtboards(Tool, list, id);
  });
}

void session::OnClientLog(const ClientLog& log) {
  const auto& level = log.level;
  // "warn" and "error" keep their level; any other string, including an empty one, logs at info.
  auto lv = level == "warn" ? logging::Level::kWarn : level == "error" ? logging::Level::kError : logging::Level::kInfo;
  Log.Log(lv, "plugin: " + log.msg, {{"tool", Tool}, {"source", log.source}});
}

void session::OnImageUploadResult(const ImageUploadResult& result) {
  // Only the status "ok" counts as success; without a registered callback the result is dropped.
  if (bus_.OnImageUploadResult) bus_.OnImageUploadResult(result.uploadId, result.status == "ok", result.message);
}

asio::awaitable<void> session::OnSetSettings(const SetSettings& change) {
  if (!bus_.settingsStore_) {
    Log.Error("settings update failed", {{"err", base::Error::New("no settings store")}});
    co_return;
  }
  // The store writes the file: not on an I/O thread.
  base::Error err;
  // err is assigned on the pool thread; the awaited offload is what makes it readable here.
  co_await rt_.offload([this, &change, &err] {
    err = bus_.settingsStore_
        ->Update([&change](settings::Settings& s) {
          // Only the fields the message carries are changed; the rest keep their current values.
          if (change.quality) s.Quality = *change.quality;
          if (change.language) s.Language = *change.language;
          if (change.exportScale) s.ExportScale = *change.exportScale;
        })
        .second;
  });
  // On a save error the change stays in memory, but no one is told of it.
  if (err) {
    Log.Error("settings update failed", {{"err", err}});
    co_return;
  }
  // Other sessions hear of the change only after the file was saved.
  bus_.broadcastSettingsChanged();
}

void session::OnSetUSBEnabled(const SetUSBEnabled& usb) {
  if (bus_.OnUSBEnable) bus_.OnUSBEnable(usb.enabled);
}

// The reply holds a shared_ptr, so the session outlives a blocking job that answers after it
// closed.
void session::OnAddDeviceIP(const std::string& id, const AddDeviceIP& req) {
  auto reply = [self = shared_from_this(), id](bool ok, const std::string& error) {
    self->writeMessage(AddDeviceIPResultMessage(id, ok, error));
  };
  auto ip = ParseDeviceIPv4(req.ip);
  if (!ip) {
    reply(false, "invalid ip");
    return;
  }
  if (!bus_.OnAddDeviceIP) {
    reply(false, "manual connect unavailable");
    return;
  }
  // The slot is reserved first and returned if over the limit, so concurrent requests cannot both
  // slip in. With a limit of 4 and four pending, the fifth sees 4 and is refused.
  if (pendingDeviceIPs_.fetch_add(1) >= bus_.limits.maxPendingDeviceIPs) {
    pendingDeviceIPs_.fetch_sub(1);
    reply(false, "too many pending requests");
    return;
  }
  Log.Info("add_device_ip", {{"ip", *ip}});
  rt_.jobs.Post(bus_.ex_.blocking, [self = shared_from_this(), ip = *ip, reply] {
    auto err = self->bus_.OnAddDeviceIP(ip);
    // The slot is released before the reply is written.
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
