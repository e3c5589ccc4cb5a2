// The TLS half of a dial: the handshake with the certificate checked, then the upgrade.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "base/websocket_tls_impl.h"

namespace ovelis::base::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// A declined upgrade is reported with the HTTP status the server answered with. Any other error
// goes through dialFailure with the step named.
Error upgradeFailure(const wsTarget& t, const error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    return Error::New("dial " + t.host + ":" + t.port + ": websocket: bad handshake (HTTP " +
                      std::to_string(res.result_int()) + ")");
  }
  return dialFailure(t, "websocket upgrade", ec);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialTLS(ByteStream tcp, wsTarget t, WSURLDialOptions opts,
                                                            Stop stop) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!opts.caFile.empty()) {
    ctx->load_verify_file(opts.caFile, ec);
    if (ec) co_return Error::New("load CA file " + opts.caFile + ": " + ec.message());
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto ws = std::make_shared<tlsWsStream>(std::move(tcp), *ctx);
  auto& tls = ws->next_layer();
  tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
  // Puts the host name in the TLS handshake's SNI extension; a zero return means it could not be
  // set.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) co_return dialFailure(t, "TLS SNI", {});
  // Cleared (on the strand) before the stream is moved out, so a late cancel leaves it alone.
  auto open = std::make_shared<bool>(true);
  // On the stop, the socket is cancelled on its strand, which ends whichever handshake is pending.
  auto reg = PostOnFire(stop, ws->get_executor(), [ws, open] {
    if (*open) beast::get_lowest_layer(*ws).cancel();
  });
  auto& lowest = beast::get_lowest_layer(*ws);
  // The byte stream's expiry bounds only the TLS handshake. It is cleared before the upgrade,
  // which Beast's handshake timeout bounds instead.
  lowest.expires_after(opts.timeout);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  // Checked before ec, so a stopped dial returns the stop's error rather than the aborted
  // operation's.
  if (stop.Fired()) co_return stop.Err();
  if (ec) co_return dialFailure(t, "TLS handshake", ec);
  lowest.expires_never();
  ws->set_option(detail::timeouts(opts.timeout, std::chrono::milliseconds(0)));
  websocket::response_type res;
  co_await ws->async_handshake(res, t.hostHeader, t.resource, asio::redirect_error(asio::use_awaitable, ec));
  if (stop.Fired()) co_return stop.Err();
  if (ec) co_return upgradeFailure(t, ec, res);
  *open = false;
  reg.Reset();
  co_return detail::wrapTLSWebSocket(std::move(*ws), std::move(ctx));
}


}  // namespace ovelis::base::detail
