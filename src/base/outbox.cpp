/*
 * Queues outgoing control messages (texts and pings), at most one binary frame and one close
 * request under mu_, from any thread. Each push wakes the Run coroutine through a one-slot
 * channel; Run takes one item per pass, writes it to the sink within a time limit and reports the
 * outcome through the item's done callback and the hooks. A write failure or End stops the outbox:
 * queued messages are failed with the reason and nothing more is accepted.
 */
#include "base/outbox.h"

#include <boost/asio/error.hpp>

namespace ovelis::base {

using boost::system::error_code;

// A function-local static gives one identity, so results can be checked with
// Is(ErrWriteTimeout()).
const Error& ErrWriteTimeout() {
  static const Error e = Error::New("write timeout");
  return e;
}

namespace {

// One sink operation raced against `limit`: past it the sink is dropped, which ends the operation.
template <class Op>
asio::awaitable<error_code> within(OutboxSink& sink, std::chrono::steady_clock::duration limit, Op op) {
  // Shared with the timer handler through shared_ptr because the handler may run after this
  // coroutine has returned.
  struct race {
    bool fired = false;
    bool finished = false;  // a timer that expired as the write ended must not touch the sink
  };
  auto r = std::make_shared<race>();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  timer->async_wait([&sink, r](const error_code& ec) {
    // A cancelled wait arrives with an error code and must not drop the sink.
    if (ec || r->finished) return;
    r->fired = true;
    sink.Drop();
  });
  auto ec = co_await op();
  r->finished = true;
  timer->cancel();
  // After the sink was dropped the operation fails with whatever error the sink reports; it is
  // reported uniformly as a timeout.
  if (r->fired) ec = asio::error::timed_out;
  co_return ec;
}

}  // namespace

asio::awaitable<error_code> WriteWithin(OutboxSink& sink, const std::uint8_t* data, std::size_t n, bool text,
                                        std::chrono::steady_clock::duration limit) {
  co_return co_await within(sink, limit, [&] { return sink.Write(data, n, text); });
}

Outbox::Outbox(asio::any_io_executor ex, OutboxLimits limits) : ex_(ex), limits_(limits), wake_(ex, 1) {}

// try_send fails when a wake is already pending; one is enough because Run re-reads all state on
// each pass.
void Outbox::wake() { wake_.try_send(error_code{}); }

Outbox::Push Outbox::PushControl(std::string text, Done done,
                                 const std::function<bool(const std::string& waiting)>& replaces,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  return pushControl(control{std::move(text), std::move(done), deadline}, replaces);
}

Outbox::Push Outbox::PushPing(Done done, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return pushControl(control{"", std::move(done), deadline, true}, {});
}

Outbox::Push Outbox::pushControl(control c, const std::function<bool(const std::string& waiting)>& replaces) {
  bool replaced = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_ || close_) return Push::closed;
    // The byte limit is checked only against a non-empty queue, so a single text longer than
    // maxControlBytes is still accepted: with a 1000-byte limit and an empty queue, a 5000-byte
    // text is queued.
    bool full = control_.size() >= limits_.maxControl ||
                (!control_.empty() && controlBytes_ + c.text.size() > limits_.maxControlBytes);
    if (full) {
      auto it = control_.end();
      if (replaces) {
        // Pings are never replaced; the first waiting text that `replaces` accepts is evicted.
        for (it = control_.begin(); it != control_.end() && (it->ping || !replaces(it->text)); ++it) {
        }
      }
      // Without a match the new message is not queued and its done is not called; only the return
      // value tells.
      if (it == control_.end()) return Push::full;
      replaced = true;
      // The replaced message never reaches the peer; whoever waits for it hears so.
      if (it->done) it->done(Error::New("replaced by a newer message"));
      controlBytes_ -= it->text.size();
      control_.erase(it);
    }
    controlBytes_ += c.text.size();
    control_.push_back(std::move(c));
  }
  wake();
  return replaced ? Push::replaced : Push::queued;
}

bool Outbox::OfferFrame(Frame f) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_ || close_ || frame_) return false;
    frame_ = std::move(f);
  }
  wake();
  return true;
}

bool Outbox::Close(CloseRequest req) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_ || close_) return false;
    close_ = std::move(req);
    // A waiting frame is discarded at once, while queued control messages stay so a draining close
    // can send them.
    frame_.reset();
  }
  wake();
  return true;
}

