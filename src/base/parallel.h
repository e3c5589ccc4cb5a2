// One job's work split across the runtime's image pool, which the caller usually runs on: the
// caller always takes part and waits only for pieces another thread is already running, never
// for the pool's queue, so it finishes even when every pool thread is inside such a call. There
// is no pool of its own, so the process never runs more image threads than the runtime sized.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/asio.h"

namespace ovelis::base {

// Runs fn(i) for every i in [0, n) on the calling thread and on helper tasks posted to `pool`,
// and returns once every call has returned. Without a pool, all run on the caller. fn must not
// throw.
void ParallelFor(const asio::any_io_executor& pool, std::size_t n, const std::function<void(std::size_t)>& fn);

// Tasks handed out as they become known (bands of an image while it still decodes). Wait runs
// on the caller whatever no helper has taken yet and returns when every task has finished; the
// destructor waits too. Without a pool, Run runs the task at once. Tasks must not throw.
class ParallelTasks {
 public:
  explicit ParallelTasks(asio::any_io_executor pool);
  ~ParallelTasks();
  ParallelTasks(const ParallelTasks&) = delete;
  ParallelTasks& operator=(const ParallelTasks&) = delete;

  void Run(std::function<void()> task);
  void Wait();

  struct State;

 private:
  asio::any_io_executor pool_;
  std::shared_ptr<State> st_;
};

}  // namespace ovelis::base
