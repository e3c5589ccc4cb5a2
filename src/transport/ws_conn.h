// The WebSocket connections device sessions run on, behind a small interface so that the session
// code does not depend on Beast or on the kind of byte stream underneath (TCP, UNIX sockets).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.h"
#include "base/byte_budget.h"
#include "base/outbox.h"

namespace ovelis::transport::detail {

using boost::system::error_code;

// One WebSocket connection. Every operation must be started from the connection's executor (a
// strand): at most one Read and one Write (or Close) may be pending at a time.
// Write, Close (the close handshake) and Drop (closes the socket at once, pending operations
// fail; safe more than once) come from the outbox sink.
class wsConn : public base::OutboxSink {
 public:
  virtual asio::any_io_executor Executor() = 0;

  // Reads one whole message into `out`; `text` tells its kind.
  virtual asio::awaitable<error_code> Read(std::vector<std::uint8_t>& out, bool& text) = 0;
  virtual void SetReadLimit(std::uint64_t bytes) = 0;
  // Bounds what large messages may hold: once a message is not complete after its first
  // kUnbudgetedMessageBytes, about twice the read limit is reserved from `budget` before reading
  // on (waiting in turn, reading nothing meanwhile), and the rest of the message must arrive
  // within `limit` of that grant or the connection is dropped (Read gives ErrLargeMessageTooSlow).
  virtual void SetIncomingBudget(base::ByteBudget budget, std::chrono::milliseconds limit) = 0;
  // The share held for the message the last Read returned, cut to what it keeps held (empty for
  // a small one); whoever keeps the message's bytes keeps this. Not taken, it goes back at the
  // next Read.
  virtual base::ByteBudget::Share TakeShare() = 0;
  // Pings the peer after half of `idle` without anything received and closes the connection
  // after `idle`; zero turns it off. Call it between reads, on the connection's executor.
  virtual void SetKeepAlive(std::chrono::milliseconds idle) = 0;
};

// Messages up to this size are read without a share of the incoming budget.
inline constexpr std::size_t kUnbudgetedMessageBytes = 64 * 1024;
// What a message holds at its peak for each byte of it: the message and the strings parsed from
// it, or the upload's text and its decoded bytes.
inline constexpr std::uint64_t kHeldPerMessageByte = 2;

// Read's error for a large message that was not complete within its time limit.
inline const error_code& ErrLargeMessageTooSlow() {
  struct category final : boost::system::error_category {
    const char* name() const noexcept override { return "ovelis.ws"; }
    std::string message(int) const override { return "large message not complete in time"; }
  };
  static const category cat;
  static const error_code ec(1, cat);
  return ec;
}

// What the first request on a fresh connection turned out to be.
struct acceptResult {
  std::unique_ptr<wsConn> conn;  // set when it was a WebSocket upgrade that was accepted
  std::string target;            // the request target, for the query string
  std::string remote;            // the peer address as text
  std::string acceptError;       // an upgrade whose handshake failed
  std::string refusedOrigin;     // an upgrade refused for its Origin
};

struct httpPolicy {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds handshakeTimeout{10000};
  // Origins accepted besides none and the server's own host, lower-case "scheme://host[:port]".
  std::vector<std::string> allowedOrigins;
  const std::string* page = nullptr;  // the preview page served to every other request
  // The QR image of the preview page's LAN address ("/qr.svg"), shown only to a browser on this
  // machine; null or empty: none yet.
  std::function<std::shared_ptr<const std::string>()> localQR;
};

// Reads the first request of `sock` (which should run on a strand). A WebSocket upgrade that
// passes the origin policy is accepted and returned; a refused origin is answered 403; every other
// request gets the preview page and the connection is served until the client goes away.
asio::awaitable<acceptResult> AcceptHTTP(asio::ip::tcp::socket sock, httpPolicy policy);
asio::awaitable<acceptResult> AcceptHTTP(asio::local::stream_protocol::socket sock, httpPolicy policy);

// True for the header pair of a WebSocket upgrade: Connection lists "upgrade" (any case), Upgrade
// is "websocket" (any case).
bool IsUpgrade(const std::string& connection, const std::string& upgrade);

// Whether an upgrade with this Origin header (nullopt: none sent) may be accepted by a server
// reached as `host` (the Host header).
bool OriginAllowed(const std::optional<std::string>& origin, const std::string& host,
                   const std::vector<std::string>& allowed);

}  // namespace ovelis::transport::detail
