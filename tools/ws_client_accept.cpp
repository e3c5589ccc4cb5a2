// The tools' WebSocket client in the server role, for a device that the helper dials.
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "tools/ws_client_impl.h"

namespace ovelis::tools {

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

}  // namespace ovelis::tools
