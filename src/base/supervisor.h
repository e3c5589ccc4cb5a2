// Supervised tasks: each is counted in a wait group while it runs and reports its fatal error to
// a failure queue of capacity 4. Reporting never blocks, so a task can always return during
// shutdown even when the queue is full.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/stop.h"

namespace ovelis::base {

class Supervisor {
 public:
  static constexpr std::size_t kFailureQueueCapacity = 4;

  explicit Supervisor(Stop stop) : stop_(std::move(stop)) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const Stop& StopSignal() const { return stop_; }

  // Runs body(stop) on a thread of its own. An exception escaping the body is a crash: it reaches
  // std::terminate with the stack intact, where the crash handler writes the crash log.
  void Go(std::string name, std::function<Error(const Stop&)> body);

  // Runs the coroutine body(stop) on `ex`, supervised like Go; it takes no thread while it waits.
  // An exception escaping it is a crash, as with Go.
  void Serve(std::string name, asio::any_io_executor ex, std::function<asio::awaitable<Error>(const Stop&)> body);

  // The contract by hand, for tasks that run elsewhere.
  void Add();
  void Done();
  // Queues a failure unless it is the stop's cancellation; drops it when the queue is full.
  void Report(const Error& err);

  // Waits for the first failure or the stop. Returns the failure, or empty after the stop.
  Error WaitFirst();
  // Waits until every supervised task has returned.
  void WaitAll();

 private:
  Stop stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> failures_;  // guarded by mu_
  int running_ = 0;             // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace ovelis::base
