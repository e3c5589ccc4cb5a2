// What one connection still has to send, and the one coroutine that sends it. Every WebSocket
// session uses it: producers on any thread push into lanes; the writer takes the close first, then
// control messages and the newest frame in turn, and races every write against its limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.h"
#include "base/error.h"

namespace ovelis::base {

// The connection an outbox writes to. Write and Close are started from the writer coroutine only;
// Drop may be called from the connection's executor at any time and makes a pending one fail.
class OutboxSink {
 public:
  virtual ~OutboxSink() = default;
  virtual asio::awaitable<boost::system::error_code> Write(const std::uint8_t* data, std::size_t size, bool text) = 0;
  virtual asio::awaitable<boost::system::error_code> Close(int code, const std::string& reason) = 0;
  virtual void Drop() = 0;
  // A ping control frame; sinks that cannot send one refuse.
  virtual asio::awaitable<boost::system::error_code> Ping() {
    co_return boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
  }
};

// A message that waited or was written past its limit (the peer does not read).
const Error& ErrWriteTimeout();

// One write raced against `limit`: past it the connection is dropped, which ends the write, and
// the result is asio::error::timed_out. For writes before a connection's writer runs.
asio::awaitable<boost::system::error_code> WriteWithin(OutboxSink& sink, const std::uint8_t* data, std::size_t n,
                                                       bool text, std::chrono::steady_clock::duration limit);

struct OutboxLimits {
  std::size_t maxControl = 64;                    // messages waiting in the control lane
  std::size_t maxControlBytes = SIZE_MAX;         // their bytes (one message is always accepted)
  std::chrono::milliseconds writeLimit{10000};    // one write, from its start
  std::chrono::milliseconds closeLimit{2000};     // the close handshake (and its last message)
};

class Outbox {
 public:
  // Told once whether a message reached the socket (an empty error) or why not.
  using Done = std::function<void(const Error&)>;

  struct Frame {
    std::shared_ptr<const std::vector<std::uint8_t>> data;  // shared by every connection it goes to
    std::string kind;
    bool switched = false;
  };
  struct CloseRequest {
    std::optional<std::string> message;  // a last text message, written under the close limit
    int code = 1000;
    std::string reason;
    // Behind what is already queued (a goodbye after the answers), or ahead of it (superseded).
    bool drain = false;
  };
  enum class Push { queued, replaced, full, closed };

  explicit Outbox(asio::any_io_executor ex, OutboxLimits limits = {});

  // A text message in the control lane. When the lane is full and `replaces` names a waiting
  // message, that one is removed and this one queued at the back (replaced); otherwise full.
  // `done` is kept only when the message is queued; on full or closed the caller answers it.
  // A deadline, when given, bounds the wait in the queue and the write together.
  Push PushControl(std::string text, Done done = {},
                   const std::function<bool(const std::string& waiting)>& replaces = {},
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // A ping frame in the control lane, in turn with the messages there (same caps and limits).
  Push PushPing(Done done = {}, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The frame lane holds one frame: false when one is waiting or the outbox is closing.
  bool OfferFrame(Frame f);
  // Only the first close counts; false when closed already.
  bool Close(CloseRequest req);
  // The connection is gone: everything waiting fails and the writer ends.
  void End(const Error& why);
  bool Ended() const;

  struct Hooks {
    std::function<void(const Frame&)> frameWritten;
    // A write failed or passed its limit; the connection has been dropped.
    std::function<void(bool frame, const std::string& kind, std::size_t bytes, const boost::system::error_code&)>
        writeFailed;
  };
  // The writer: runs on the connection's executor until the close is written, a write fails or
  // End. The outbox must outlive it.
  asio::awaitable<void> Run(OutboxSink& sink, Hooks hooks = {});

 private:
  struct control {
    std::string text;
    Done done;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool ping = false;
  };
  Push pushControl(control c, const std::function<bool(const std::string& waiting)>& replaces);
  void wake();

  asio::any_io_executor ex_;
  const OutboxLimits limits_;
  mutable std::mutex mu_;  // guards the members below
  std::deque<control> control_;
  std::size_t controlBytes_ = 0;
  std::optional<Frame> frame_;
  std::optional<CloseRequest> close_;
  bool ended_ = false;
  Error endedWhy_;
  bool preferFrame_ = false;  // alternates between the lanes when both hold something
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace ovelis::base
