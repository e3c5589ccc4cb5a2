/*
 * Runs bodies on their own threads, or as coroutines on a given executor, all under one shared
 * stop, and counts those still running. Each ending reports its error, which is kept only when it
 * is neither empty nor a cancellation, up to a fixed count. WaitFirst blocks until a failure is
 * kept or the stop fires; WaitAll blocks until the count reaches zero and then joins the threads.
 */
#include "base/supervisor.h"

namespace ovelis::base {

// Coroutine tasks report back into this object, so they are waited for like the threads.
Supervisor::~Supervisor() { WaitAll(); }

void Supervisor::Go(std::string name, std::function<Error(const Stop&)> body) {
  // Counted before the body can start, so WaitAll cannot see zero while a body is about to run.
  Add();
  threads_.emplace_back([this, name = std::move(name), body = std::move(body)]() noexcept {
    Error err = body(stop_);
    Report(err);
    Done();
  });
}

void Supervisor::Serve(std::string, asio::any_io_executor ex,
                       std::function<asio::awaitable<Error>(const Stop&)> body) {
  Add();
  asio::co_spawn(ex, body(stop_), [this](std::exception_ptr e, Error err) {
    if (e) std::rethrow_exception(e);
    Report(err);
    Done();
  });
}

void Supervisor::Add() {
  std::lock_guard<std::mutex> l(mu_);
  ++running_;
}

void Supervisor::Done() {
  {
    std::lock_guard<std::mutex> l(mu_);
    --running_;
  }
  cv_.notify_all();
}

void Supervisor::Report(const Error& err) {
  if (!err || err.Is(ErrCanceled)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Failures past kFailureQueueCapacity are dropped, so the earliest stay and WaitFirst returns
    // the front one.
    if (failures_.size() >= kFailureQueueCapacity) return;
    failures_.push_back(err);
  }
  cv_.notify_all();
}

Error Supervisor::WaitFirst() {
  // Firing the stop does not touch cv_, so this callback wakes the wait; taking mu_ keeps the
  // notify from landing between the check and the sleep.
  auto reg = stop_.OnFire([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !failures_.empty() || stop_.Fired(); });
  if (!failures_.empty()) return failures_.front();
  return {};
}

void Supervisor::WaitAll() {
  {
    std::unique_lock<std::mutex> l(mu_);
    // Coroutine tasks have no thread to join, so the count is what shows they are done.
    cv_.wait(l, [&] { return running_ == 0; });
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace ovelis::base
