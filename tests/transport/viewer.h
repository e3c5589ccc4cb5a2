// Devices for the LAN server tests: the tools' WebSocket client with a queue of what it received,
// a plain HTTP exchange, and a device written at the byte level for what a well-behaved client
// cannot do.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "tools/ws_client.h"

namespace ovelis::transport::testing {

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
  Viewer(int port, const std::string& target = "/", std::optional<std::string> origin = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (origin) headers.emplace_back("Origin", *origin);
    hook();
    finish(ws_.Connect("127.0.0.1", port, target, "", 20s, headers));
  }
  // Waits for the helper to dial in on `acc` and answers its upgrade (a device that listens).
  explicit Viewer(tcp::acceptor& acc) {
    hook();
    finish(ws_.Accept(acc, 20s));
  }

  bool ok() const { return ok_; }
  int status() const { return ws_.UpgradeStatus(); }

  void Send(std::string text) { ws_.Send(std::move(text)); }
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
  void hook() {
    ws_.OnMessage = [this](const tools::WSClient::Message& m) {
      {
        std::lock_guard l(mu_);
        in_.push_back(Msg{!m.binary, m.data});
      }
      cv_.notify_all();
    };
    ws_.OnClose = [this](const tools::WSClient::CloseInfo& c) {
      {
        std::lock_guard l(mu_);
        closed_ = true;
        closeCode_ = c.code;
        closeReason_ = c.reason;
      }
      cv_.notify_all();
    };
  }
  void finish(const base::Error& err) {
    ok_ = !err;
    if (err) {
      std::lock_guard l(mu_);
      closed_ = true;  // nothing will arrive: reads give up at once
    }
  }

  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> in_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  int closeCode_ = 0;    // guarded by mu_
  std::string closeReason_;  // guarded by mu_
  // Last, so its I/O thread has stopped before the members it calls back into go away.
  tools::WSClient ws_;
};

// Whether `s` has something to read (data, its end or an error) within a short wait, so loops
// that read by hand can look at their own limits in between.
inline bool Readable(tcp::socket& s) {
  std::error_code ec;
  return platform::WaitReadable(static_cast<platform::NativeHandle>(s.native_handle()), 50ms, ec);
}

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
// unless asked to, so it neither drains its socket nor answers pings unless told to.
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
  bool SendText(const std::string& text) { return sendFrame(0x1, text); }

  // Reads what the service sends and answers every ping with a pong, as a client library does,
  // counting the pings in `answered`, until `stop` is set or `limit` passes (true) or the
  // connection ends (false). Nothing else is ever sent, so a paused device plays itself.
  bool AnswerPings(std::atomic<int>& answered, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string in;
    std::array<char, 4096> buf{};
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      if (!Readable(s_)) continue;
      boost::system::error_code ec;
      auto n = s_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      in.append(buf.data(), n);
      while (auto f = takeFrame(in)) {
        if (f->first == 0x8) return false;
        if (f->first != 0x9) continue;
        if (!sendFrame(0xA, f->second)) return false;
        ++answered;
      }
    }
    return true;
  }

  // Reads (and discards) until the service closes the connection; false when `limit` passes first.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buf{};
    while (std::chrono::steady_clock::now() < end) {
      if (!Readable(s_)) continue;
      boost::system::error_code ec;
      s_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return true;
    }
    return false;
  }

 private:
  bool sendFrame(std::uint8_t opcode, const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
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

  // The first whole frame the service sent (it never masks), as opcode and payload, taken off the
  // front of `in`; none while it is incomplete.
  static std::optional<std::pair<std::uint8_t, std::string>> takeFrame(std::string& in) {
    if (in.size() < 2) return std::nullopt;
    std::uint64_t len = static_cast<std::uint8_t>(in[1]) & 0x7f;
    std::size_t at = 2;
    if (len >= 126) {
      std::size_t bytes = len == 126 ? 2 : 8;
      if (in.size() < at + bytes) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[at + i]);
      at += bytes;
    }
    if (in.size() - at < len) return std::nullopt;
    std::pair<std::uint8_t, std::string> f{static_cast<std::uint8_t>(in[0] & 0x0f), in.substr(at, len)};
    in.erase(0, at + len);
    return f;
  }

  boost::asio::io_context io_;
  tcp::socket s_;
};

}  // namespace ovelis::transport::testing
