/*
 * A WebSocket signaling server for tests, running on its own io_context thread. The accept loop
 * hands each socket to serveConn on its own strand, which reads the HTTP request, requires the
 * path /ws and checks the token (verified with the configured key, or only read when there is
 * none), then upgrades and starts a reader and a writer per client. Clients are numbered from 1 in
 * accept order and their records are never removed, so client id is stored at index id-1; open
 * connections also stay in conns until closeConn. Received messages are recorded and passed to
 * OnMessage, outgoing text goes through each client's Outbox, and Silence and Drop act by posting
 * to the connection's strand.
 */
#include "tools/signaling_sim.h"

#include <charconv>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/asio.h"
#include "base/http_io.h"
#include "base/outbox.h"
#include "base/websocket_stream.h"
#include "signaling/jwt.h"

namespace ovelis::tools {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bounds both the HTTP request read and the WebSocket accept; the destructor's wait is based on it
// too.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Log lines show this much of a message.
constexpr std::size_t kLogBytes = 2000;

std::optional<tcp::endpoint> parseListen(const std::string& v) {
  auto colon = v.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string addr = v.substr(0, colon), port = v.substr(colon + 1);
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  else if (addr.find(':') != std::string::npos) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  error_code aec;
  auto a = asio::ip::make_address(addr, aec);
  if (aec) return std::nullopt;
  return tcp::endpoint(a, static_cast<unsigned short>(n));
}

std::string shortened(const std::string& s) {
  if (s.size() <= kLogBytes) return s;
  return s.substr(0, kLogBytes) + "… (" + std::to_string(s.size()) + " bytes)";
}

// The subject of a token nobody can check (no key): read, not trusted.
std::string unverifiedSubject(const std::string& token) {
  // For "a.b.c", only the middle part is decoded. A token with fewer than two dots, bad base64 or
  // claims without a string "sub" gives an empty subject.
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return "";
  auto claims = signaling::DecodeBase64URL(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  if (claims.err) return "";
  auto j = nlohmann::json::parse(claims.value, nullptr, false);
  if (!j.is_object() || !j.contains("sub") || !j["sub"].is_string()) return "";
  return j["sub"].get<std::string>();
}

}  // namespace

struct SignalingSim::Impl {
  // One accepted WebSocket. Everything but `outbox` is touched on `strand` only.
  struct conn {
    conn(int i, asio::any_io_executor s, std::unique_ptr<base::WebSocket> w)
        : id(i), strand(s), ws(std::move(w)), outbox(s, outboxLimits()) {}
    static base::OutboxLimits outboxLimits() {
      base::OutboxLimits l;
      // A script may queue a burst for a client; nothing here has to be shed.
      l.maxControl = 100000;
      return l;
    }
    int id;
    asio::any_io_executor strand;
    std::unique_ptr<base::WebSocket> ws;
    base::Outbox outbox;
    asio::cancellation_signal readCancel;
    // silenced and reading are set on the strand by Silence and the reader; reading turns false
    // once the read loop has ended.
    bool silenced = false;
    bool reading = true;
    bool closed = false;
    std::shared_ptr<std::promise<void>> quiet;  // kept by Silence until the read has ended
  };

  SignalingSimOptions opts;
  std::function<void(const Client&)> onClient;
  std::function<void(const Received&)> onMessage;
  // Declared first: the connections and the acceptor go before the context they run on.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::future<void> done;
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  std::vector<Client> clients;
  std::vector<Received> messages;
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::map<int, std::shared_ptr<conn>> conns;  // every client not yet closed, silenced ones too
  // Connections still in their HTTP request, by a number of their own, so a stop can end them.
  std::map<std::uint64_t, std::shared_ptr<base::ByteStream>> handshaking;
  std::uint64_t nextHandshake = 0;
  bool stopping = false;

  explicit Impl(SignalingSimOptions o) : opts(std::move(o)) {}

  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }

