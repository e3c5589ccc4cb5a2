/*
 * Runs the plug-in bus listener: it binds a loopback IPv4 socket on the requested port or on the
 * first fallback port that binds, adds an IPv6 loopback listener on the same port when it can, and
 * accepts connections until the stop fires or the IPv4 listener fails. The listeners and the
 * shutdown run on one accept strand, and each connection runs on its own strand as a task in the
 * runtime's conns group. Background work goes into the jobs group, so shutdown can wait for both.
 * Start or Serve can run only once per Server, and shutdown closes the listeners, tells plug-ins
 * and gives connections a grace period before aborting them.
 */
#include "pluginbus/server.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>

#include "pluginbus/session.h"
#include "platform/sockets.h"

namespace ovelis::pluginbus {

namespace {

// Adapts the IPv6 accept loop to the void task the jobs group spawns; a failure of that loop is
// already logged inside it.
asio::awaitable<void> ignoreResult(asio::awaitable<base::Error> task) { co_await std::move(task); }

std::string loopbackV4(int port) { return "127.0.0.1:" + std::to_string(port); }

// Binds a loopback listener; the error text is the socket layer's.
base::Result<std::shared_ptr<tcp::acceptor>> bindLoopback(asio::any_io_executor ex, const asio::ip::address& host,
                                                          int port) {
  // Each step runs only if the previous one succeeded, and the first error code becomes the
  // returned error.
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(host, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  // With v6_only set, the ::1 listener takes only IPv6 connections.
  if (!ec && host.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) ec = platform::BindExclusive(*acc, ep);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::FromCode(ec);
  return acc;
}

bool transientAcceptError(const boost::system::error_code& ec) {
  namespace e = boost::system::errc;
  // Running out of descriptors or memory, an aborted handshake or an interrupted call ends only
  // one accept; acceptLoop retries after 100 ms instead of ending.
  return ec == e::too_many_files_open || ec == e::too_many_files_open_in_system || ec == e::no_buffer_space ||
         ec == e::not_enough_memory || ec == e::connection_aborted || ec == asio::error::connection_aborted ||
         ec == e::interrupted || ec == e::protocol_error;
}

}  // namespace

std::vector<int> FallbackPortsFor(int port) {
  // Fallbacks apply only to the default port; any other port either binds or fails.
  return port == kDefaultPort ? kDefaultFallbackPorts : std::vector<int>{};
}

Server::Server(std::string helperVersion, std::string helperBuild, int port, std::vector<int> fallbackPorts,
               std::function<void(int)> onBound, lifecycle::Token token, std::shared_ptr<auth::Store> authStore,
               std::shared_ptr<settings::Store> settingsStore, sync::State& syncState, logging::Logger logger,
               base::Executors ex)
    : helperVersion_(std::move(helperVersion)),
      helperBuild_(std::move(helperBuild)),
      port_(port),
      fallbackPorts_(std::move(fallbackPorts)),
      onBound_(std::move(onBound)),
      token_(std::move(token)),
      authStore_(std::move(authStore)),
      settingsStore_(std::move(settingsStore)),
      syncState_(syncState),
      log_(logger.With({{"component", "pluginbus"}})),
      ex_(std::move(ex)) {}

std::unique_ptr<Server> New(std::string helperVersion, std::string helperBuild, int port, std::vector<int> fallbackPorts,
                            std::function<void(int)> onBound, lifecycle::Token token,
                            std::shared_ptr<auth::Store> authStore, std::shared_ptr<settings::Store> settingsStore,
                            sync::State& syncState, logging::Logger logger, base::Executors ex) {
  return std::make_unique<Server>(std::move(helperVersion), std::move(helperBuild), port, std::move(fallbackPorts),
                                  std::move(onBound), std::move(token), std::move(authStore),
                                  std::move(settingsStore), syncState, std::move(logger), std::move(ex));
}

Server::~Server() {
  if (rt_) {
    // Both task groups are joined before the session maps and the runtime are released.
    rt_->conns.Join();
    rt_->jobs.Join();
  }
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    sessions_.clear();
    byTool_.clear();
  }
  rt_.reset();
}

Server::runtime::runtime(Server& s)
    : srv(s), acceptStrand(asio::make_strand(s.ex_.io)) {}

std::string Server::Addr() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return addr_;
}

std::size_t Server::SessionCount() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return sessions_.size();
}

base::Error Server::Start(base::Stop stop) {
  // Blocks the caller on the future until serving has ended, and returns serving's result.
  return asio::co_spawn(ex_.io, Serve(std::move(stop)), asio::use_future).get();
}

