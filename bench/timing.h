// Timing one call inside a benchmark iteration, so that two paths measured in the same iteration
// give a ratio that holds on a noisy machine.
#pragma once

#include <time.h>

#include <chrono>

namespace ovelis::benchutil {

// Wall time in milliseconds.
template <class F>
double Ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the whole process (all threads) in milliseconds: insensitive to being descheduled
// on a busy machine.
// CLOCK_THREAD_CPUTIME_ID counts the calling thread only.
template <class F>
double CpuMs(F&& f, clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec a{}, b{};
  clock_gettime(clock, &a);
  f();
  clock_gettime(clock, &b);
  return double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
}

}  // namespace ovelis::benchutil
