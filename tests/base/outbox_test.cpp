/*
 * Tests Outbox against a sink whose writes wait on a timer until the test releases them or the
 * outbox drops the connection, recording whatever got through. The fixture spawns box.Run on one
 * io_context and steps it with RunUntil until a condition holds. The tests check lane order,
 * draining and non-draining close, refusal or same-kind replacement in a full control lane, and
 * byte caps. They also check write timeouts that drop the connection, expired deadlines and End
 * from outside, along with the error each waiting message's callback receives.
 */
#include "base/outbox.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace ovelis::base {
namespace {

using boost::system::error_code;
using namespace std::chrono_literals;

// A connection whose writes wait until the test lets them through (or the outbox drops it).
class heldSink final : public OutboxSink {
 public:
  explicit heldSink(asio::io_context& io) : io_(io) {}
  std::vector<std::string> written;  // text as is, frames as "F:<kind>", the close as "close:<code>"
  bool hold = true;
  bool dropped = false;

  // Binary data is recorded only by length, so a 7-byte frame appears as "F:7".
  asio::awaitable<error_code> Write(const std::uint8_t* data, std::size_t n, bool text) override {
    std::string what = text ? std::string(reinterpret_cast<const char*>(data), n) : "F:" + std::to_string(n);
    co_return co_await pass(what);
  }
  asio::awaitable<error_code> Close(int code, const std::string&) override {
    co_return co_await pass("close:" + std::to_string(code));
  }
  // Cancelling the gate wakes a held write, which then sees dropped and returns broken_pipe.
  void Drop() override {
    dropped = true;
    if (gate_) gate_->cancel();
  }
  // Cancelling the gate lets the held write through. With hold false, later writes pass at once
  // until a test sets hold again.
  void Release() {
    hold = false;
    if (gate_) gate_->cancel();
  }
  bool Waiting() const { return gate_ != nullptr; }