  // Returns a shared reference, so the connection stays alive for the caller even if closeConn
  // removes it meanwhile.
  std::shared_ptr<conn> find(int id) const {
    std::lock_guard l(mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }

  // False for an unknown, closed or silenced client, or when the outbox does not queue the text;
  // the log shows the shortened form passed in.
  bool push(int id, std::string text, const std::string& logged) {
    auto c = find(id);
    if (!c) return false;
    {
      std::lock_guard l(mu);
      if (clients[id - 1].silenced || !clients[id - 1].open) return false;
    }
    if (c->outbox.PushControl(std::move(text)) != base::Outbox::Push::queued) return false;
    log("send " + std::to_string(id) + " " + logged);
    return true;
  }

  // Ends a client for good; on its strand.
  void closeConn(const std::shared_ptr<conn>& c, const std::string& why) {
    // The closed flag makes a second close a no-op, for example a Drop that races the reader's
    // error.
    if (c->closed) return;
    c->closed = true;
    c->outbox.End(base::Error::New(why));
    c->ws->Drop();
    Client after;
    bool quiet = false;
    {
      std::lock_guard l(mu);
      conns.erase(c->id);
      clients[c->id - 1].open = false;
      // The hook gets a copy of the record with open already false.
      after = clients[c->id - 1];
      quiet = stopping;
    }
    log("client " + std::to_string(c->id) + " closed: " + why);
    // The owner is going away: what its hooks reach may be gone already.
    if (onClient && !quiet) onClient(after);
  }

  void refuse(const std::string& path, const std::string& why) {
    {
      std::lock_guard l(mu);
      ++refused;
    }
    log("refused " + path + ": " + why);
  }

  // The raw bytes are always kept; the type and payload are filled in only for text that parses as
  // a JSON object, so a binary message has an empty type.
  void record(int id, bool text, std::string raw) {
    Received r;
    r.client = id;
    r.binary = !text;
    r.raw = std::move(raw);
    if (text) {
      auto j = nlohmann::json::parse(r.raw, nullptr, false);
      if (j.is_object()) {
        if (auto t = j.find("type"); t != j.end() && t->is_string()) r.type = t->get<std::string>();
        if (auto p = j.find("payload"); p != j.end()) {
          r.hasPayload = true;
          r.payload = *p;
        }
      }
    }
    std::string tool;
    // A register_plugin with a missing or non-string tool sets the client's tool to an empty
    // string, replacing any earlier one.
    if (r.type == "register_plugin" && r.payload.is_object()) {
      if (auto t = r.payload.find("tool"); t != r.payload.end() && t->is_string()) tool = t->get<std::string>();
    }
    bool quiet = false;
    {
      std::lock_guard l(mu);
      if (r.type == "register_plugin") clients[id - 1].tool = tool;
      messages.push_back(r);
      quiet = stopping;
    }
    log("recv " + std::to_string(id) + (text ? " " : " binary ") + shortened(r.raw));
    // Hooks run on the client's strand and outside the lock, and none run once stopping has begun.
    if (onMessage && !quiet) onMessage(r);
  }

  static asio::awaitable<void> acceptLoop(Impl* self);
  static asio::awaitable<void> serveConn(Impl* self, tcp::socket sock);
  static asio::awaitable<void> reader(Impl* self, std::shared_ptr<conn> c);
  static asio::awaitable<void> writer(std::shared_ptr<conn> c);
};

asio::awaitable<void> SignalingSim::Impl::acceptLoop(Impl* self) {
  for (;;) {
    // Each socket gets its own strand, which serveConn, the reader and the writer then share.
    tcp::socket sock(asio::make_strand(self->io));
    error_code ec;
    co_await self->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor ends the loop through operation_aborted.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      self->log("accept: " + ec.message());
      // Out of descriptors, say: a moment's pause rather than a busy loop.
      asio::steady_timer pause(self->io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A failure to turn off Nagle's algorithm is ignored.
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveConn(self, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> SignalingSim::Impl::serveConn(Impl* self, tcp::socket sock) {
  auto strand = sock.get_executor();
  auto stream = std::make_shared<base::ByteStream>(std::move(sock));
  std::uint64_t hs = 0;
  {
    std::lock_guard l(self->mu);
    if (self->stopping) co_return;
    hs = ++self->nextHandshake;
    self->handshaking[hs] = stream;
  }
  // Removing the entry runs on the same strand as the destructor's posted close, so a close posted
  // after this point leaves the socket alone.
  auto handedOver = [&] {
    std::lock_guard l(self->mu);
    return self->handshaking.erase(hs) == 1;
  };
  boost::beast::flat_buffer buf;
  base::HTTPRequestParser parser;
  // Requests are limited to a 16 KiB header and a 64 KiB body.
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  stream->expires_after(kHandshakeTimeout);
  error_code ec = co_await base::ReadHTTPRequest(*stream, buf, parser);
  if (!handedOver()) co_return;  // the simulator is stopping and closed it
  // A connection that ends without a request was no upgrade, so none was refused.
  if (ec) {
    self->log("connection without a request: " + ec.message());
    co_return;
  }
  auto req = parser.release();
  std::string target(req.target());
  // The path without the query string is what the log and refusals show.
  std::string path = target.substr(0, target.find('?'));

  std::optional<http::status> refusal;
  std::string why, subject;
  auto parsed = boost::urls::parse_origin_form(target);
  // Any path other than /ws gets a 404 with the body "not found".
  if (!parsed || parsed->path() != "/ws") {
    refusal = http::status::not_found;
    why = "not found";
  } else {
    std::string token;
    auto params = parsed->params();
    if (auto it = params.find("token"); it != params.end()) token = std::string((*it).value);
    // Without a key, no token is ever refused; the subject is read from the unverified claims and
    // may be empty.
    if (self->opts.key.empty()) {
      subject = unverifiedSubject(token);
    } else if (token.empty()) {
      refusal = http::status::unauthorized;
      why = "missing token";
    } else if (auto claims = signaling::VerifySignalingJWT(self->opts.key, token); claims.err) {
      refusal = http::status::unauthorized;
      why = claims.err.Text();
    } else {
      subject = claims.value.sub;
    }
  }
  if (refusal) {
    base::HTTPResponse r{*refusal, req.version()};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = why + "\n";
    r.keep_alive(false);
    r.prepare_payload();
    error_code wec = co_await base::WriteHTTPResponse(*stream, r);
    // Write and shutdown errors are ignored; the refusal is counted either way.
    stream->socket().shutdown(asio::socket_base::shutdown_send, wec);
    self->refuse(path, std::to_string(static_cast<int>(*refusal)) + " " + why);
    co_return;
  }

  base::WSAcceptOptions opts;
  opts.handshakeTimeout = kHandshakeTimeout;
  auto up = co_await base::AcceptWebSocket(std::move(*stream), req, opts);
  if (up.ec) {
    self->refuse(path, "upgrade failed: " + up.ec.message());
    co_return;
  }
  // Messages of any size: an oversized one from the service should be seen, not refused.
  up.ws->SetReadLimit(0);
  std::shared_ptr<conn> c;
  Client added;
  {
    std::lock_guard l(self->mu);
    if (self->stopping) {
      up.ws->Drop();
      co_return;
    }
    // Taking clients.size()+1 under the lock numbers clients 1, 2, 3 and so on in the order their
    // upgrade completes.
    int id = static_cast<int>(self->clients.size()) + 1;
    c = std::make_shared<conn>(id, strand, std::move(up.ws));
    self->clients.push_back(Client{id, subject, target, "", true, false});
    self->conns[id] = c;
    ++self->accepted;
    added = self->clients.back();
  }
  self->log("client " + std::to_string(c->id) + " connected subject=" + subject + " path=" + path);
  // The hook runs outside the lock, before the reader and writer start.
  if (self->onClient) self->onClient(added);
  asio::co_spawn(strand, writer(c), asio::detached);
  // Binding the read to readCancel lets Silence end just this client's read.
  asio::co_spawn(strand, reader(self, c), asio::bind_cancellation_slot(c->readCancel.slot(), asio::detached));
}

asio::awaitable<void> SignalingSim::Impl::reader(Impl* self, std::shared_ptr<conn> c) {
  // With cancellation not thrown, a cancelled read returns an error code, so the loop can see
  // silenced and fulfill the promise.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> buf;
  for (;;) {
    bool text = false;
    auto ec = co_await c->ws->Read(buf, text);
    // reading turns false on silence or error, which Silence's posted step checks to avoid waiting
    // for a read that has already ended.
    if (c->silenced || ec) c->reading = false;
    if (c->silenced) {
      if (c->quiet) c->quiet->set_value();
      co_return;
    }
    if (ec) {
      // A close by the peer logs the close code it sent; other errors log their message.
      std::string why = base::IsPeerClose(ec) ? "closed by the client (" + std::to_string(c->ws->PeerClose().code) + ")"
                                              : ec.message();
      self->closeConn(c, why);
      co_return;
    }
    self->record(c->id, text, std::string(buf.begin(), buf.end()));
  }
}

// Sends queued text until the outbox is ended by closeConn or Silence.
asio::awaitable<void> SignalingSim::Impl::writer(std::shared_ptr<conn> c) { co_await c->outbox.Run(*c->ws); }

SignalingSim::SignalingSim(SignalingSimOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

// Without a Start there is no thread and nothing to stop.
SignalingSim::~SignalingSim() {
  auto* im = impl_.get();
  if (!im->thread.joinable()) return;
  std::vector<std::shared_ptr<Impl::conn>> open;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<base::ByteStream>>> pending;
  {
    std::lock_guard l(im->mu);
    im->stopping = true;
    // The open connections and pending handshakes are copied under the lock; their closes are then
    // posted to their own strands.
    for (auto& [id, c] : im->conns) open.push_back(c);
    for (auto& p : im->handshaking) pending.push_back(p);
  }
  asio::post(im->io, [im] {
    error_code ec;
    im->acceptor.close(ec);
  });
  for (auto& c : open) asio::post(c->strand, [im, c] { im->closeConn(c, "simulator stopped"); });
  for (auto& [hs, s] : pending) {
    asio::post(s->get_executor(), [im, hs = hs, s = s] {
      std::lock_guard l(im->mu);
      // Still reading its request (not yet moved into a WebSocket).
      if (im->handshaking.count(hs)) {
        error_code ec;
        s->socket().close(ec);
      }
    });
  }
  // An upgrade under way ends within its handshake limit at worst.
  if (im->done.wait_for(kHandshakeTimeout + std::chrono::seconds(5)) != std::future_status::ready) im->io.stop();
  im->thread.join();
}

base::Error SignalingSim::Start() {
  auto* im = impl_.get();
  if (im->thread.joinable()) return base::Error::New("already started");
  auto ep = parseListen(im->opts.listen);
  if (!ep) return base::Error::New("bad listen address \"" + im->opts.listen + "\" (want ADDR:PORT)");
  error_code ec;
  im->acceptor.open(ep->protocol(), ec);
  // The listen steps run only while no error has occurred, and on any failure the acceptor is
  // closed again.
  if (!ec) im->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im->acceptor.bind(*ep, ec);
  if (!ec) im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code cec;
    im->acceptor.close(cec);
    return base::Error::Wrap("listen on " + im->opts.listen, base::Error::FromCode(ec));
  }
  // The actual port, so a listen address ending in ":0" reports the port the system chose.
  im->port = im->acceptor.local_endpoint().port();
  // The hooks are copied at Start, so assigning OnClient or OnMessage later has no effect.
  im->onClient = OnClient;
  im->onMessage = OnMessage;
  asio::co_spawn(im->io, Impl::acceptLoop(im), asio::detached);
  std::promise<void> finished;
  im->done = finished.get_future();
  // The thread runs until the context has no work left; the accept loop keeps it busy until the
  // acceptor is closed.
  im->thread = std::thread([im, finished = std::move(finished)]() mutable {
    im->io.run();
    finished.set_value();
  });
  return {};
}

base::Error SignalingSim::CheckListen(const std::string& listen) {
  if (!parseListen(listen)) return base::Error::New("bad listen address \"" + listen + "\" (want ADDR:PORT)");
  return {};
}

int SignalingSim::Port() const { return impl_->port; }

std::vector<SignalingSim::Client> SignalingSim::Clients() const {
  std::lock_guard l(impl_->mu);
  return impl_->clients;
}

std::vector<SignalingSim::Received> SignalingSim::Messages() const {
  std::lock_guard l(impl_->mu);
  return impl_->messages;
}

std::size_t SignalingSim::Accepted() const {
  std::lock_guard l(impl_->mu);
  return impl_->accepted;
}

std::size_t SignalingSim::Refused() const {
  std::lock_guard l(impl_->mu);
  return impl_->refused;
}

bool SignalingSim::Send(int client, const std::string& text) { return impl_->push(client, text, shortened(text)); }

bool SignalingSim::SendMessage(int client, const std::string& type, const nlohmann::json& payload) {
  nlohmann::ordered_json msg;
  msg["type"] = type;
  // A null payload leaves out the "payload" key.
  if (!payload.is_null()) msg["payload"] = payload;
  return Send(client, msg.dump());
}

int SignalingSim::ClientForTool(const std::string& tool) const {
  if (tool.empty()) return 0;
  std::lock_guard l(impl_->mu);
  // Searching from the newest client returns the latest open, unsilenced one that registered for
  // the tool, or 0 when there is none.
  for (auto it = impl_->clients.rbegin(); it != impl_->clients.rend(); ++it) {
    if (it->open && !it->silenced && it->tool == tool) return it->id;
  }
  return 0;
}

bool SignalingSim::SendOversized(int client, std::size_t bytes) {
  // A JSON string, so that only its size is wrong.
  std::string text(bytes, 'x');
  // 5 bytes give "xxx" in quotes, which is a valid JSON string. 0 or 1 byte gives an empty string
  // or a single "x".
  if (bytes >= 2) text.front() = text.back() = '"';
  return impl_->push(client, std::move(text), "<" + std::to_string(bytes) + " bytes of text>");
}

// Silenced is marked under the lock first, so push refuses new text at once. The outbox is ended,
// and a step posted to the strand cancels the read; when the client is closed or its read has
// already ended, the promise is fulfilled there instead.
bool SignalingSim::Silence(int client) {
  auto c = impl_->find(client);
  if (!c) return false;
  {
    std::lock_guard l(impl_->mu);
    // A client that is already silenced returns true at once without waiting again.
    if (impl_->clients[client - 1].silenced) return true;
    impl_->clients[client - 1].silenced = true;
  }
  c->outbox.End(base::Error::New("silenced"));
  auto* im = impl_.get();
  auto quiet = std::make_shared<std::promise<void>>();
  auto ended = quiet->get_future();
  asio::post(c->strand, [im, c, quiet] {
    if (c->closed || !c->reading) {
      quiet->set_value();
      return;
    }
    // Beast answers pings only inside a read: ending the read is what stops the pongs. The
    // WebSocket is unusable afterwards, but its socket stays open.
    c->silenced = true;
    c->quiet = quiet;
    c->readCancel.emit(asio::cancellation_type::terminal);
    im->log("client " + std::to_string(c->id) + " silenced");
  });
  // Once this returns no ping is answered any more, so a test can count on the next one.
  ended.wait_for(std::chrono::seconds(10));
  return true;
}

// The close happens later on the client's strand, so true only means the client was still known.
bool SignalingSim::Drop(int client) {
  auto c = impl_->find(client);
  if (!c) return false;
  auto* im = impl_.get();
  asio::post(c->strand, [im, c] { im->closeConn(c, "dropped"); });
  return true;
}

}  // namespace ovelis::tools
