// Time for the signaling tests: every wait a client makes is recorded and ends only when the
// test lets it pass (or its stop fires), so back-off, pauses and ping deadlines run without
// real waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signaling/client.h"

namespace ovelis::signaling::testing {

class FakeSleep {
 public:
  using ms = std::chrono::milliseconds;

  SleepFn Fn() {
    return [this](base::Stop s, base::Clock::duration d) { return sleep(std::move(s), d); };
  }
  // Every wait asked for, in order.
  std::vector<ms> Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::size_t Pending(ms d) const {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->d == d; }));
  }
  // Ends the oldest pending wait of `d` as if the time passed; false when none is pending.
  bool Pass(ms d) {
    std::lock_guard l(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)->d != d) continue;
      (*it)->ch->try_send(boost::system::error_code{}, false);
      pending_.erase(it);
      return true;
    }
    return false;
  }

 private:
  using channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  struct wait {
    ms d;
    std::shared_ptr<channel> ch;
  };

  asio::awaitable<bool> sleep(base::Stop stop, base::Clock::duration d) {
    // g++ 12 mishandles temporaries in an expression that also suspends: the executor first.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<wait>(wait{std::chrono::duration_cast<ms>(d), std::make_shared<channel>(ex, 1)});
    {
      std::lock_guard l(mu_);
      asked_.push_back(w->d);
      pending_.push_back(w);
    }
    auto reg = stop.OnFire([ch = w->ch] { ch->try_send(boost::system::error_code{}, true); });
    auto got = co_await w->ch->async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec, fired] = got;
    {
      std::lock_guard l(mu_);
      pending_.remove(w);
    }
    co_return fired || ec;
  }

  mutable std::mutex mu_;
  std::vector<ms> asked_;
  std::list<std::shared_ptr<wait>> pending_;
};

}  // namespace ovelis::signaling::testing