asio::awaitable<base::Error> Server::Serve(base::Stop stop) {
  // exchange makes a second call fail without touching the runtime of the first.
  if (started_.exchange(true)) co_return base::Error::New("plugin bus already started");
  rt_ = std::make_unique<runtime>(*this);
  // The listeners and the shutdown belong to one strand.
  co_return co_await asio::co_spawn(rt_->acceptStrand, serve(std::move(stop)), asio::use_awaitable);
}

asio::awaitable<base::Error> Server::serve(base::Stop stop) {
  using namespace asio::experimental::awaitable_operators;
  auto& rt = *rt_;
  rt.stop = stop;
  // listen
  const auto v4 = asio::ip::make_address_v4("127.0.0.1");
  std::string wanted = loopbackV4(port_);
  auto bound = bindLoopback(rt.acceptStrand, v4, port_);
  std::string addr = wanted;
  if (bound.err) {
    auto firstErr = bound.err;
    // Tries the fallbacks in order, and the first that binds wins. With port 1234 busy and
    // fallbacks {1235, 0}: 1235 is busy and only logged, and 0 binds to a port the system picks,
    // read back from the socket.
    for (int p : fallbackPorts_) {
      auto r = bindLoopback(rt.acceptStrand, v4, p);
      if (r.err) {
        log_.Warn("plugin bus: fallback port unavailable", {{"addr", loopbackV4(p)}, {"err", r.err}});
        continue;
      }
      boost::system::error_code ec;
      addr = loopbackV4(p == 0 ? (*r.value).local_endpoint(ec).port() : p);  // 0: the system's pick
      log_.Warn("plugin bus: default port unavailable, using a fallback port",
                {{"wanted", wanted}, {"addr", addr}, {"err", firstErr}});
      bound = std::move(r);
      break;
    }
    if (bound.err) {
      // The error carries the first failure, on the wanted port, and the number of fallbacks
      // tried; the fallbacks' own errors are only logged.
      if (!fallbackPorts_.empty())
        co_return base::Error::WithCause(
            "bind " + wanted + " (and " + std::to_string(fallbackPorts_.size()) + " fallback ports): " + firstErr.Text(),
            firstErr);
      co_return base::Error::Wrap("bind " + wanted, firstErr);
    }
  }
  rt.v4.emplace(std::move(*bound.value));
  // The address is rebuilt from the bound socket, so Addr() and onBound_ get the real port even
  // when port 0 was bound.
  const int port = rt.v4->local_endpoint().port();
  addr = loopbackV4(port);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    addr_ = addr;
  }
  log_.Info("plugin bus listening", {{"addr", addr}});
  // Called after addr_ is set, so Addr() already reports this port inside the callback.
  if (onBound_) onBound_(port);

  // The IPv6 listener shares the IPv4 port; failing to bind it only loses IPv6 clients.
  auto v6 = bindLoopback(rt.acceptStrand, asio::ip::make_address_v6("::1"), port);
  if (v6.err) {
    log_.Info("plugin bus: no IPv6 loopback listener", {{"err", v6.err}});
  } else {
    rt.v6.emplace(std::move(*v6.value));
    log_.Info("plugin bus listening", {{"addr", "[::1]:" + std::to_string(port)}});
    rt.jobs.Spawn(rt.acceptStrand, ignoreResult(rt.acceptLoop(*rt.v6, false)));
  }

  // Serve until the stop fires or the IPv4 listener dies.
  auto ended = co_await (rt.acceptLoop(*rt.v4, true) || base::WaitStop(stop));
  base::Error result = ended.index() == 0 ? std::get<0>(ended) : base::Error();
  // Shutdown runs after a listener failure as well as after a stop.
  co_await rt.shutdown();
  co_return result;
}

