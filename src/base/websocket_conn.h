// Internal to the WebSocket layer: the connection class over any Beast WebSocket stream, plain or
// TLS. Each stream type is instantiated in one file only (websocket_io.cpp, websocket_tls.cpp).
#pragma once

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/websocket_impl.h"

namespace ovelis::base::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;


template <class Stream>
class beastConn final : public WebSocket {
 public:
  // `owner` outlives the stream: what it was made with (a TLS context, say).
  explicit beastConn(Stream ws, std::shared_ptr<void> owner = {}) : owner_(std::move(owner)), ws_(std::move(ws)) {}

  CloseFrame PeerClose() const override {
    return CloseFrame{static_cast<int>(ws_.reason().code), std::string(ws_.reason().reason.c_str())};
  }

  asio::any_io_executor Executor() override { return ws_.get_executor(); }

  asio::awaitable<error_code> Read(std::vector<std::uint8_t>& out, bool& text) override;
  asio::awaitable<error_code> Write(const std::uint8_t* data, std::size_t size, bool text) override;
  asio::awaitable<error_code> Close(int code, const std::string& reason) override;

  void Drop() override {
    dropped_ = true;
    // A read waiting for its share of the budget ends too.
    if (auto w = std::exchange(budgetWait_, nullptr)) w->Cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void SetReadLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }

  asio::awaitable<error_code> Ping() override {
    error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  void SetPongHandler(std::function<void()> fn) override {
    if (!fn) {
      ws_.control_callback();
      return;
    }
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) fn();
    });
  }

  void SetKeepAlive(std::chrono::milliseconds idle) override {
    idle_ = idle;
    keepAlive(idle);
  }

  void SetIncomingBudget(base::ByteBudget budget, std::chrono::milliseconds limit) override {
    budget_.emplace(std::move(budget));
    largeLimit_ = limit;
  }

  base::ByteBudget::Share TakeShare() override { return std::move(share_); }

 private:
  void keepAlive(std::chrono::milliseconds idle) { ws_.set_option(timeouts(std::chrono::seconds(10), idle)); }
  // The buffer size after `size` bytes of a message: doubling, at most the read limit.
  std::size_t nextCapacity(std::size_t size) const;
  // Waits for the share a large message needs before more of it is read.
  asio::awaitable<error_code> reserve();

  std::shared_ptr<void> owner_;
  Stream ws_;
  std::chrono::milliseconds idle_{0};
  std::optional<base::ByteBudget> budget_;
  std::chrono::milliseconds largeLimit_{0};
  base::ByteBudget::Share share_;  // held for the message being read or last read
  std::shared_ptr<base::ByteBudget::Waiter> budgetWait_;  // set while reserve() waits
  bool dropped_ = false;
};

template <class Stream>
std::size_t beastConn<Stream>::nextCapacity(std::size_t size) const {
  constexpr std::size_t kFirstBuffer = 4096;
  std::size_t want = std::max(kFirstBuffer, 2 * size);
  std::uint64_t limit = ws_.read_message_max();
  if (limit > size) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit));
  return std::max(want, size + 1);
}

template <class Stream>
asio::awaitable<error_code> beastConn<Stream>::reserve() {
  if (dropped_) co_return asio::error::operation_aborted;
  std::uint64_t limit = ws_.read_message_max();
  // Whatever the message turns out to be, it cannot hold more than this.
  std::uint64_t want = limit > 0 ? kHeldPerMessageByte * limit : UINT64_MAX;
  auto w = budget_->Wait(want, co_await asio::this_coro::executor);
  budgetWait_ = w;
  // Nothing is read meanwhile, so the device's answers to pings would not be seen either: the
  // idle time-out must not close a device that only waits its turn.
  keepAlive(std::chrono::milliseconds(0));
  share_ = co_await w->Ready();
  budgetWait_.reset();
  keepAlive(idle_);
  co_return share_ ? error_code{} : error_code(asio::error::operation_aborted);
}

// The message goes straight into `out`: a buffer of its own and a copy at the end would hold
// it twice.
template <class Stream>
asio::awaitable<error_code> beastConn<Stream>::Read(std::vector<std::uint8_t>& out, bool& text) {
  // Zeroed before each read: only this much, so the pages of the buffer's unused tail are not
  // touched.
  constexpr std::size_t kWindow = 64 * 1024;
  share_ = {};
  out.clear();
  std::size_t size = 0;
  error_code ec;
  // A device that starts a large message and trickles it must not keep its share for ever.
  struct race {
    bool fired = false;
    bool finished = false;  // a timer that expires as the read ends must not touch the connection
  };
  std::shared_ptr<race> r;
  std::shared_ptr<asio::steady_timer> deadline;
  for (;;) {
    if (size >= kUnbudgetedMessageBytes && budget_ && !share_) {
      ec = co_await reserve();
      if (ec) break;
      if (largeLimit_.count() > 0) {
        r = std::make_shared<race>();
        deadline = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, largeLimit_);
        deadline->async_wait([this, r](const error_code& e) {
          if (e || r->finished) return;
          r->fired = true;
          Drop();
        });
      }
    }
    if (size == out.capacity()) out.reserve(nextCapacity(size));
    std::size_t room = std::min(out.capacity() - size, kWindow);
    out.resize(size + room);
    std::size_t n = co_await ws_.async_read_some(asio::buffer(out.data() + size, room),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    size += n;
    out.resize(size);
    if (ec || ws_.is_message_done()) break;
  }
  if (r) {
    r->finished = true;
    deadline->cancel();
    if (r->fired) ec = ErrLargeMessageTooSlow();
  }
  if (ec) {
    share_ = {};
    co_return ec;
  }
  text = ws_.got_text();
  if (share_) share_.Shrink(kHeldPerMessageByte * size);
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> beastConn<Stream>::Write(const std::uint8_t* data, std::size_t size, bool text) {
  error_code ec;
  ws_.text(text);
  co_await ws_.async_write(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> beastConn<Stream>::Close(int code, const std::string& reason) {
  error_code ec;
  websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
  co_await ws_.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}


}  // namespace ovelis::base::detail
