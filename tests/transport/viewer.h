// Devices for the LAN server tests: a WebSocket client written with Beast on its own io thread,
// and a plain HTTP exchange.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace ovelis::transport::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

struct Msg {
  bool text = false;
  std::string data;
  nlohmann::json Json() const { return nlohmann::json::parse(data, nullptr, false); }
  std::string Type() const {
    auto j = Json();
    return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "";
  }
};

// A device: one WebSocket on its own io thread, collecting what it receives.
class Viewer {
 public:
  // Dials the server; `ok()` tells whether the upgrade was accepted.
  Viewer(int port, const std::string& target = "/", std::optional<std::string> origin = std::nullopt)
      : ws_(io_) {
    boost::system::error_code ec;
    tcp::resolver r(io_);
    boost::asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)), ec);
    if (ec) return;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return;
    begin();
  }
  // Waits for the helper to dial in on `acc` and answers its upgrade (a device that listens).
  explicit Viewer(tcp::acceptor& acc) : ws_(io_) {
    boost::system::error_code ec;
    acc.accept(ws_.next_layer(), ec);
    if (!ec) ws_.accept(ec);
    if (!ec) begin();
  }
  ~Viewer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      ws_.next_layer().close(ec);
    });
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }
  int status() const { return res_.result_int(); }

  void Send(std::string text) {
    boost::asio::post(io_, [this, t = std::move(text)]() mutable {
      out_.push_back(std::move(t));
      if (out_.size() == 1) writeNext();
    });
  }
  void SendJSON(const nlohmann::json& j) { Send(j.dump()); }

  // The next message, waiting up to `limit`.
  std::optional<Msg> Next(std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return !in_.empty() || closed_; });
    if (in_.empty()) return std::nullopt;
    Msg m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  // Skips text messages until one of `type` arrives.
  std::optional<Msg> NextOfType(const std::string& type, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->text && m->Type() == type) return m;
    }
    return std::nullopt;
  }
  // Skips text messages until a binary one arrives.
  std::optional<Msg> NextFrame(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (!m->text) return m;
    }
    return std::nullopt;
  }
  int Pending() {
    std::lock_guard l(mu_);
    return static_cast<int>(in_.size());
  }
  bool WaitClosed(std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return closed_; });
  }
  int CloseCode() {
    std::lock_guard l(mu_);
    return closeCode_;
  }
  std::string CloseReason() {
    std::lock_guard l(mu_);
    return closeReason_;
  }
  // The handshake a device sends after session_init.
  void Ack(const std::string& deviceId = "", bool alpha = true, const std::string& name = "Phone") {
    SendJSON({{"type", "session_ack"},
              {"payload",
               {{"deviceName", name}, {"deviceId", deviceId}, {"screenWidth", 390}, {"screenHeight", 844},
                {"pixelRatio", 3.0}, {"viewMode", ""}, {"alpha", alpha}}}});
  }
  // A round trip: every message sent before has been handled once the pong is back.
  bool Sync() {
    Send(R"({"type":"ping"})");
    return NextOfType("pong").has_value();
  }

 private:
  void begin() {
    ok_ = true;
    ws_.binary(false);
    readNext();
    thread_ = std::thread([this] { io_.run(); });
  }
  void readNext() {
    ws_.async_read(buf_, [this](boost::system::error_code ec, std::size_t) {
      std::lock_guard l(mu_);
      if (ec) {
        closed_ = true;
        closeCode_ = ws_.reason().code;
        closeReason_ = ws_.reason().reason.c_str();
        cv_.notify_all();
        return;
      }
      in_.push_back(Msg{ws_.got_text(), beast::buffers_to_string(buf_.data())});
      buf_.consume(buf_.size());
      cv_.notify_all();
      readNext();
    });
  }
  void writeNext() {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(out_.front()), [this](boost::system::error_code ec, std::size_t) {
      out_.pop_front();
      if (!ec && !out_.empty()) writeNext();
    });
  }

  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::thread thread_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> in_;
  bool closed_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};

// One plain HTTP exchange; returns the whole response text.
inline std::string RawHTTP(int port, const std::string& request, bool headersOnly = false,
                           const std::string& host = "127.0.0.1") {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address(host), static_cast<unsigned short>(port)));
  boost::asio::write(s, boost::asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  std::array<char, 4096> buf{};
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec || (headersOnly && out.find("\r\n\r\n") != std::string::npos)) break;
  }
  return out;
}

// A device written at the byte level: it upgrades, sends what the test says and never reads
// unless asked to, so it neither drains its socket nor answers pings.
class RawDevice {
 public:
  explicit RawDevice(int port, const std::string& local = "") : s_(io_) {
    boost::system::error_code ec;
    s_.open(tcp::v4());
    s_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    if (!local.empty()) s_.bind(tcp::endpoint(boost::asio::ip::make_address(local), 0), ec);
    s_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return;
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(s_, boost::asio::buffer(req), ec);
    std::string head;
    char c;
    while (!ec && head.find("\r\n\r\n") == std::string::npos && boost::asio::read(s_, boost::asio::buffer(&c, 1), ec))
      head += c;
    upgraded = head.rfind("HTTP/1.1 101", 0) == 0;
  }

  bool upgraded = false;

  // One masked text frame; false when the connection is gone.
  bool SendText(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const unsigned char mask[4] = {1, 2, 3, 4};
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else if (text.size() < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(text.size()) >> (8 * i)) & 0xff));
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    boost::system::error_code ec;
    boost::asio::write(s_, boost::asio::buffer(f), ec);
    return !ec;
  }

  // Reads (and discards) until the service closes the connection; false when `limit` passes first.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buf{};
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      boost::system::error_code ec;
      s_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return true;
    }
    return false;
  }

 private:
  boost::asio::io_context io_;
  tcp::socket s_;
};

}  // namespace ovelis::transport::testing
