// Sockets below Asio: a connected stream socket handed from one component to another, and the
// local pair a peer link's stream is bridged through.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/files.h"

namespace ovelis::platform {

// A socket with one owner; closed when the owner goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeHandle h) : h_(h) {}
  Socket(Socket&& o) noexcept : h_(std::exchange(o.h_, kNoHandle)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool IsOpen() const { return h_ != kNoHandle; }
  NativeHandle Native() const { return h_; }
  NativeHandle Release() { return std::exchange(h_, kNoHandle); }

 private:
  NativeHandle h_ = kNoHandle;
};

// Two connected stream sockets local to this process.
std::error_code LocalStreamPair(Socket& a, Socket& b);

// The socket as `sock` (closed before, on its executor), of whatever family it is; owned by
// `sock` once this succeeds and left with `s` when it fails.
boost::system::error_code AdoptStream(Socket& s, boost::asio::generic::stream_protocol::socket& sock);

// The room for a local (UNIX-domain) socket's path, its terminating zero included.
std::size_t LocalSocketPathRoom();
// "unix:<path>" for a local endpoint ("unix" when it has no name), "" for any other family.
std::string LocalEndpointText(const boost::asio::generic::stream_protocol::endpoint& ep);
// The endpoint's IP form when it is IPv4 or IPv6.
bool IsIPEndpoint(const boost::asio::generic::stream_protocol::endpoint& ep);

// Binds an open TCP listener so that no other socket shares its port: every listener binds
// through this. Linux: SO_REUSEADDR as before (a port in TIME_WAIT is taken again, a listening one
// still refused). Windows: SO_EXCLUSIVEADDRUSE, where a refused bind reads "access denied" and is
// returned as address_in_use.
boost::system::error_code BindExclusive(boost::asio::ip::tcp::acceptor& acc, const boost::asio::ip::tcp::endpoint& ep);

}  // namespace ovelis::platform
