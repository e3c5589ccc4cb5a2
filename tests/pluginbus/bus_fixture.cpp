// The raw plug-in's Beast code, compiled once for every suite that includes bus_fixture.h.
#include "bus_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "testutil/sockets.h"

namespace ovelis::pluginbus::bustest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Holds the io_context together with the stream built on it. io is declared first, so it is
// constructed before ws and destroyed after it.
struct Plugin::stream {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

Plugin::Plugin(int port) : port_(port), ws_(std::make_unique<stream>()) {}
Plugin::~Plugin() = default;

HTTPAnswer Plugin::Connect(const std::string& query, bool offerSubprotocol) {
  auto& ws = ws_->ws;
  tcp::socket& sock = beast::get_lowest_layer(ws);
  boost::system::error_code ec;
  // A failed TCP connect returns a default HTTPAnswer with status 0. The shutdown test reads that
  // 0 as "nothing listens on the port any more".
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
  if (ec) return {};
  // The 20-second receive timeout makes every blocking read below fail instead of hanging. Because
  // of it, ReadRaw, ReadType and ReadUntilClosed all return even when the server stays silent.
  testutil::SetReceiveTimeout(sock, 20s);
  websocket::response_type res;
  ws.set_option(websocket::stream_base::decorator([offerSubprotocol](websocket::request_type& r) {
    if (offerSubprotocol) r.set(http::field::sec_websocket_protocol, "ovelis-plugin.v1");
  }));
  // On a refused upgrade ec is set but res still holds the server's answer, so its status and body
  // reach the caller. open_ records only whether the upgrade succeeded.
  ws.handshake(res, "127.0.0.1", "/plugin?" + query, ec);
  HTTPAnswer a;
  a.status = static_cast<int>(res.result_int());
  a.body = res.body();
  a.subprotocol = std::string(res[http::field::sec_websocket_protocol]);
  open_ = !ec;
  // Zero lifts Beast's limit on incoming message size, so any frame the server sends can be read
  // whole.
  ws.read_message_max(0);
  return a;
}

std::string Plugin::ReadRaw() {
  beast::flat_buffer b;
  ws_->ws.read(b, lastErr_);
  // The error stays in lastErr_ for LastError and later calls. A binary frame returns "" just as a
  // failed read does.
  if (lastErr_ || !ws_->ws.got_text()) return "";
  return beast::buffers_to_string(b.data());
}

json Plugin::Read() {
  auto text = ReadRaw();
  if (text.empty()) return nullptr;
  // Parses with exceptions turned off, so a frame that is not JSON does not throw here.
  return json::parse(text, nullptr, false);
}

json Plugin::ReadType(const std::string& type, int limit) {
  // Gives up after limit frames of other types, and at once on the first failed or non-text read.
  for (int i = 0; i < limit; ++i) {
    auto j = Read();
    if (j.is_null()) return nullptr;
    if (j.value("type", "") == type) return j;
  }
  return nullptr;
}

int Plugin::ReadUntilClosed() {
  for (int i = 0; i < 100000; ++i) {
    beast::flat_buffer b;
    ws_->ws.read(b, lastErr_);
    if (lastErr_) break;
  }
  // Only a close frame from the server yields its code, for example 4005 when a newer session
  // supersedes this one. A reset, a timeout or any other error gives -1.
  if (lastErr_ == websocket::error::closed) return ws_->ws.reason().code;
  return -1;
}

std::string Plugin::CloseReason() const { return std::string(ws_->ws.reason().reason.c_str()); }

void Plugin::Send(const std::string& type, const std::string& id, const json& payload) {
  // ts is always 1 here. The id key is added only when id is non-empty, so Send(type, "", ...)
  // produces an envelope with no id at all.
  json j = {{"type", type}, {"ts", 1}, {"payload", payload}};
  if (!id.empty()) j["id"] = id;
  SendRaw(j.dump());
}

void Plugin::SendRaw(const std::string& text) {
  // The frame type set here applies to this and later writes. Write errors are discarded, so a
  // send to a session the server already closed goes unnoticed.
  ws_->ws.text(true);
  boost::system::error_code ec;
  ws_->ws.write(boost::asio::buffer(text), ec);
}

void Plugin::SendBinary(const std::vector<std::uint8_t>& bytes) {
  ws_->ws.binary(true);
  boost::system::error_code ec;
  ws_->ws.write(boost::asio::buffer(bytes), ec);
}

json Plugin::Handshake(const std::string& build) {
  // The server's hello is kept for Hello(). The ack carries fixed plug-in and host details; a
  // non-empty build is added, and in the suites a build is what turns on the server's heartbeat
  // pings.
  hello_ = ReadType("hello");
  if (hello_.is_null()) return nullptr;
  json ack = {{"pluginVersion", "9.9"},
              {"pid", 77},
              {"host", {{"tool", "x"}, {"toolVersion", "1"}, {"os", "linux"}, {"osVersion", "6"}}}};
  if (!build.empty()) ack["build"] = build;
  Send("hello_ack", "", ack);
  return ReadType("ready");
}

tcp::socket& Plugin::Socket() { return beast::get_lowest_layer(ws_->ws); }

HTTPAnswer Get(int port, const std::string& target) {
  boost::asio::io_context io;
  tcp::socket s(io);
  // Uses the throwing connect overload, so an unreachable port ends the calling test with an
  // exception rather than a status of 0.
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  testutil::SetReceiveTimeout(s, 20s);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  // Connection: close lets the server end the stream after its answer, so http::read can finish on
  // the body. Any read error is discarded and the subprotocol stays empty.
  req.set(http::field::connection, "close");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, b, res, ec);
  return {static_cast<int>(res.result_int()), res.body(), ""};
}

}  // namespace ovelis::pluginbus::bustest
