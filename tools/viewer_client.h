// A viewer device without a screen: it connects to the LAN server like a phone (or lets the
// service dial it), answers the handshake, applies keyframes and deltas onto canvases and acknowledges every frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sync/frame.h"
#include "tools/ws_client.h"

namespace ovelis::tools {

struct ViewerConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string localAddress;  // connect from this address; empty: the system's choice
  std::string path = "/";  // "/?tool=sketch" pins the viewer to one tool
  std::string deviceName = "headless viewer";
  std::string deviceID = "headless-1";
  int screenWidth = 1170;
  int screenHeight = 2532;
  double pixelRatio = 3.0;
  bool alpha = true;
  bool autoAck = true;
};

struct FrameEvent {
  std::string kind;  // "keyframe" or "delta"
  std::string artboard;
  std::size_t bytes = 0;
  std::chrono::steady_clock::time_point receivedAt;
  std::chrono::nanoseconds applyTime{0};
  base::Error err;  // a frame the decoder refused
};

class ViewerClient {
 public:
  ViewerClient();
  ~ViewerClient();

  // Called on the client's I/O thread after each binary frame was applied (or refused).
  std::function<void(const FrameEvent&)> OnFrame;
  std::function<void(const nlohmann::json&)> OnControl;

  // Connects, waits for session_init and answers session_ack.
  base::Error Connect(const ViewerConfig& cfg, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The same over a stream that is already connected (a QUIC stream); cfg.host and cfg.port only
  // make the Host header.
  base::Error ConnectStream(const ViewerConfig& cfg, base::OwnedFd stream,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The other way round, as the phone apps also work: waits up to `waitDial` for the service to
  // dial "/ws" on `listener` (other paths are answered 404, see OnRefused), then the same
  // handshake as Connect within `handshake`. cfg.host, port and path are not used.
  base::Error Accept(const ViewerConfig& cfg, boost::asio::ip::tcp::acceptor& listener,
                     std::chrono::milliseconds waitDial, std::chrono::milliseconds handshake = std::chrono::seconds(15));
  // Called in Accept with the target of each refused dial.
  std::function<void(const std::string& target)> OnRefused;
  const nlohmann::json& SessionInit() const { return init_; }

  bool SendJSON(const nlohmann::json& msg);
  // A text message as it is (e.g. one built once and sent by many viewers).
  bool SendText(std::string text);
  bool Ack() { return SendJSON({{"type", "frame_ack"}}); }

  // Waits until `count` frames have arrived in total; returns the frames seen so far.
  std::vector<FrameEvent> WaitFrames(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<FrameEvent> Frames() const;
  std::optional<nlohmann::json> WaitControl(const std::string& type, std::chrono::milliseconds timeout);
  // A copy of the artboard's current canvas.
  std::optional<sync::FrameDecoder::Canvas> Canvas(const std::string& artboard) const;
  int CloseCode() const;
  // True once the connection has ended, with or without a close frame.
  bool Ended() const;
  void Close(int code = 1000) { ws_.Close(code); }

 private:
  void received(const WSClient::Message& m);
  // After the upgrade, either way: session_init in, session_ack out.
  base::Error handshake(std::chrono::milliseconds timeout);

  ViewerConfig cfg_;
  nlohmann::json init_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  sync::FrameDecoder decoder_;        // guarded by mu_
  std::vector<FrameEvent> frames_;    // guarded by mu_
  std::deque<nlohmann::json> inbox_;  // guarded by mu_
  int closeCode_ = 0;                 // guarded by mu_
  bool ended_ = false;                // guarded by mu_
  // Last, so its I/O thread has stopped before the members it calls back into go away.
  WSClient ws_;
};

// Writes an RGBA canvas as a PNG file.
base::Error WriteCanvasPNG(const sync::FrameDecoder::Canvas& c, const std::string& path);

}  // namespace ovelis::tools
