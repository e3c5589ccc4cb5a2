// Internal to the tools' WebSocket client: its state, shared by ws_client.cpp (dial and accept)
// and ws_client_io.cpp (reads, writes, close), which compile Beast's operations apart.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/asio.h"
#include "tools/ws_client.h"

namespace ovelis::tools {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WSClient::Impl : std::enable_shared_from_this<WSClient::Impl> {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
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
  beast::flat_buffer rbuf;
  WSClient* owner = nullptr;

  // The upgrade is done: reads start and the I/O thread takes over.
  void begin(std::string chosen);
  void finish(const CloseInfo& info);
  void readLoop();
  // Runs on the I/O thread.
  void writeNext();
  // Runs on the I/O thread.
  void closeAsync(int code, const std::string& reason);
};

}  // namespace ovelis::tools
