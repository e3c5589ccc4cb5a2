#include "base/runtime.h"

#include <algorithm>

namespace ovelis::base {

namespace {
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(Sizes sizes)
    : work_(asio::make_work_guard(io_)),
      images_(sizes.images ? sizes.images : cores()),
      blocking_(std::max(1u, sizes.blocking)),
      local_(std::max(1u, sizes.local)) {
  // Reading a plug-in's large frames (unmasking included) and writing to every viewer both happen
  // on these threads; fewer than four let one side stall the other on small machines.
  unsigned n = sizes.io ? sizes.io : std::clamp(2 * cores(), 4u, 8u);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::Runtime() : Runtime(Sizes{}) {}

Runtime::~Runtime() { Join(); }

Executors Runtime::Exec() {
  return {io_.get_executor(), images_.get_executor(), blocking_.get_executor(), local_.get_executor()};
}

Stop Runtime::NewStop() { return Stop(io_.get_executor()); }

void Runtime::Join() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  images_.join();
  blocking_.join();
  local_.join();
}

}  // namespace ovelis::base