// No new connections, every plug-in told with 4003, plain HTTP connections cut, then a grace
// period for the close handshakes before whatever is left is cut.
asio::awaitable<void> Server::runtime::shutdown() {
  {
    std::lock_guard<std::mutex> l(mu);
    // Set before the listeners close, so an accept woken by the close sees it and ends without
    // reporting an error.
    stopping = true;
  }
  boost::system::error_code ec;
  if (v4) v4->close(ec);
  if (v6) v6->close(ec);
  srv.broadcastShutdown();
  std::vector<std::shared_ptr<base::ByteStream>> plainConns;
  std::vector<std::shared_ptr<session>> sessions;
  {
    std::lock_guard<std::mutex> l(mu);
    // Only weak references are held; strong copies are taken under the lock and used after it is
    // released.
    for (auto& [id, w] : plain)
      if (auto p = w.lock()) plainConns.push_back(p);
    for (auto& [id, w] : live)
      if (auto s = w.lock()) sessions.push_back(s);
  }
  for (auto& p : plainConns) {
    // The socket is closed on the connection's own executor rather than on this strand.
    asio::post(p->get_executor(), [p] {
      boost::system::error_code ignored;
      p->socket().close(ignored);
    });
  }
  for (auto& s : sessions) s->closeWith(4003, "helper shutting down");  // sessions still in their handshake
  // Dropping the strong references before waiting lets finished connections release their
  // sessions.
  plainConns.clear();
  sessions.clear();
  // Connections still open after the grace period are aborted and get two more seconds.
  if (!co_await conns.Wait(srv.timing.shutdownGrace)) {
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& [id, w] : live)
        if (auto s = w.lock()) sessions.push_back(s);
    }
    for (auto& s : sessions) s->abort();
    sessions.clear();
    co_await conns.Wait(std::chrono::seconds(2));
  }
  // Account operations end with the stop; image calls and manual connects are short.
  co_await jobs.Wait(srv.timing.shutdownGrace);
  std::unique_lock<std::shared_mutex> l(srv.mu_);
  srv.sessions_.clear();
  srv.byTool_.clear();
}

asio::awaitable<base::Error> Server::runtime::acceptLoop(tcp::acceptor& acc, bool primary) {
  for (;;) {
    // Each connection gets a fresh strand, so its work runs serially but apart from other
    // connections.
    auto strand = asio::make_strand(srv.ex_.io);
    tcp::socket sock(strand);
    auto [ec] = co_await acc.async_accept(sock, kTuple);
    {
      std::lock_guard<std::mutex> l(mu);
      // A socket accepted as shutdown begins is dropped unserved and closes when it leaves scope.
      if (stopping) co_return base::Error();
    }
    if (ec) {
      if (transientAcceptError(ec)) {
        srv.log_.Warn("plugin bus accept failed; retrying", {{"err", base::Error::FromCode(ec)}});
        asio::steady_timer t(acceptStrand, std::chrono::milliseconds(100));
        co_await t.async_wait(kTuple);
        continue;
      }
      auto err = base::Error::FromCode(ec);
      // A hard failure of the IPv4 listener ends serving with this error; the IPv6 listener only
      // logs and stops.
      if (primary) co_return base::Error::Wrap("serve", err);
      srv.log_.Warn("plugin bus IPv6 listener stopped", {{"err", err}});
      co_return base::Error();
    }
    // Both listeners run on this strand, so the count cannot move between the check and the spawn.
    if (conns.Size() >= static_cast<std::size_t>(srv.limits.maxConnections)) {
      srv.log_.Warn("plugin bus: too many connections; refusing one");
      boost::system::error_code ignored;
      // A refused connection is closed at once, without any reply.
      sock.close(ignored);
      continue;
    }
    {
      // Replies are small and latency-bound; Nagle would hold them for the plug-in's delayed ACK.
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
    }
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      // Pre-increment means the first connection id is 1, and ids are never reused during a run.
      id = ++nextConn;
    }
    // The connection joins conns, which is what the limit above counts and what shutdown waits
    // for.
    conns.Spawn(strand, serveConn(std::move(sock), id));
  }
}

namespace {
using doneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Not in the coroutine below: g++ 12 mangles owning captures of lambdas made in coroutine bodies.
void postJob(base::TaskGroup& jobs, const asio::any_io_executor& pool, std::shared_ptr<doneChannel> ch,
             std::function<void()>& fn) {
  // fn is moved out of the caller's function, which is empty afterwards; the channel send wakes
  // the coroutine waiting in offload.
  jobs.Post(pool, [ch = std::move(ch), fn = std::move(fn)] {
    fn();
    ch->try_send(boost::system::error_code{});
  });
}
}  // namespace

asio::awaitable<void> Server::runtime::offload(std::function<void()> fn) {
  // A one-slot channel on the caller's executor, so the caller resumes on its own executor once
  // the job has run.
  auto ch = std::make_shared<doneChannel>(co_await asio::this_coro::executor, 1);
  // The work runs on the images pool inside the jobs group, so shutdown also waits for it.
  postJob(jobs, srv.ex_.images, ch, fn);
  co_await ch->async_receive(kTuple);
}

void Server::runtime::connDone(std::uint64_t connID) {
  std::lock_guard<std::mutex> l(mu);
  // Each id is in at most one of the maps, so erasing from both needs no check of the connection
  // kind.
  plain.erase(connID);
  live.erase(connID);
}

}  // namespace ovelis::pluginbus
