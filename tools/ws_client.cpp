// The tools' WebSocket client: dialling and accepting (reads and writes are in ws_client_io.cpp).
#include "tools/ws_client.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/http_io.h"
#include "base/websocket_stream.h"
#include "tools/ws_client_impl.h"
#include "platform/console.h"

namespace ovelis::tools {

using tcp = asio::ip::tcp;

namespace {

// Runs `a` on the not yet running context to its end.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  // T must be default-constructible; the context must not be running, since io.run() here drives
  // the coroutine to completion on the calling thread.
  T out{};
  asio::co_spawn(io, std::move(a), [&out](std::exception_ptr e, T r) {
    // An exception from the coroutine is rethrown out of io.run() on this thread.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  // restart lets the same context be run again by later calls or the I/O thread.
  io.restart();
  return out;
}

struct upgradeRequest {
  base::HTTPRequest req;
  boost::system::error_code ec;
};

// Read apart from the upgrade so the path can be looked at before answering.
asio::awaitable<upgradeRequest> readRequest(base::ByteStream& stream, std::chrono::milliseconds timeout) {
  // ec carries the read error; req is filled only on success.
  upgradeRequest r;
  boost::beast::flat_buffer buf;
  base::HTTPRequestParser parser;
  // One expiry covers the whole request, so a peer that sends nothing fails after `timeout`.
  stream.expires_after(timeout);
  r.ec = co_await base::ReadHTTPRequest(stream, buf, parser);
  if (!r.ec) r.req = parser.release();
  co_return r;
}

asio::awaitable<bool> answerNotFound(base::ByteStream& stream, unsigned version) {
  namespace http = boost::beast::http;
  base::HTTPResponse r{http::status::not_found, version};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = "not found\n";
  // keep_alive(false) and the send shutdown tell the peer no more comes on this connection.
  r.keep_alive(false);
  r.prepare_payload();
  boost::system::error_code ec = co_await base::WriteHTTPResponse(stream, r);
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  // The result reflects the shutdown, whose error overwrites that of the write.
  co_return !ec;
}

// Waits until `listener` has a connection to take, until `deadline`.
base::Error waitDial(tcp::acceptor& listener, std::chrono::steady_clock::time_point deadline,
                     std::chrono::milliseconds timeout) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past is clamped to a zero-length wait.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // A wait longer than one call allows is several waits.
    std::error_code ec;
    // Readable means a connection is waiting to be accepted.
    if (platform::WaitReadable(listener.native_handle(), left, ec)) return {};
    if (ec) return base::Error::Wrap("wait for a dial-in", base::Error::FromCode(ec));
    // After the deadline the error quotes the full timeout, not the time left.
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Error::New("no peer dialled in within " + std::to_string(timeout.count()) + " ms");
  }
}

}  // namespace

// Impl is shared so coroutines such as writer and closer, which take impl_, can keep it alive;
// owner points back for callbacks.
WSClient::WSClient() : impl_(std::make_shared<Impl>()) { impl_->owner = this; }

WSClient::~WSClient() {
  // Close waits up to 5 s for the end; only then are the context stopped and the thread joined,
  // and owner is cleared before drain so no callback reaches this object again.
  Close(1001, "");
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->owner = nullptr;
  impl_->drain();
}

namespace {
base::Error upgradeOn(WSClient::Impl& im, base::ByteStream stream, const std::string& host, const std::string& target,
                      const std::string& subprotocol, std::chrono::milliseconds timeout,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  base::WSDialOptions opts;
  opts.host = host;
  opts.target = target;
  opts.subprotocol = subprotocol;
  opts.headers = headers;
  // At least 1 ms, so a spent timeout still gives the upgrade a non-zero limit.
  opts.timeout = std::max(timeout, std::chrono::milliseconds(1));
  auto d = runOn(im.io, base::DialWebSocket(std::move(stream), std::move(opts)));
  {
    std::lock_guard<std::mutex> l(im.mu);
    // Stored even on failure, so UpgradeStatus shows an HTTP refusal's status.
    im.upgradeStatus = d.status;
  }
  if (d.ec) {
    std::string detail = d.ec.message();
    // When the server answered with a status other than the upgrade, its code and body are added
    // to the message.
    if (d.status != 0) detail += " (HTTP " + std::to_string(d.status) + ": " + d.body + ")";
    return base::Error::Wrap("websocket handshake", base::Error::New(detail));
  }
  // Incoming messages may be up to 1 GiB.
  d.ws->SetReadLimit(std::size_t{1} << 30);
  im.begin(std::move(d.ws), std::move(d.subprotocol));
  return {};
}
}  // namespace

