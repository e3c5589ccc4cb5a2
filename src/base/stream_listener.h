// Byte-stream connections one component opens and another serves (a peer link's streams handed to
// the LAN server): an accepted connection is a connected stream socket plus the text naming the
// far end, since the socket itself may be one half of a local pair.
#pragma once

#include <string>

#include <boost/asio/generic/stream_protocol.hpp>

#include "base/asio.h"
#include "base/error.h"
#include "platform/sockets.h"

namespace ovelis::base {

// A connected stream socket with one owner; closed when the owner goes.
using OwnedFd = platform::Socket;

// The descriptor as `sock` (still closed, on its executor), of whatever family it is; it is owned by the socket once
// this succeeds and stays with `fd` (closed with it) when it fails.
boost::system::error_code AdoptStream(OwnedFd& fd, asio::generic::stream_protocol::socket& sock);

struct AcceptedStream {
  OwnedFd fd;
  std::string remote;  // "ip:port" of the peer behind the stream
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next connection; an error once the listener is closed or what it listens on is gone.
  virtual asio::awaitable<Result<AcceptedStream>> Accept() = 0;
  // Ends Accept (now and later) with an error. Any thread.
  virtual void Close() = 0;
  // Local address, "ip:port".
  virtual std::string Addr() const = 0;
};

}  // namespace ovelis::base
