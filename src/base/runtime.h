// The threads the whole service runs on, owned by the wiring (and by test fixtures): one I/O
// context for all network I/O, one pool for image work sized to the cores, one pool for calls
// that block (network requests with deadlines, hooks that dial) and one thread for short local
// calls that must not queue behind those. Components take `Executors` and start no threads of
// their own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace ovelis::base {

// What a component is given to run on.
struct Executors {
  asio::any_io_executor io;        // sockets, timers, coroutines
  asio::any_io_executor images;    // decode, hash, encode: never on the I/O threads
  asio::any_io_executor blocking;  // calls that may wait on the network or a hook
  // Short calls that block only on this machine (files, the keyring; each bounded), for work
  // that must happen promptly even when every blocking thread waits on a stalled server.
  asio::any_io_executor local;
};

class Runtime {
 public:
  struct Sizes {
    unsigned io = 0;        // 0: two per core, between 4 and 8
    unsigned images = 0;    // 0: one per core
    unsigned blocking = 8;
    unsigned local = 1;
  };
  Runtime();
  explicit Runtime(Sizes sizes);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executors Exec();
  asio::io_context& IO() { return io_; }
  // A root stop whose deadlines are timers on this runtime's I/O context.
  Stop NewStop();

  // Ends the I/O threads and waits for both pools; the components must be done with them.
  void Join();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool images_;
  asio::thread_pool blocking_;
  asio::thread_pool local_;
  std::vector<std::thread> threads_;
};

}  // namespace ovelis::base