base::Error WSClient::Connect(const std::string& host, int port, const std::string& target,
                              const std::string& subprotocol, std::chrono::milliseconds timeout,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  auto& im = *impl_;
  boost::system::error_code ec;
  tcp::resolver resolver(im.io);
  // numeric_host means host must be an address literal, not a name; the first result is used.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_host, ec);
  if (ec) return base::Error::Wrap("resolve " + host, base::Error::New(ec.message()));
  auto remote = results.begin()->endpoint();
  base::ByteStream stream(im.io);
  // A bind to LocalAddress with port 0 fixes the source address and lets the system pick the port.
  if (!LocalAddress.empty()) {
    auto local = asio::ip::make_address(LocalAddress, ec);
    if (ec) return base::Error::New("bad local address " + LocalAddress);
    stream.socket().open(asio::generic::stream_protocol(remote.protocol()), ec);
    if (!ec) stream.socket().bind(asio::generic::stream_protocol::endpoint(tcp::endpoint(local, 0)), ec);
  }
  // Asynchronous on the not yet running context: the stream's time limit binds only asynchronous
  // operations, and a server that accepts and never answers must not hold Connect forever.
  if (!ec) {
    auto started = std::chrono::steady_clock::now();
    stream.expires_after(timeout);
    stream.async_connect(asio::generic::stream_protocol::endpoint(remote), [&ec](boost::system::error_code e) { ec = e; });
    im.io.run();
    im.io.restart();
    // The time the connect took is taken off the upgrade's budget so the whole Connect stays
    // within `timeout`; e.g. 15 000 ms with a 200 ms connect leaves 14 800 ms, and min keeps it
    // from going negative.
    timeout -= std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  }
  if (ec) return base::Error::Wrap("dial " + host + ":" + std::to_string(port), base::Error::FromCode(ec));
  // Acks are tiny; without this they wait for the server's delayed ACK.
  stream.socket().set_option(tcp::no_delay(true), ec);
  return upgradeOn(im, std::move(stream), host + ":" + std::to_string(port), target, subprotocol, timeout, headers);
}

base::Error WSClient::ConnectStream(base::OwnedFd fd, const std::string& host, const std::string& target,
                                    const std::string& subprotocol, std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  asio::generic::stream_protocol::socket sock(im.io);
  // The descriptor is handed to the socket; an error ends the call before any upgrade.
  if (auto ec = base::AdoptStream(fd, sock)) return base::Error::Wrap("stream", base::Error::FromCode(ec));
  return upgradeOn(im, base::ByteStream(std::move(sock)), host, target, subprotocol, timeout, {});
}

base::Error WSClient::Accept(tcp::acceptor& listener, std::chrono::milliseconds timeout, const std::string& path) {
  auto& im = *impl_;
  // One deadline spans every refused dial, so repeated wrong paths cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The time limits also cover a peer that connects and then never sends its upgrade request.
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  };
  for (;;) {
    if (auto err = waitDial(listener, deadline, timeout)) return err;
    boost::system::error_code ec;
    tcp::socket sock(im.io);
    // Accept blocks, but waitDial has already seen a connection waiting.
    listener.accept(sock, ec);
    if (ec) return base::Error::Wrap("accept", base::Error::FromCode(ec));
    sock.set_option(tcp::no_delay(true), ec);
    base::ByteStream stream(std::move(sock));
    base::WSAcceptOptions opts;
    opts.handshakeTimeout = left();
    base::WSAccepted a;
    // With no path, AcceptWebSocket reads the request itself and any target is accepted.
    if (path.empty()) {
      a = runOn(im.io, base::AcceptWebSocket(std::move(stream), std::move(opts)));
    } else {
      auto r = runOn(im.io, readRequest(stream, left()));
      if (r.ec) return base::Error::Wrap("read upgrade request", base::Error::FromCode(r.ec));
      std::string target(r.req.target());
      // Only the part before '?' is compared, so "/ws?x=1" passes while "/other" gets a 404 and
      // the loop waits for the next dial.
      if (target.substr(0, target.find('?')) != path) {
        runOn(im.io, answerNotFound(stream, r.req.version()));
        if (OnRefused) OnRefused(target);
        continue;
      }
      a = runOn(im.io, base::AcceptWebSocket(std::move(stream), r.req, std::move(opts)));
    }
    {
      std::lock_guard<std::mutex> l(im.mu);
      // 101 after a successful upgrade, 0 after a failed one.
      im.upgradeStatus = a.ec ? 0 : 101;
    }
    if (a.ec) return base::Error::Wrap("websocket upgrade", base::Error::FromCode(a.ec));
    a.ws->SetReadLimit(std::size_t{1} << 30);
    im.begin(std::move(a.ws), "");
    return {};
  }
}

bool WSClient::Send(std::string data, bool binary) {
  // Only the sender that finds no writer running spawns one; otherwise the running writer takes
  // the new message from the queue. When the connection is not open the message is dropped and
  // false returned.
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
  if (start) asio::co_spawn(impl_->io, Impl::writer(impl_), asio::detached);
  return true;
}

bool WSClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(impl_->mu);
  // True only if the queue emptied and the writer went idle within `timeout` while the connection
  // stayed open.
  return impl_->cv.wait_for(l, timeout, [&] { return (impl_->queue.empty() && !impl_->writing) || impl_->ended; }) &&
         !impl_->ended;
}

void WSClient::Close(int code, const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Does nothing when the connection is not open; otherwise the closer runs on the I/O context
    // and this waits up to 5 s for the end.
    if (!impl_->open) return;
  }
  asio::co_spawn(impl_->io, Impl::closer(impl_, code, reason), asio::detached);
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
