// An allowance of bytes shared by many connections, reserved before a large message is held, so
// that many peers together cannot pin more memory than the allowance. Requests wait in arrival
// order; a waiting connection reads nothing more meanwhile, which pushes back on its peer.
#pragma once

#include <cstdint>
#include <memory>

#include "base/asio.h"

namespace ovelis::base {

class ByteBudget {
  struct state;

 public:
  explicit ByteBudget(std::uint64_t total);
  // Copies are handles to the same allowance; shares and waiters keep it alive.

  // Bytes held out of the allowance; they go back when the share is destroyed.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept;
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

    explicit operator bool() const { return s_ != nullptr; }
    std::uint64_t Bytes() const { return n_; }
    // Keeps at most `bytes` and gives the rest back, which may let waiters in.
    void Shrink(std::uint64_t bytes);

   private:
    friend class ByteBudget;
    Share(std::shared_ptr<state> s, std::uint64_t n) : s_(std::move(s)), n_(n) {}
    std::shared_ptr<state> s_;
    std::uint64_t n_ = 0;
  };

  // One request in the queue. Destroying it leaves the queue (or gives back what it was granted
  // and never took).
  class Waiter : public std::enable_shared_from_this<Waiter> {
   public:
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // The share once it is granted, or an empty one when Cancel came first. Await it once, from
    // the executor given to Wait.
    asio::awaitable<Share> Ready();
    // Leaves the queue, or gives back a share granted and not yet taken; Ready then returns an
    // empty share. Any thread, more than once.
    void Cancel();

   private:
    friend class ByteBudget;
    friend struct ByteBudget::state;
    enum class phase { queued, granted, taken, cancelled };
    Waiter(std::shared_ptr<state> s, std::uint64_t n, asio::any_io_executor ex);
    // Returns true when it had to give something back or leave the queue.
    bool leave();

    std::shared_ptr<state> s_;
    const std::uint64_t n_;
    // Expires when the waiter's phase changed; only its executor touches it.
    asio::steady_timer wake_;
    phase phase_ = phase::queued;  // guarded by the state's mutex
  };

  // Queues a request for `bytes`, granted once everything ahead of it was granted and it fits
  // (a later small request never overtakes it, so a large one is not starved). A request larger
  // than the whole allowance is cut to it: it could never fit otherwise.
  std::shared_ptr<Waiter> Wait(std::uint64_t bytes, asio::any_io_executor ex);

  std::uint64_t Total() const;
  // Bytes granted and not yet given back.
  std::uint64_t Held() const;
  // Requests still in the queue.
  std::size_t Waiting() const;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace ovelis::base