void Outbox::End(const Error& why) {
  std::deque<control> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The first reason is kept; a repeated End still empties the queues and wakes Run.
    if (!ended_) {
      ended_ = true;
      endedWhy_ = why;
    }
    dropped.swap(control_);
    controlBytes_ = 0;
    frame_.reset();
  }
  // The callbacks run after the lock is released, so a done may call into the outbox without
  // blocking on mu_.
  for (auto& c : dropped) {
    if (c.done) c.done(why);
  }
  wake();
}

bool Outbox::Ended() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

asio::awaitable<void> Outbox::Run(OutboxSink& sink, Hooks hooks) {
  // The failed item's waiter hears the error first, then End gives the same error to every other
  // queued message.
  auto fail = [&](bool isFrame, const std::string& kind, std::size_t bytes, const error_code& ec, const Done& done) {
    sink.Drop();
    Error why = ec == asio::error::timed_out ? ErrWriteTimeout() : Error::FromCode(ec);
    if (done) done(why);
    End(why);
    if (hooks.writeFailed) hooks.writeFailed(isFrame, kind, bytes, ec);
  };
  for (;;) {
    std::optional<CloseRequest> cr;
    std::optional<Frame> frame;
    std::optional<control> msg;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) co_return;
      // A close with drain waits until the control queue is empty; without drain it goes ahead of
      // any queued messages, which End then fails with "connection closed".
      if (close_ && (!close_->drain || control_.empty())) {
        cr = std::move(close_);
        // A close stays recorded so that nothing more is accepted.
        close_ = CloseRequest{};
      } else if (frame_ && (control_.empty() || preferFrame_)) {
        frame = std::move(frame_);
        frame_.reset();
        preferFrame_ = false;
      } else if (!control_.empty()) {
        msg = std::move(control_.front());
        control_.pop_front();
        controlBytes_ -= msg->text.size();
        preferFrame_ = true;
      }
    }
    if (!cr && !frame && !msg) {
      error_code ec;
      co_await wake_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      // An error here means the wait was cancelled or the channel closed, and Run stops.
      if (ec) co_return;
      continue;
    }
    if (cr) {
      auto limit = limits_.closeLimit;
      if (cr->message) {
        // The result is not checked: the close handshake is tried even when this last message
        // failed, and it gets its own closeLimit.
        co_await WriteWithin(sink, reinterpret_cast<const std::uint8_t*>(cr->message->data()), cr->message->size(),
                            true, limit);
      }
      auto timer = std::make_shared<asio::steady_timer>(ex_, limit);
      timer->async_wait([&sink](const error_code& ec) {
        // Only an expired timer drops the sink; cancelling it at 920 reports an error code and
        // does nothing.
        if (!ec) sink.Drop();
      });
      auto ec = co_await sink.Close(cr->code, cr->reason);
      timer->cancel();
      if (ec) sink.Drop();
      End(Error::New("connection closed"));
      co_return;
    }
    if (msg) {
      std::chrono::steady_clock::duration limit = limits_.writeLimit;
      if (msg->deadline) {
        // A deadline replaces writeLimit with the time left: 2 s left gives a 2 s limit even when
        // writeLimit is longer; a passed deadline fails as a timeout without writing.
        limit = *msg->deadline - std::chrono::steady_clock::now();
        if (limit <= std::chrono::steady_clock::duration::zero()) {
          fail(false, "", msg->text.size(), asio::error::timed_out, msg->done);
          co_return;
        }
      }
      // A ping is raced against the same limit as a text.
      auto ec = msg->ping ? co_await within(sink, limit, [&] { return sink.Ping(); })
                          : co_await WriteWithin(sink, reinterpret_cast<const std::uint8_t*>(msg->text.data()),
                                                 msg->text.size(), true, limit);
      if (ec) {
        fail(false, "", msg->text.size(), ec, msg->done);
        co_return;
      }
      // An empty Error tells the waiter the message was written.
      if (msg->done) msg->done(Error());
      continue;
    }
    // Frames are written as binary (text false) and always use writeLimit.
    auto ec = co_await WriteWithin(sink, frame->data->data(), frame->data->size(), false, limits_.writeLimit);
    if (ec) {
      fail(true, frame->kind, frame->data->size(), ec, {});
      co_return;
    }
    if (hooks.frameWritten) hooks.frameWritten(*frame);
  }
}

}  // namespace ovelis::base
