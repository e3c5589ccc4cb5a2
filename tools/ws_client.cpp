// The tools' WebSocket client: dialling (accepting is in ws_client_accept.cpp, reads and writes in
// ws_client_io.cpp, so that no one file compiles all of Beast's WebSocket operations).
#include "tools/ws_client.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/connect.hpp>

#include "tools/ws_client_impl.h"

namespace ovelis::tools {

WSClient::WSClient() : impl_(std::make_shared<Impl>()) { impl_->owner = this; }

WSClient::~WSClient() {
  Close(1001, "");
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->owner = nullptr;
}

base::Error WSClient::Connect(const std::string& host, int port, const std::string& target,
                              const std::string& subprotocol, std::chrono::milliseconds timeout,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  auto& im = *impl_;
  beast::error_code ec;
  tcp::resolver resolver(im.io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_host, ec);
  if (ec) return base::Error::Wrap("resolve " + host, base::Error::New(ec.message()));
  // Asynchronous on the not yet running context: the stream's time limit binds only asynchronous
  // operations, and a server that accepts and never answers must not hold Connect forever.
  auto& stream = beast::get_lowest_layer(im.ws);
  stream.expires_after(timeout);
  if (LocalAddress.empty()) {
    stream.async_connect(results, [&ec](beast::error_code e, const tcp::endpoint&) { ec = e; });
  } else {
    // Connecting through the resolver's range would reopen the socket and lose the binding.
    auto local = boost::asio::ip::make_address(LocalAddress, ec);
    if (ec) return base::Error::New("bad local address " + LocalAddress);
    auto& sock = stream.socket();
    auto remote = results.begin()->endpoint();
    sock.open(remote.protocol(), ec);
    if (!ec) sock.bind(tcp::endpoint(local, 0), ec);
    if (!ec) stream.async_connect(remote, [&ec](beast::error_code e) { ec = e; });
  }
  im.io.run();
  im.io.restart();
  if (ec) return base::Error::Wrap("dial " + host + ":" + std::to_string(port), base::Error::FromCode(ec));
  {
    // Acks are tiny; without this they wait for the server's delayed ACK.
    beast::error_code ignored;
    beast::get_lowest_layer(im.ws).socket().set_option(tcp::no_delay(true), ignored);
  }
  im.ws.set_option(websocket::stream_base::decorator([subprotocol, headers](websocket::request_type& req) {
    if (!subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol);
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  im.ws.read_message_max(std::size_t{1} << 30);
  websocket::response_type res;
  ec = websocket::error::closed;
  im.ws.async_handshake(res, host + ":" + std::to_string(port), target, [&ec](beast::error_code e) { ec = e; });
  im.io.run();
  im.io.restart();
  // Only errors of the WebSocket category come after an answer was read; before one, `res` holds
  // a placeholder status.
  bool answered = !ec || ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
  {
    std::lock_guard<std::mutex> l(im.mu);
    im.upgradeStatus = answered ? static_cast<int>(res.result_int()) : 0;
  }
  if (ec) {
    std::string detail = ec.message();
    if (answered) detail += " (HTTP " + std::to_string(res.result_int()) + ": " + res.body() + ")";
    return base::Error::Wrap("websocket handshake", base::Error::New(detail));
  }
  beast::get_lowest_layer(im.ws).expires_never();
  im.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  im.begin(std::string(res[beast::http::field::sec_websocket_protocol]));
  return {};
}

bool WSClient::Send(std::string data, bool binary) {
  bool start = false;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (!impl_->open) return false;
    impl_->queue.push_back(Message{binary, std::move(data)});
    if (!impl_->writing) {
      impl_->writing = true;
      start = true;
    }
  }
  if (start) {
    auto self = impl_;
    asio::post(impl_->io, [self] { self->writeNext(); });
  }
  return true;
}

bool WSClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return (impl_->queue.empty() && !impl_->writing) || impl_->ended; }) &&
         !impl_->ended;
}

void WSClient::Close(int code, const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (!impl_->open) return;
  }
  auto self = impl_;
  asio::post(impl_->io, [self, code, reason] { self->closeAsync(code, reason); });
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->ended; });
}

bool WSClient::Open() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->open;
}

std::string WSClient::Subprotocol() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->subprotocol;
}

int WSClient::UpgradeStatus() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->upgradeStatus;
}

std::chrono::steady_clock::time_point WSClient::LastWriteDone() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->lastWrite;
}

}  // namespace ovelis::tools
