#include "base/asio.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>

namespace ovelis::base {

namespace {
using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A channel is used because it may be poked from any thread, unlike a timer.
std::shared_ptr<StopChannel> channelFor(const Stop& stop, const asio::any_io_executor& ex, Stop::Registration& reg) {
  auto ch = std::make_shared<StopChannel>(ex, 1);
  reg = stop.OnFire([ch] { ch->try_send(boost::system::error_code{}); });
  return ch;
}

// Suspends until the stop fires, `until` or the stop's deadline passes.
asio::awaitable<void> waitUntil(const Stop& stop, std::optional<Clock::time_point> until) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Stop::Registration reg;
  auto ch = channelFor(stop, ex, reg);
  if (auto dl = stop.Deadline(); dl && (!until || *dl < *until)) until = dl;
  boost::system::error_code ec1, ec2;
  if (!until) {
    co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec1));
    co_return;
  }
  asio::steady_timer timer(ex, *until);
  co_await (ch->async_receive(asio::redirect_error(asio::use_awaitable, ec1)) ||
            timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
}

// The race above on a strand of the caller's executor: its two waits may complete on two threads
// at once (the stop fires as the timer expires), and the loser's cancellation must not meet the
// winner's completion.
asio::awaitable<void> waitUntilOnStrand(const Stop& stop, std::optional<Clock::time_point> until) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex), waitUntil(stop, until), asio::use_awaitable);
}
}  // namespace

asio::awaitable<bool> SleepFor(const Stop& stop, Clock::duration d) {
  co_await waitUntilOnStrand(stop, Clock::now() + d);
  co_return stop.Fired();
}

asio::awaitable<void> WaitStop(const Stop& stop) { co_await waitUntil(stop, std::nullopt); }

Stop::Registration PostOnFire(const Stop& stop, asio::any_io_executor ex, std::function<void()> fn) {
  return stop.OnFire([ex, fn = std::move(fn)]() mutable { asio::post(ex, std::move(fn)); });
}

}  // namespace ovelis::base
