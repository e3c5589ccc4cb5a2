/*
 * Sets up one direct link to a phone for each request. Accept checks the certificate, the phone's
 * candidates and the link count, then opens a UDP socket and learns its public address by STUN on
 * the blocking pool. It gives the socket to a listening QUIC link and returns the address and the
 * fingerprint. Two background tasks then share the link: punch sends datagrams toward the phone,
 * and serveOne waits for the handshake, hands the streams to Serve and waits for the close. A slot
 * in links_ is taken in Accept and given back by serveOne, or by Accept's guard on an early
 * return; open_ holds weak references so the destructor can close the links still alive.
 */
#include "p2p/server.h"

#include <algorithm>

namespace ovelis::p2p {

using udp = asio::ip::udp;

const base::Error ErrNoCandidate = base::Error::New("no usable phone candidate");
const base::Error ErrNoMapping = base::Error::New("stun: no mapping");
const base::Error ErrTooManyLinks = base::Error::New("p2p: too many links");

namespace {

// Comma-separated for the log line: {"a","b"} gives "a,b", and an empty list gives "".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// `sock` outlives the exchange: the caller waits for it.
asio::awaitable<netutil::Mapped> mapOnPool(base::Stop stop, netutil::UDPSocket* sock, std::string host,
                                           std::uint16_t port, netutil::ProbeConfig cfg) {
  // MappedAddress blocks, so this coroutine is spawned on the blocking pool; `stop` carries the
  // stunLimit timeout.
  co_return netutil::MappedAddress(stop, *sock, host, port, cfg);
}

// Closes the link when it is destroyed unless released: every early return of Accept leaves nothing open.
struct linkGuard {
  std::shared_ptr<Link> link;
  ~linkGuard() {
    if (link) link->Close();
  }
};

class streamListener final : public base::StreamListener {
 public:
  explicit streamListener(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  asio::awaitable<base::Result<base::AcceptedStream>> Accept() override { return link_->AcceptStream(); }
  // Serving ends with the link: the phone sees the connection close.
  void Close() override { link_->Close(); }
  std::string Addr() const override {
    auto ep = link_->LocalEndpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace

std::vector<udp::endpoint> PunchTargets(const std::vector<std::string>& candidates, std::size_t max) {
  std::vector<udp::endpoint> out;
  for (const auto& c : candidates) {
    // Only accepted entries count toward `max`, so unparsable or filtered ones do not use up the
    // limit; a `max` of 0 yields an empty list.
    if (out.size() >= max) break;
    udp::endpoint ep;
    if (!netutil::parseHostPort4(c, ep)) continue;
    std::uint32_t ip = ep.address().to_v4().to_uint();
    // Nothing that reaches more than one host, and no "any" address.
    if (ip == 0 || ip == 0xffffffffu || (ip >> 28) == 0xe) continue;
    out.push_back(ep);
  }
  return out;
}

Server::Server(base::Executors ex, logging::Logger log, ServerOptions opts)
    : ex_(std::move(ex)), log_(std::move(log)), opts_(std::move(opts)) {}

// The list is swapped out under the lock so each Close runs without holding mu_. closing_ makes
// track close any link that an in-flight Accept registers later. Join comes last, after the closes
// have let serveOne's wait on Closed return.
Server::~Server() {
  std::vector<std::weak_ptr<Link>> open;
  {
    std::lock_guard l(mu_);
    closing_ = true;
    open.swap(open_);
  }
  for (auto& w : open) {
    if (auto link = w.lock()) link->Close();
  }
  tasks_.Join();
}

base::Result<std::shared_ptr<const Certificate>> Server::certificate() {
  // cert_ and certErr_ are written only inside call_once, so later calls read them without the
  // mutex and get the same result, failure included.
  std::call_once(certOnce_, [this] {
    auto made = SelfSigned();
    cert_ = made.value;
    certErr_ = made.err;
  });
  if (certErr_) return certErr_;
  return cert_;
}

void Server::track(const std::shared_ptr<Link>& link) {
  std::lock_guard l(mu_);
  // Expired entries are pruned here, so open_ does not grow with every finished link.
  std::erase_if(open_, [](const std::weak_ptr<Link>& w) { return w.expired(); });
  open_.push_back(link);
  if (closing_) link->Close();
}

asio::awaitable<base::Result<Answer>> Server::Accept(base::Stop stop, Request req) {
  auto cert = certificate();
  if (!cert.Ok()) co_return cert.err;
  auto targets = PunchTargets(req.Candidates, opts_.maxCandidates);
  if (targets.empty()) co_return ErrNoCandidate;

  // The slot is reserved before it is checked, so concurrent Accepts cannot both pass. With
  // maxLinks 4 and four held, fetch_add returns 4, and the increment is undone.
  if (links_.fetch_add(1) >= opts_.maxLinks) {
    links_.fetch_sub(1);
    co_return ErrTooManyLinks;
  }
  struct countGuard {
    std::atomic<int>& n;
    bool keep = false;
    ~countGuard() {
      if (!keep) n.fetch_sub(1);
    }
  } counted{links_};

  auto sock = ListenUDP ? ListenUDP() : netutil::ListenUDPPhysical();
  if (!sock.Ok()) co_return sock.err;

  auto stunStop = stop.WithTimeout(opts_.stunLimit);
  // Temporaries stay out of the suspending expressions (g++ 12 frees them too early).
  auto mapping = asio::co_spawn(ex_.blocking,
                                mapOnPool(stunStop, &sock.value, STUNHost, static_cast<std::uint16_t>(STUNPort),
                                          opts_.stun),
                                asio::use_awaitable);
  auto mapped = co_await std::move(mapping);
  if (!mapped) co_return ErrNoMapping;

  boost::system::error_code ec;
  udp::socket usock(ex_.io);
  usock.assign(udp::v4(), static_cast<udp::socket::native_handle_type>(sock.value.Native()), ec);
  // On failure the socket is still sock's, which closes it.
  if (ec) co_return base::Error::Wrap("p2p: socket", base::Error::FromCode(ec));
  // From here only usock owns the descriptor; sock no longer closes it.
  sock.value.Release();
  auto local = usock.local_endpoint(ec);
  linkGuard guard{Link::Listen(ex_.io, std::move(usock), ServerTLS{cert.value, req.Nonce}, opts_.quic, log_)};

  auto log = log_.With({{"p2p", req.AppPeerID}, {"device", req.DeviceName}});
  log.Info("p2p: listening", {{"local", local.address().to_string() + ":" + std::to_string(local.port())},
                              {"public", mapped->String()},
                              {"phone", joined(req.Candidates)}});
  // Releasing the guard keeps the link open: from here track and serveOne are responsible for
  // closing it.
  auto link = std::exchange(guard.link, nullptr);
  track(link);
  counted.keep = true;
  tasks_.Spawn(ex_.io, punch(link, std::move(targets), stop, log));
  tasks_.Spawn(ex_.io, serveOne(link, stop, log));
  co_return Answer{{mapped->String()}, cert.value->Fingerprint()};
}

asio::awaitable<void> Server::punch(std::shared_ptr<Link> link, std::vector<udp::endpoint> to, base::Stop stop,
                                    logging::Logger log) {
  auto now = opts_.now ? opts_.now : [] { return base::Clock::now(); };
  auto start = now();
  int rounds = 0;
  // Each round sends one datagram to every target, then sleeps punchEvery. It ends after punchFor,
  // on a send error, or when the stop fires. With 8000 ms and 150 ms, that is about 54 rounds.
  for (; now() - start < opts_.punchFor; ++rounds) {
    for (const auto& ep : to) {
      std::string punch = "ov-punch";
      auto err = co_await link->SendDatagram(ep, std::move(punch));
      if (err) {
        log.Debug("p2p: punching stopped", {{"err", err.Text()}});
        co_return;
      }
    }
    bool fired = false;
    if (opts_.sleep) {
      fired = co_await opts_.sleep(stop, opts_.punchEvery);
    } else {
      fired = co_await base::SleepFor(stop, opts_.punchEvery);
    }
    if (fired) co_return;
  }
  log.Debug("p2p: punching done", {{"rounds", rounds}});
}

asio::awaitable<void> Server::serveOne(std::shared_ptr<Link> link, base::Stop stop, logging::Logger log) {
  // Gives back the slot that Accept kept with counted.keep.
  struct release {
    std::atomic<int>& n;
    ~release() { n.fetch_sub(1); }
  } counted{links_};
  // A fired stop closes the link, which ends the waits on Established and Closed below.
  auto reg = stop.OnFire([link] { link->Close(); });
  auto err = co_await link->Established(opts_.acceptWait);
  if (err) {
    log.Info("p2p: phone never connected", {{"err", err.Text()}});
    link->Close();
    co_return;
  }
  auto remote = link->RemoteEndpoint();
  log.Info("p2p: connected", {{"remote", remote.address().to_string() + ":" + std::to_string(remote.port())}});
  auto listener = std::make_shared<streamListener>(link);
  if (Serve) tasks_.Spawn(ex_.io, Serve(listener));
  auto cause = co_await link->Closed();
  // Ends Serve's listener; Link::Close is idempotent, so closing an already closed link is
  // harmless.
  listener->Close();
  log.Info("p2p: connection closed", {{"err", cause.Text()}});
}

}  // namespace ovelis::p2p
