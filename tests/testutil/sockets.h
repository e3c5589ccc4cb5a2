// Socket settings the tests' hand-written clients need on Linux and Windows alike.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace ovelis::testutil {

// The system's receive timeout (SO_RCVTIMEO) on `s`, so a peer that falls silent cannot hold a
// blocking read for ever. Linux takes a timeval, Windows milliseconds.
inline void SetReceiveTimeout(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

}  // namespace ovelis::testutil
