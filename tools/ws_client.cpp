#include "tools/ws_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/asio.h"

namespace ovelis::tools {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WSClient::Impl : std::enable_shared_from_this<WSClient::Impl> {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;  // guarded by mu
  bool writing = false;       // guarded by mu
  bool open = false;          // guarded by mu
  bool ended = false;         // guarded by mu
  std::string subprotocol;    // guarded by mu
  int upgradeStatus = 0;      // guarded by mu
  std::chrono::steady_clock::time_point lastWrite;  // guarded by mu
  beast::flat_buffer rbuf;
  WSClient* owner = nullptr;

  // The upgrade is done: reads start and the I/O thread takes over.
  void begin(std::string chosen) {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
      subprotocol = std::move(chosen);
    }
    readLoop();
    thread = std::thread([this] { io.run(); });
  }

  void finish(const CloseInfo& info) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (ended) return;
      ended = true;
      open = false;
      queue.clear();
    }
    cv.notify_all();
    if (owner && owner->OnClose) owner->OnClose(info);
  }

  void readLoop() {
    auto self = shared_from_this();
    ws.async_read(rbuf, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        CloseInfo info;
        if (ec == websocket::error::closed) {
          info.code = self->ws.reason().code;
          info.reason = std::string(self->ws.reason().reason.c_str());
        } else {
          info.err = base::Error::New(ec.message());
        }
        self->finish(info);
        return;
      }
      Message m;
      m.binary = self->ws.got_binary();
      m.data = beast::buffers_to_string(self->rbuf.data());
      self->rbuf.consume(self->rbuf.size());
      if (self->owner && self->owner->OnMessage) self->owner->OnMessage(m);
      self->readLoop();
    });
  }

  // Runs on the I/O thread.
  void writeNext() {
    Message* m;
    {
      std::lock_guard<std::mutex> l(mu);
      if (queue.empty() || !open) {
        writing = false;
        cv.notify_all();
        return;
      }
      writing = true;
      m = &queue.front();
    }
    ws.binary(m->binary);
    auto self = shared_from_this();
    ws.async_write(asio::buffer(m->data), [self](beast::error_code ec, std::size_t) {
      {
        std::lock_guard<std::mutex> l(self->mu);
        if (!self->queue.empty()) self->queue.pop_front();
        self->lastWrite = std::chrono::steady_clock::now();
      }
      if (ec) {
        self->finish(CloseInfo{0, "", base::Error::New(ec.message())});
        return;
      }
      self->writeNext();
    });
  }
};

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

base::Error WSClient::Accept(tcp::acceptor& listener, std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{listener.native_handle(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) break;
    if (n == 0) return base::Error::New("no peer dialled in within " + std::to_string(timeout.count()) + " ms");
    if (errno != EINTR) return base::Error::Wrap("wait for a dial-in", base::Error::FromErrno(errno));
  }
  beast::error_code ec;
  listener.accept(beast::get_lowest_layer(im.ws).socket(), ec);
  if (ec) return base::Error::Wrap("accept", base::Error::FromCode(ec));
  {
    beast::error_code ignored;
    beast::get_lowest_layer(im.ws).socket().set_option(tcp::no_delay(true), ignored);
  }
  im.ws.read_message_max(std::size_t{1} << 30);
  // Asynchronous on the not yet running context, so the time limit also covers a peer that
  // connects and then never sends its upgrade request.
  auto left = deadline - std::chrono::steady_clock::now();
  beast::get_lowest_layer(im.ws).expires_after(std::max<std::chrono::steady_clock::duration>(left, {}));
  ec = websocket::error::closed;
  im.ws.async_accept([&ec](beast::error_code e) { ec = e; });
  im.io.run();
  im.io.restart();
  {
    std::lock_guard<std::mutex> l(im.mu);
    im.upgradeStatus = ec ? 0 : 101;
  }
  if (ec) return base::Error::Wrap("websocket upgrade", base::Error::FromCode(ec));
  beast::get_lowest_layer(im.ws).expires_never();
  im.begin("");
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
  asio::post(impl_->io, [self, code, reason] {
    self->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                         [self](beast::error_code) {});
  });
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
