// The pool a benchmark's image work shares, one thread per core like the runtime's image pool,
// so that measured calls split their work as they do in the service.
#pragma once

#include <algorithm>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "base/asio.h"

namespace ovelis::benchutil {

inline asio::any_io_executor ImagePool() {
  static asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool.get_executor();
}

}  // namespace ovelis::benchutil
