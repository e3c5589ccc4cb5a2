// A process-wide fork-join helper for image work: the calling thread always takes part, so a job
// finishes even when every helper thread is busy with someone else's job.
#pragma once

#include <cstddef>
#include <functional>

namespace ovelis::sync::detail {

// Runs fn(i) for every i in [0, n) on the calling thread plus any idle helper threads, and returns
// once all calls have returned. fn must not throw.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

// Number of helper threads besides the caller (0 on a single-core machine).
std::size_t HelperThreadCount();

}  // namespace ovelis::sync::detail
