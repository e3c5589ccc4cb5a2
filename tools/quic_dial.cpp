/*
 * Runs a QUIC client link on a private io_context driven by one thread; the blocking public
 * methods spawn coroutines onto that context and wait on a future for the result. Dial resolves
 * the address and binds a UDP socket on the calling thread, hands the socket to p2p::Link::Dial
 * and waits for the handshake. The link is kept even when the handshake fails, so a second Dial is
 * refused.
 */
#include "tools/quic_dial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

namespace ovelis::tools {

using udp = asio::ip::udp;

p2p::QUICLimits QUICDialConfig::clientLimits() {
  // A viewer receives whole keyframes: generous windows, so the service is limited by the
  // network and not by this side's grants.
  p2p::QUICLimits l;
  // 8, 16, 32 and 64 MiB windows for stream, connection and their maximums.
  l.streamWindow = 8u << 20;
  l.connWindow = 16u << 20;
  l.maxStreamWindow = 32u << 20;
  l.maxConnWindow = 64u << 20;
  return l;
}

// The work guard, made before the thread starts, keeps io_.run from returning while no task is
// queued yet.
QUICDialer::QUICDialer() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

QUICDialer::~QUICDialer() {
  Close();
  // The link is closed and released first, then the guard, so the thread's run returns once the
  // link's tasks end and the join can finish.
  link_.reset();
  work_.reset();
  // The link's own tasks end once its socket is closed; the context then runs out of work.
  if (thread_.joinable()) thread_.join();
}

template <class T>
T QUICDialer::run(asio::awaitable<T> a) {
  // Blocks the calling thread until the coroutine ends; the future's get also rethrows what the
  // coroutine threw. A call from the io thread itself would never return.
  return asio::co_spawn(io_, std::move(a), asio::use_future).get();
}

base::Error QUICDialer::Dial(const QUICDialConfig& cfg, std::chrono::milliseconds timeout) {
  if (link_) return base::Error::New("already dialled");
  // Splitting at the last colon lets "[::1]:4433" work; its brackets are removed below.
  auto colon = cfg.server.rfind(':');
  if (colon == std::string::npos) return base::Error::New("want HOST:PORT, got \"" + cfg.server + "\"");
  std::string host = cfg.server.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  udp::resolver resolver(io_);
  // Resolution is synchronous on the caller's thread, and the first result is used.
  auto found = resolver.resolve(host, cfg.server.substr(colon + 1), ec);
  if (ec || found.empty()) return base::Error::Wrap("resolve " + cfg.server, base::Error::FromCode(ec));
  udp::endpoint server = found.begin()->endpoint();

  udp::socket sock(io_);
  sock.open(server.protocol(), ec);
  // Port 0 lets the system pick the local port; localAddress sets only the address.
  udp::endpoint local(server.protocol(), 0);
  if (!ec && !cfg.localAddress.empty()) {
    local.address(asio::ip::make_address(cfg.localAddress, ec));
  }
  if (!ec) sock.bind(local, ec);
  if (ec) return base::Error::Wrap("udp socket", base::Error::FromCode(ec));
  auto link = p2p::Link::Dial(io_.get_executor(), std::move(sock), server,
                              p2p::ClientTLS{cfg.sni, cfg.fingerprint, cfg.alpn}, cfg.limits, logging::Logger());
  if (!link.Ok()) return link.err;
  link_ = link.value;
  auto err = run(link_->Established(timeout));
  if (err) link_->Close();
  return err;
}

base::Result<base::OwnedFd> QUICDialer::OpenStream() {
  if (!link_) return base::Error::New("not dialled");
  auto s = run(link_->OpenStream());
  if (!s.Ok()) return s.err;
  return std::move(s.value.fd);
}

std::string QUICDialer::LocalAddress() const {
  if (!link_) return "";
  auto ep = link_->LocalEndpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

base::Error QUICDialer::WaitClosed() {
  if (!link_) return base::Error::New("not dialled");
  return run(link_->Closed());
}

void QUICDialer::Close() {
  if (link_) link_->Close();
}

}  // namespace ovelis::tools
