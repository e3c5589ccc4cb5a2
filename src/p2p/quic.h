// One QUIC connection over a UDP socket it owns (ngtcp2 + GnuTLS), driven on a strand of the I/O
// context: the service's side listens for one phone, the tools' side dials. Every bidirectional
// stream is bridged to one half of a local socket pair, so whoever serves it sees an ordinary
// byte-stream socket. Flow control follows the socket: peer data is granted more window only as
// the local side reads it, and local data is read only while the peer's acknowledgements keep up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/asio.h"
#include "base/error.h"
#include "base/stream_listener.h"
#include "logging/logger.h"
#include "p2p/cert.h"

namespace ovelis::p2p {

inline constexpr char kALPN[] = "ov-p2p";

// What one side lets the other make it hold; the windows are QUIC transport parameters.
struct QUICLimits {
  std::chrono::milliseconds keepAlive{10000};  // zero: none
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds handshakeTimeout{10000};
  std::uint64_t maxStreams = 8;             // bidirectional streams the peer may have open at once
  std::uint64_t streamWindow = 1u << 20;    // peer bytes in flight on one stream
  std::uint64_t connWindow = 4u << 20;      // and on the whole connection
  std::uint64_t maxStreamWindow = 4u << 20; // how far window auto-tuning may go
  std::uint64_t maxConnWindow = 16u << 20;
  std::size_t sendBuffer = 2u << 20;        // own bytes per stream held until acknowledged
};

struct ServerTLS {
  std::shared_ptr<const Certificate> cert;
  std::string sni;  // the only server name a client may ask for
};

struct ClientTLS {
  std::string sni;
  std::string fingerprint;  // the server certificate's SHA-256, hex; any other certificate is refused
  std::string alpn = kALPN;
};

class Link {
 public:
  // Serves one connection on a bound socket. A refused handshake (wrong name, protocol or
  // version) is closed and logged, and the next client may try.
  static std::shared_ptr<Link> Listen(asio::any_io_executor io, asio::ip::udp::socket sock, ServerTLS tls,
                                      QUICLimits lim, logging::Logger log);
  // Starts a handshake with `server`; Established says how it went.
  static base::Result<std::shared_ptr<Link>> Dial(asio::any_io_executor io, asio::ip::udp::socket sock,
                                                  asio::ip::udp::endpoint server, ClientTLS tls, QUICLimits lim,
                                                  logging::Logger log);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Waits until a handshake has completed; after `limit` (or once the link closed) the error.
  // On the listening side the limit also ends listening: later clients are refused.
  asio::awaitable<base::Error> Established(std::chrono::steady_clock::duration limit);
  // The next stream the peer opened; an error once the connection is gone.
  asio::awaitable<base::Result<base::AcceptedStream>> AcceptStream();
  // Opens a stream to the peer.
  asio::awaitable<base::Result<base::AcceptedStream>> OpenStream();
  // Waits for the connection's end and returns its cause.
  asio::awaitable<base::Error> Closed();
  // One bare datagram from the link's socket.
  asio::awaitable<base::Error> SendDatagram(asio::ip::udp::endpoint to, std::string bytes);
  // Ends the connection (application code 0) and closes the socket; any thread, idempotent.
  void Close();

  asio::ip::udp::endpoint LocalEndpoint() const;
  // The connected peer; empty before the handshake.
  asio::ip::udp::endpoint RemoteEndpoint() const;

  struct impl;

 private:
  explicit Link(std::shared_ptr<impl> im) : im_(std::move(im)) {}
  std::shared_ptr<impl> im_;
};

}  // namespace ovelis::p2p
