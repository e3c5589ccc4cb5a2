// The phone's side of the direct link: dials the service's QUIC listener with ALPN "ov-p2p" and the
// request's nonce as the server name, accepts only the certificate whose fingerprint signaling
// gave, and opens streams the ordinary viewer protocol then runs over.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "base/stream_listener.h"
#include "p2p/quic.h"

namespace ovelis::tools {

struct QUICDialConfig {
  std::string server;       // "HOST:PORT"
  std::string sni;          // the nonce of the p2p request
  std::string fingerprint;  // hex SHA-256 of the server certificate
  std::string alpn = p2p::kALPN;
  std::string localAddress; // bind here; empty: any
  p2p::QUICLimits limits = clientLimits();
  static p2p::QUICLimits clientLimits();
};

class QUICDialer {
 public:
  QUICDialer();
  ~QUICDialer();
  QUICDialer(const QUICDialer&) = delete;
  QUICDialer& operator=(const QUICDialer&) = delete;

  // Blocks until the handshake completed or failed (time limit `timeout`).
  base::Error Dial(const QUICDialConfig& cfg, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A new stream's local end.
  base::Result<base::OwnedFd> OpenStream();
  // The local UDP address ("ip:port"); empty before Dial.
  std::string LocalAddress() const;
  // Blocks until the connection has ended; its cause.
  base::Error WaitClosed();
  void Close();

 private:
  template <class T>
  T run(asio::awaitable<T> a);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<p2p::Link> link_;
};

}  // namespace ovelis::tools
