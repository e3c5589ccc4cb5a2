// The direct link to a phone outside the LAN: on a request that arrives through signaling it opens
// a UDP socket, learns the socket's public address by STUN, answers with that address and the
// certificate fingerprint, punches toward the phone's addresses and accepts one QUIC connection,
// whose streams it hands to `Serve` as ordinary byte-stream connections.
//
// Threads: the sockets and the link run on the I/O executor; the STUN exchange, which blocks, runs
// on the blocking pool. Destruction closes every link and waits for their tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/stop.h"
#include "base/stream_listener.h"
#include "base/task_group.h"
#include "logging/logger.h"
#include "netutil/natprobe.h"
#include "p2p/cert.h"
#include "p2p/quic.h"

namespace ovelis::p2p {

struct Request {
  std::string AppPeerID;
  std::string DeviceName;
  std::vector<std::string> Candidates;  // the phone's UDP addresses, "a.b.c.d:port"
  std::string Nonce;
};

struct Answer {
  std::vector<std::string> Candidates;  // the mapped public address
  std::string Fingerprint;
};

// Waits d or until the stop fires; true when it fired.
using SleepFn = std::function<asio::awaitable<bool>(base::Stop, base::Clock::duration)>;

struct ServerOptions {
  std::chrono::milliseconds stunLimit{5000};
  std::chrono::milliseconds acceptWait{20000};
  std::chrono::milliseconds punchFor{8000};
  std::chrono::milliseconds punchEvery{150};
  QUICLimits quic;
  // What one request can make the service do: the addresses punched (IPv4 literals only; the rest
  // of a longer list is ignored) and the links being set up or served at once.
  std::size_t maxCandidates = 8;
  int maxLinks = 4;
  netutil::ProbeConfig stun;
  // The punching's clock and sleep (tests drive them); default the steady clock and base::SleepFor.
  std::function<base::Clock::time_point()> now;
  SleepFn sleep;
};

extern const base::Error ErrNoCandidate;  // "no usable phone candidate"
extern const base::Error ErrNoMapping;    // "stun: no mapping"
extern const base::Error ErrTooManyLinks; // "p2p: too many links"

// The phone's candidates that may be punched: IPv4 literals with a port, not unspecified,
// broadcast or multicast; at most `max`. Names are never looked up.
std::vector<asio::ip::udp::endpoint> PunchTargets(const std::vector<std::string>& candidates, std::size_t max);

class Server {
 public:
  Server(base::Executors ex, logging::Logger log, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set once before the first Accept.
  std::string STUNHost;
  int STUNPort = 3478;
  // Serves one link's streams until the listener ends.
  std::function<asio::awaitable<void>(std::shared_ptr<base::StreamListener>)> Serve;
  // The link's socket; empty: netutil::ListenUDPPhysical.
  std::function<base::Result<netutil::UDPSocket>()> ListenUDP;

  // Returns once the link listens; the connection is awaited in the background until `stop`.
  asio::awaitable<base::Result<Answer>> Accept(base::Stop stop, Request req);

  // The certificate made on first use (its failure is returned on every call).
  base::Result<std::shared_ptr<const Certificate>> certificate();

  // Links being set up or served now.
  int Links() const { return links_.load(); }

 private:
  asio::awaitable<void> punch(std::shared_ptr<Link> link, std::vector<asio::ip::udp::endpoint> to, base::Stop stop,
                              logging::Logger log);
  asio::awaitable<void> serveOne(std::shared_ptr<Link> link, base::Stop stop, logging::Logger log);
  void track(const std::shared_ptr<Link>& link);

  const base::Executors ex_;
  logging::Logger log_;
  const ServerOptions opts_;
  std::once_flag certOnce_;
  std::shared_ptr<const Certificate> cert_;
  base::Error certErr_;
  std::atomic<int> links_{0};
  std::mutex mu_;  // guards open_ and closing_
  std::vector<std::weak_ptr<Link>> open_;
  bool closing_ = false;
  base::TaskGroup tasks_;
};

}  // namespace ovelis::p2p
