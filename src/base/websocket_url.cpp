// Dialling a WebSocket by URL, plain or over TLS.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "base/websocket_url_impl.h"

namespace ovelis::base {

using boost::system::error_code;

namespace detail {

// Example: host "box.lan", port "80", what "connect" and a set ec give "dial box.lan:80: connect:
// " followed by ec.message(); with no ec the text ends after what.
Error dialFailure(const wsTarget& t, const std::string& what, const error_code& ec) {
  return Error::New("dial " + t.host + ":" + t.port + ": " + what + (ec ? ": " + ec.message() : ""));
}

}  // namespace detail

namespace {

using detail::dialFailure;
using detail::wsTarget;

Result<wsTarget> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  // The URL itself may carry a credential: errors describe it, never quote it.
  if (!u) return Error::New("not a URL");
  wsTarget t;
  if (u->scheme() == "wss") {
#ifdef OVELIS_NO_TLS
    // This build has no TLS library (Windows, for now): said before anything is dialled.
    return Error::New("wss is not supported in this build (no TLS)");
#else
    t.tls = true;
#endif
  } else if (u->scheme() != "ws") {
    return Error::New("unsupported scheme \"" + std::string(u->scheme()) + "\" (want ws or wss)");
  }
  t.host = std::string(u->encoded_host_address());
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Error::New("URL has no host");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_resource());
  // An empty resource becomes "/" so the upgrade request always carries a path.
  if (t.resource.empty()) t.resource = "/";
  return t;
}

// On `strand`, as every step of a dial: the cancels a stop posts there cannot overlap them.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> connectTCP(asio::any_io_executor strand, Stop stop, wsTarget t,
                                                                std::chrono::milliseconds timeout) {
  // The resolver and the stream are held by shared pointers that the PostOnFire callbacks also
  // capture, so a cancel posted after this coroutine has moved on still reaches a live object.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand);
  auto reg = PostOnFire(stop, strand, [resolver] { resolver->cancel(); });
  error_code ec;
  auto found = co_await resolver->async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  // The stop is checked before ec: a cancel it causes comes back as an error code, and the caller
  // should see the stop's error, not a resolve failure.
  if (stop.Fired()) co_return stop.Err();
  if (ec) co_return dialFailure(t, "resolve", ec);
  auto stream = std::make_shared<ByteStream>(strand);
  auto reg2 = PostOnFire(stop, strand, [stream] { stream->cancel(); });
  // Starts as host_not_found, so an empty resolve result still ends in a connect failure with a
  // reason.
  error_code last = asio::error::host_not_found;
  for (const auto& e : found) {
    // Each address gets the full timeout; the overall bound is the stop, which dialURL limits to
    // the same timeout.
    stream->expires_after(timeout);
    co_await stream->async_connect(asio::generic::stream_protocol::endpoint(e.endpoint()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (stop.Fired()) co_return stop.Err();
    if (!ec) {
      // The cancel registration is dropped and the deadline cleared before the stream is moved
      // out, so neither a later stop nor the connect timeout touches the returned connection.
      reg2.Reset();
      stream->expires_never();
      error_code ignored;
      stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return std::make_unique<ByteStream>(std::move(*stream));
    }
    last = ec;
    // The failed socket is closed so the next address starts on a fresh one; last keeps this
    // failure for the final message.
    stream->socket().close(ec);
  }
  co_return dialFailure(t, "connect", last);
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialURL(asio::any_io_executor strand, Stop stop, wsTarget t,
                                                            WSURLDialOptions opts) {
  // One bounded stop covers resolve, connect, TLS and the upgrade together.
  Stop bounded = stop.WithTimeout(opts.timeout);
  auto tcp = co_await connectTCP(strand, bounded, t, opts.timeout);
  if (tcp.err) co_return tcp.err;
#ifndef OVELIS_NO_TLS
  if (t.tls) co_return co_await detail::dialTLS(std::move(*tcp.value), t, opts, bounded);
#endif
  WSDialOptions o;
  o.host = t.hostHeader;
  o.target = t.resource;
  o.timeout = opts.timeout;
  auto d = co_await DialWebSocket(std::move(*tcp.value), std::move(o));
  if (d.ws) co_return std::move(d.ws);
  // A timeout or stop that ended the upgrade is reported as the stop's error, not as a handshake
  // failure.
  if (bounded.Fired()) co_return bounded.Err();
  // A nonzero status other than 101 is reported as a bad handshake with that HTTP code; otherwise
  // the transport error d.ec is reported.
  if (d.status != 0 && d.status != 101) {
    co_return Error::New("dial " + t.host + ":" + t.port + ": websocket: bad handshake (HTTP " +
                         std::to_string(d.status) + ")");
  }
  co_return dialFailure(t, "websocket upgrade", d.ec);
}

}  // namespace

// Parsing happens before any strand or coroutine exists; the dial then runs on a new strand, and
// co_spawn with use_awaitable resumes the caller on its own executor with the result.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> DialWebSocketURL(asio::any_io_executor ex, Stop stop, std::string url,
                                                                     WSURLDialOptions opts) {
  auto t = parseTarget(url);
  if (t.err) co_return Error::Wrap("dial", t.err);
  // A strand: reads and writes of a WebSocket must not run at once, nor a stop's cancel with them.
  asio::any_io_executor strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, dialURL(strand, stop, t.value, opts), asio::use_awaitable);
}

}  // namespace ovelis::base
