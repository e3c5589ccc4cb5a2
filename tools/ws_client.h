// A small WebSocket client for the tools: it runs its own I/O thread, hands every received
// message to a callback, and queues sends so any thread may call Send.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream_listener.h"

namespace ovelis::tools {

class WSClient {
 public:
  struct Impl;  // opaque outside the client's own files
  struct Message {
    bool binary = false;
    std::string data;
  };
  struct CloseInfo {
    int code = 0;  // 0 when the connection ended without a close frame
    std::string reason;
    base::Error err;
  };

  WSClient();
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // The local address to connect from (e.g. one of 127.0.0.0/8, so that many clients look like
  // many devices); empty lets the system choose. Set before Connect.
  std::string LocalAddress;

  // With a non-zero value the client pings the peer after half of it without anything received
  // and gives the connection up after all of it (OnClose with an error). Set before Connect.
  std::chrono::milliseconds KeepAlive{0};

  // Called on the client's I/O thread; set before Connect.
  std::function<void(const Message&)> OnMessage;
  std::function<void(const CloseInfo&)> OnClose;

  // Opens ws://host:port<target>, offering `subprotocol` when not empty. Blocks until the
  // upgrade completes or fails (time limit `timeout`).
  base::Error Connect(const std::string& host, int port, const std::string& target, const std::string& subprotocol,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The same over a stream that is already connected (a QUIC stream's local end); `host` is the
  // Host header.
  base::Error ConnectStream(base::OwnedFd stream, const std::string& host, const std::string& target,
                            const std::string& subprotocol, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Instead of dialling: waits up to `timeout` for one peer to dial in on `listener` and answers
  // its upgrade, as a device the helper dials does. Messages then flow as after Connect. With a
  // `path`, an upgrade for another path is answered 404 (OnRefused hears of it) and the wait
  // goes on, as a phone app's server does.
  base::Error Accept(boost::asio::ip::tcp::acceptor& listener,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& path = "");
  // Called on the thread in Accept with the target of each refused upgrade.
  std::function<void(const std::string& target)> OnRefused;

  // Queues one message; false when the connection is gone. Messages go out in call order.
  bool Send(std::string data, bool binary = false);
  // Blocks until every queued message has been written (or the connection is gone).
  bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a close frame and waits for the connection to end.
  void Close(int code = 1000, const std::string& reason = "");
  bool Open() const;
  // The subprotocol the server chose.
  std::string Subprotocol() const;
  // The HTTP status of the upgrade answer: 101 once open (also after Accept), e.g. 403 when the
  // server refused, 0 when no answer came.
  int UpgradeStatus() const;
  // Time the last byte of the last queued message was handed to the socket.
  std::chrono::steady_clock::time_point LastWriteDone() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovelis::tools
