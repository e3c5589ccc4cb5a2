// Asio glue: the namespace alias every module uses, and the bridge from a Stop to Asio
// cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "base/stop.h"

namespace ovelis {
namespace asio = boost::asio;
}

namespace ovelis::base {

// Suspends until the stop fires or `d` passes; true when the stop fired.
asio::awaitable<bool> SleepFor(const Stop& stop, Clock::duration d);

// Suspends until the stop fires.
asio::awaitable<void> WaitStop(const Stop& stop);

namespace detail {
template <class T>
asio::awaitable<T> callBlocking(std::function<T()> fn) {
  co_return fn();
}
}  // namespace detail

// Runs a blocking call on `pool` and resumes the caller on its own executor with the result. A
// std::function rather than a capturing coroutine lambda: g++ 12 mishandles captures in those.
template <class T>
asio::awaitable<T> OnPool(asio::any_io_executor pool, std::function<T()> fn) {
  co_return co_await asio::co_spawn(pool, detail::callBlocking<T>(std::move(fn)), asio::use_awaitable);
}

// Runs `fn` on `ex` when the stop fires (e.g. to close an acceptor from its own executor).
[[nodiscard]] Stop::Registration PostOnFire(const Stop& stop, asio::any_io_executor ex, std::function<void()> fn);

}  // namespace ovelis::base
