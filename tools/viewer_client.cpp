/*
 * Turns a WSClient connection into a viewer without a screen. The constructor routes the socket's
 * message, refusal and close callbacks into this object. Connect, ConnectStream and Accept each
 * set up the transport and then run the same session_init / session_ack handshake. Binary messages
 * are decoded onto per-artboard canvases and recorded as FrameEvents, and text messages that parse
 * as JSON objects go to a bounded inbox; both wake cv_. The Wait*, Frames, Canvas, Ended and
 * CloseCode methods read that state under mu_ from other threads, and handshake relies on received
 * having queued session_init, because WaitControl only searches the inbox.
 */
#include "tools/viewer_client.h"

#include "base/fs.h"
#include "sync/codec.h"

namespace ovelis::tools {

using json = nlohmann::json;

ViewerClient::ViewerClient() {
  // These callbacks run on ws_'s I/O thread, so everything they touch is guarded by mu_.
  ws_.OnMessage = [this](const WSClient::Message& m) { received(m); };
  ws_.OnRefused = [this](const std::string& target) {
    if (OnRefused) OnRefused(target);
  };
  // A close without a code leaves closeCode_ at 0, which ends a WaitFrames wait only through its
  // timeout; ended_ is what Ended reports.
  ws_.OnClose = [this](const WSClient::CloseInfo& info) {
    {
      std::lock_guard<std::mutex> l(mu_);
      closeCode_ = info.code;
      ended_ = true;
    }
    cv_.notify_all();
  };
}

ViewerClient::~ViewerClient() = default;

void ViewerClient::received(const WSClient::Message& m) {
  if (m.binary) {
    FrameEvent ev;
    ev.receivedAt = std::chrono::steady_clock::now();
    ev.bytes = m.data.size();
    // A second byte of 0x02 marks a delta; anything else, including messages of zero or one byte,
    // is counted as a keyframe.
    ev.kind = (m.data.size() > 1 && static_cast<unsigned char>(m.data[1]) == 0x02) ? "delta" : "keyframe";
    {
      std::lock_guard<std::mutex> l(mu_);
      // applyTime measures only the decoder's work, taken while mu_ is held.
      auto t0 = std::chrono::steady_clock::now();
      // Apply also fills ev.artboard; a refused frame keeps its error in the event and is still
      // recorded in frames_.
      ev.err = decoder_.Apply(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data.data()),
                                                            m.data.size()),
                              &ev.artboard);
      ev.applyTime = std::chrono::steady_clock::now() - t0;
      frames_.push_back(ev);
    }
    // Acknowledge after applying, as a phone does once the frame is on screen.
    if (cfg_.autoAck) Ack();
    cv_.notify_all();
    if (OnFrame) OnFrame(ev);
    return;
  }
  // Parsing without exceptions: invalid JSON and any non-object message are dropped without
  // notice.
  json msg = json::parse(m.data, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    inbox_.push_back(msg);
    // At most 1024 messages are kept; the oldest is dropped first, so a message nobody waits for
    // can vanish before a later WaitControl asks for it.
    if (inbox_.size() > 1024) inbox_.pop_front();
  }
  cv_.notify_all();
  if (OnControl) OnControl(msg);
}

base::Error ViewerClient::Connect(const ViewerConfig& cfg, std::chrono::milliseconds timeout) {
  // cfg_ is stored before dialling because handshake reads it for session_ack.
  cfg_ = cfg;
  ws_.LocalAddress = cfg.localAddress;
  if (auto err = ws_.Connect(cfg.host, cfg.port, cfg.path, "", timeout)) return err;
  return handshake(timeout);
}

base::Error ViewerClient::ConnectStream(const ViewerConfig& cfg, base::OwnedFd stream, std::chrono::milliseconds timeout) {
  cfg_ = cfg;
  // cfg.host and cfg.port only form the Host header here; the stream is already connected.
  if (auto err = ws_.ConnectStream(std::move(stream), cfg.host + ":" + std::to_string(cfg.port), cfg.path, "", timeout)) {
    return err;
  }
  return handshake(timeout);
}

base::Error ViewerClient::Accept(const ViewerConfig& cfg, boost::asio::ip::tcp::acceptor& listener,
                                 std::chrono::milliseconds waitDial, std::chrono::milliseconds handshakeTimeout) {
  cfg_ = cfg;
  // The dial path is fixed to "/ws"; any other target is answered 404 and reported to OnRefused.
  if (auto err = ws_.Accept(listener, waitDial, "/ws")) return err;
  return handshake(handshakeTimeout);
}

base::Error ViewerClient::handshake(std::chrono::milliseconds timeout) {
  // session_init must arrive within `timeout`; WaitControl removes it from the inbox.
  auto init = WaitControl("session_init", timeout);
  if (!init) return base::Error::New("no session_init from the service");
  init_ = *init;
  json ack = {{"type", "session_ack"},
              {"payload",
               {{"deviceName", cfg_.deviceName},
                {"deviceId", cfg_.deviceID},
                {"screenWidth", cfg_.screenWidth},
                {"screenHeight", cfg_.screenHeight},
                {"pixelRatio", cfg_.pixelRatio},
                {"viewMode", "fit_width"},
                {"alpha", cfg_.alpha}}}};
  // Send returns false only once the connection is no longer open.
  if (!SendJSON(ack)) return base::Error::New("connection closed");
  return {};
}

bool ViewerClient::SendJSON(const json& msg) { return ws_.Send(msg.dump()); }

bool ViewerClient::SendText(std::string text) { return ws_.Send(std::move(text)); }

std::vector<FrameEvent> ViewerClient::WaitFrames(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // Returns every frame so far, not just `count`: fewer on timeout, and early when the peer closed
  // with a non-zero code.
  cv_.wait_for(l, timeout, [&] { return frames_.size() >= count || closeCode_ != 0; });
  return frames_;
}

std::vector<FrameEvent> ViewerClient::Frames() const {
  std::lock_guard<std::mutex> l(mu_);
  return frames_;
}

std::optional<json> ViewerClient::WaitControl(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<json> found;
  // The predicate runs on each wake-up and takes the oldest matching message, erasing it so a
  // second wait does not see it again.
  cv_.wait_for(l, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->value("type", "") == type) {
        found = *it;
        inbox_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<sync::FrameDecoder::Canvas> ViewerClient::Canvas(const std::string& artboard) const {
  std::lock_guard<std::mutex> l(mu_);
  const auto* c = decoder_.Current(artboard);
  // No canvas yet for that artboard, e.g. before its first keyframe.
  if (!c) return std::nullopt;
  return *c;
}

bool ViewerClient::Ended() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

int ViewerClient::CloseCode() const {
  std::lock_guard<std::mutex> l(mu_);
  return closeCode_;
}

base::Error WriteCanvasPNG(const sync::FrameDecoder::Canvas& c, const std::string& path) {
  sync::DecodedImage img;
  img.Width = c.Width;
  img.Height = c.Height;
  img.Pix = c.Pix;
  // An encoding error is returned as it is; the file is written with mode 0644.
  auto png = sync::EncodePNG(img);
  if (!png.Ok()) return png.err;
  return base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(png.value.data()), png.value.size()),
                               "canvas", 0644);
}

}  // namespace ovelis::tools
