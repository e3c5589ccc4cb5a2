// A process-wide pool of helper threads for image work. Callers always take part in their own
// work, so it finishes even when every helper is busy with someone else's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ovelis::sync::detail {

// Runs fn(i) for every i in [0, n) on the calling thread plus any idle helper threads, and returns
// once all calls have returned. fn must not throw.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

// Number of helper threads besides the caller (0 on a single-core machine).
std::size_t HelperThreadCount();

// Tasks handed to helper threads as they are produced; Wait runs whatever no helper has taken yet
// on the calling thread and returns when every task has finished. Tasks must not throw. The group
// must be waited for before it is destroyed.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Run(std::function<void()> task);
  void Wait();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ovelis::sync::detail
