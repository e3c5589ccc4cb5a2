// Internal to the tools' WebSocket client: its state, shared by ws_client.cpp (dial and accept)
// and ws_client_io.cpp (reads, writes, close).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/asio.h"
#include "base/websocket.h"
#include "tools/ws_client.h"

namespace ovelis::tools {

struct WSClient::Impl : std::enable_shared_from_this<WSClient::Impl> {
  asio::io_context io;
  std::unique_ptr<base::WebSocket> ws;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;  // guarded by mu
  bool writing = false;       // guarded by mu
  bool open = false;          // guarded by mu
  bool ended = false;         // guarded by mu
  std::string subprotocol;    // guarded by mu
  int upgradeStatus = 0;      // guarded by mu
  std::chrono::steady_clock::time_point lastWrite;  // guarded by mu
  WSClient* owner = nullptr;

  // The upgrade is done: reads start and the I/O thread takes over.
  void begin(std::unique_ptr<base::WebSocket> conn, std::string chosen);
  void finish(const CloseInfo& info);
  // Both run on the I/O thread.
  static asio::awaitable<void> reader(std::shared_ptr<Impl> self);
  static asio::awaitable<void> writer(std::shared_ptr<Impl> self);
  static asio::awaitable<void> closer(std::shared_ptr<Impl> self, int code, std::string reason);
  // After the I/O thread stopped: lets what is still pending fail, so nothing keeps the state.
  void drain();
};

}  // namespace ovelis::tools