 private:
  // The one-hour timer is used only as a gate that cancel opens. dropped is checked again after
  // waking because Drop also cancels it. gate_ is non-null exactly while a write waits, which is
  // what Waiting reports.
  asio::awaitable<error_code> pass(std::string what) {
    if (dropped) co_return asio::error::broken_pipe;
    if (hold) {
      gate_ = std::make_shared<asio::steady_timer>(io_, std::chrono::hours(1));
      error_code ec;
      co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      gate_.reset();
      if (dropped) co_return asio::error::broken_pipe;
    }
    written.push_back(std::move(what));
    co_return error_code{};
  }
  asio::io_context& io_;
  std::shared_ptr<asio::steady_timer> gate_;
};

struct OutboxTest : ::testing::Test {
  asio::io_context io;
  heldSink sink{io};
  bool done = false;
  void Start(Outbox& box, Outbox::Hooks hooks = {}) {
    // Sets done whether Run returned normally or threw.
    asio::co_spawn(io, box.Run(sink, std::move(hooks)), [this](std::exception_ptr) { done = true; });
  }
  template <class Pred>
  bool RunUntil(Pred p) {
    // At most 1000 steps of up to 10 ms each; run_one_for stops the context when it runs out of
    // work, so restart is needed before the next step.
    for (int i = 0; i < 1000 && !p(); ++i) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return p();
  }
  static Outbox::Frame F(std::size_t n, std::string kind = "delta") {
    return {std::make_shared<const std::vector<std::uint8_t>>(n), std::move(kind), false};
  }
};

TEST_F(OutboxTest, LanesCloseFirstThenControlAndTheNewestFrameInTurn) {
  Outbox box(io.get_executor());
  Start(box);
  ASSERT_EQ(box.PushControl("x"), Outbox::Push::queued);
  // "x" is now held inside Write, so everything pushed next queues behind it.
  ASSERT_TRUE(RunUntil([&] { return sink.Waiting(); }));  // "x" is being written
  box.PushControl("a");
  box.PushControl("b");
  EXPECT_TRUE(box.OfferFrame(F(7)));
  EXPECT_FALSE(box.OfferFrame(F(9))) << "the frame lane holds one";
  sink.Release();
  ASSERT_TRUE(RunUntil([&] { return sink.written.size() == 4; }));
  // The frame offered after "a" and "b" is still written ahead of them.
  EXPECT_EQ(sink.written, (std::vector<std::string>{"x", "F:7", "a", "b"}));

  // A close that does not drain goes ahead of what waits; nothing is taken after it.
  sink.hold = true;
  box.PushControl("y");
  ASSERT_TRUE(RunUntil([&] { return sink.Waiting(); }));
  std::vector<std::string> fates;
  box.PushControl("lost", [&](const Error& e) { fates.push_back(e ? e.Text() : "sent"); });
  box.OfferFrame(F(3));
  // Not draining: the optional text "bye" is written before the close frame 4005, while "lost" and
  // the 3-byte frame are never written; only the first Close is accepted.
  EXPECT_TRUE(box.Close({std::string("bye"), 4005, "superseded", false}));
  EXPECT_FALSE(box.Close({std::nullopt, 1001, "again", false}));
  EXPECT_EQ(box.PushControl("late"), Outbox::Push::closed);
  EXPECT_FALSE(box.OfferFrame(F(4)));
  sink.Release();
  ASSERT_TRUE(RunUntil([&] { return done; }));
  // "y" was already inside the sink's Write, so it completes; only "lost" is failed, with
  // "connection closed".
  EXPECT_EQ(sink.written, (std::vector<std::string>{"x", "F:7", "a", "b", "y", "bye", "close:4005"}));
  EXPECT_EQ(fates, (std::vector<std::string>{"connection closed"}));
  EXPECT_TRUE(box.Ended());
}

TEST_F(OutboxTest, DrainingCloseFollowsTheQueuedAnswers) {
  Outbox box(io.get_executor());
  sink.hold = false;
  box.PushControl("answer-1");
  box.PushControl("answer-2");
  // The close is queued before Run starts. Because it drains, both answers go out before
  // close:1000.
  box.Close({std::nullopt, 1000, "done", true});
  Start(box);
  ASSERT_TRUE(RunUntil([&] { return done; }));
  EXPECT_EQ(sink.written, (std::vector<std::string>{"answer-1", "answer-2", "close:1000"}));
}

TEST_F(OutboxTest, FullControlLaneRefusesOrReplacesTheSameKind) {
  OutboxLimits lim;
  lim.maxControl = 2;
  Outbox box(io.get_executor(), lim);
  std::vector<std::string> fates;
  auto note = [&](const std::string& name) {
    return [&fates, name](const Error& e) { fates.push_back(name + (e ? ": " + e.Text() : ": sent")); };
  };
  auto kind = [](std::string prefix) {
    return [prefix](const std::string& waiting) { return waiting.rfind(prefix, 0) == 0; };
  };
  EXPECT_EQ(box.PushControl("list-1", note("list-1")), Outbox::Push::queued);
  EXPECT_EQ(box.PushControl("status", note("status")), Outbox::Push::queued);
  EXPECT_EQ(box.PushControl("pong"), Outbox::Push::full);
  EXPECT_EQ(box.PushControl("pong", {}, kind("pong")), Outbox::Push::full) << "nothing of its kind waits";
  // With the lane at its limit of 2, a message whose predicate matches a waiting one takes that
  // one's place. "list-1" is failed with "replaced by a newer message", and "list-2" is written
  // after "status".
  EXPECT_EQ(box.PushControl("list-2", note("list-2"), kind("list")), Outbox::Push::replaced);
  sink.hold = false;
  Start(box);
  ASSERT_TRUE(RunUntil([&] { return sink.written.size() == 2; }));
  EXPECT_EQ(sink.written, (std::vector<std::string>{"status", "list-2"}));
  EXPECT_EQ(fates, (std::vector<std::string>{"list-1: replaced by a newer message", "status: sent", "list-2: sent"}));

  // A byte cap counts what waits; one message alone always fits.
  OutboxLimits small;
  small.maxControlBytes = 8;
  Outbox bytes(io.get_executor(), small);
  // The 20-byte message exceeds the 8-byte cap but is accepted because the lane is empty; the next
  // one is refused.
  EXPECT_EQ(bytes.PushControl(std::string(20, 'x')), Outbox::Push::queued);
  EXPECT_EQ(bytes.PushControl("y"), Outbox::Push::full);
}

TEST_F(OutboxTest, AWriteOverItsLimitDropsTheConnectionAndFailsWhatWaits) {
  OutboxLimits lim;
  // The sink never releases, so the 20 ms limit ends the frame write. The hook gets frame=true,
  // kind "keyframe" and timed_out, the sink is dropped, and the message queued behind fails with
  // "write timeout".
  lim.writeLimit = 20ms;
  Outbox box(io.get_executor(), lim);
  std::vector<std::string> fates;
  std::string failedKind;
  Outbox::Hooks hooks;
  hooks.writeFailed = [&](bool frame, const std::string& kind, std::size_t, const error_code& ec) {
    failedKind = (frame ? "frame " : "control ") + kind + " " + (ec == asio::error::timed_out ? "timed out" : ec.message());
  };
  EXPECT_TRUE(box.OfferFrame(F(100, "keyframe")));
  Start(box, hooks);
  ASSERT_TRUE(RunUntil([&] { return sink.Waiting(); }));
  box.PushControl("behind", [&](const Error& e) { fates.push_back(e ? e.Text() : "sent"); });
  ASSERT_TRUE(RunUntil([&] { return done; }));
  EXPECT_TRUE(sink.dropped);
  EXPECT_EQ(failedKind, "frame keyframe timed out");
  EXPECT_EQ(fates, (std::vector<std::string>{"write timeout"}));
  EXPECT_TRUE(sink.written.empty());
  EXPECT_EQ(box.PushControl("after"), Outbox::Push::closed);
}

TEST_F(OutboxTest, DeadlinesAndEnd) {
  // A message whose deadline passed while it waited is not written; the peer is not reading.
  {
    Outbox box(io.get_executor());
    Error got;
    // The arguments after the text are the callback, no kind predicate and a deadline 1 ms in the
    // past. The message is failed with ErrWriteTimeout and the sink is dropped even though nothing
    // was written.
    box.PushControl("stale", [&](const Error& e) { got = e; }, {}, std::chrono::steady_clock::now() - 1ms);
    sink.hold = false;
    Start(box);
    ASSERT_TRUE(RunUntil([&] { return done; }));
    EXPECT_TRUE(got.Is(ErrWriteTimeout()));
    EXPECT_TRUE(sink.written.empty());
    EXPECT_TRUE(sink.dropped);
  }
  // End from the connection's reader: the writer stops and every waiting message hears why.
  {
    heldSink other(io);
    Outbox box(io.get_executor());
    bool ended = false;
    asio::co_spawn(io, box.Run(other), [&](std::exception_ptr) { ended = true; });
    box.PushControl("first");
    ASSERT_TRUE(RunUntil([&] { return other.Waiting(); }));
    std::string why;
    box.PushControl("second", [&](const Error& e) { why = e.Text(); });
    // End gives its error to every waiting message. Drop wakes the held "first" write with
    // broken_pipe so Run can return, which leaves nothing written.
    box.End(Error::New("read loop ended"));
    other.Drop();
    ASSERT_TRUE(RunUntil([&] { return ended; }));
    EXPECT_EQ(why, "read loop ended");
    EXPECT_TRUE(other.written.empty());
  }
}

}  // namespace
}  // namespace ovelis::base
