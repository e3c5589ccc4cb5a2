// WebSocket connections behind a small interface, so that the code running sessions on them
// depends neither on Beast nor on the byte stream underneath (TCP, a UNIX socket, a tunnel). The
// Beast templates are compiled once, in websocket_*.cpp; websocket_stream.h opens, accepts and
// dials them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.h"
#include "base/byte_budget.h"
#include "base/outbox.h"

namespace ovelis::base {

// One WebSocket connection, of either role. Every operation must be started from the connection's
// executor (a strand): at most one Read and one Write (or Close) may be pending at a time.
// Write, Close (the close handshake) and Drop (closes the socket at once, pending operations
// fail; safe more than once) come from the outbox sink.
class WebSocket : public OutboxSink {
 public:
  struct CloseFrame {
    int code = 0;
    std::string reason;
  };

  virtual asio::any_io_executor Executor() = 0;

  // Reads one whole message into `out`; `text` tells its kind.
  virtual asio::awaitable<boost::system::error_code> Read(std::vector<std::uint8_t>& out, bool& text) = 0;
  // Zero: no limit.
  virtual void SetReadLimit(std::uint64_t bytes) = 0;
  // Bounds what large messages may hold: once a message is not complete after its first
  // kUnbudgetedMessageBytes, about twice the read limit is reserved from `budget` before reading
  // on (waiting in turn, reading nothing meanwhile), and the rest of the message must arrive
  // within `limit` of that grant or the connection is dropped (Read gives ErrLargeMessageTooSlow).
  virtual void SetIncomingBudget(ByteBudget budget, std::chrono::milliseconds limit) = 0;
  // The share held for the message the last Read returned, cut to what it keeps held (empty for
  // a small one); whoever keeps the message's bytes keeps this. Not taken, it goes back at the
  // next Read.
  virtual ByteBudget::Share TakeShare() = 0;
  // Pings the peer after half of `idle` without anything received and closes the connection
  // after `idle`; zero turns it off. Call it between reads, on the connection's executor.
  virtual void SetKeepAlive(std::chrono::milliseconds idle) = 0;
  // The peer's close frame, once Read failed with an error IsPeerClose accepts.
  virtual CloseFrame PeerClose() const = 0;
  // Called on the connection's executor for each pong received while a Read is pending (control
  // frames are seen only by a reader). Set it before the first Read.
  virtual void SetPongHandler(std::function<void()> fn) { (void)fn; }
};

// Messages up to this size are read without a share of the incoming budget.
inline constexpr std::size_t kUnbudgetedMessageBytes = 64 * 1024;
// What a message holds at its peak for each byte of it: the message and the strings parsed from
// it, or the upload's text and its decoded bytes.
inline constexpr std::uint64_t kHeldPerMessageByte = 2;

// Read's error for a large message that was not complete within its time limit.
const boost::system::error_code& ErrLargeMessageTooSlow();

// True when a read ended because the peer closed the WebSocket with a close frame.
bool IsPeerClose(const boost::system::error_code& ec);

}  // namespace ovelis::base
