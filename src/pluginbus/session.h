// Internal to the plug-in bus: the I/O machinery of a running server and one plug-in session.
// Only the bus's own sources include this (it pulls in Beast).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/asio.h"
#include "base/outbox.h"
#include "base/task_group.h"
#include "base/websocket_stream.h"
#include "pluginbus/plugin_protocol.h"
#include "pluginbus/server.h"
#include "sync/churn.h"

namespace ovelis::pluginbus {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// A connection's strand, as its socket carries it.
using strandExec = asio::any_io_executor;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Everything Serve creates; lives until the server is destroyed so late callers of the
// operations find a closed registry rather than a freed one.
struct Server::runtime {
  explicit runtime(Server& s);

  Server& srv;

  std::mutex mu;  // guards the members below up to stopping
  std::uint64_t nextConn = 0;
  std::map<std::uint64_t, std::weak_ptr<base::ByteStream>> plain;  // connections not (yet) upgraded
  std::map<std::uint64_t, std::weak_ptr<session>> live;            // every session, in handshake or not
  bool stopping = false;

  base::TaskGroup conns;  // connections being served
  base::TaskGroup jobs;   // work handed to the pools: image calls, blocking hooks, account operations
  std::atomic<int> pendingAccountOps{0};
  std::atomic<bool> signOutQueued{false};
  base::Stop stop;  // the bus's stop; account operations end with it
  asio::strand<asio::any_io_executor> acceptStrand;  // the listeners and the shutdown
  std::optional<tcp::acceptor> v4, v6;

  // Returns the IPv4 listener's terminal error ("serve: ..."), or nothing for the IPv6 one.
  asio::awaitable<base::Error> acceptLoop(tcp::acceptor& acc, bool primary);
  asio::awaitable<void> shutdown();
  asio::awaitable<void> serveConn(tcp::socket sock, std::uint64_t connID);
  // Upgrades an admitted "/plugin" request to a plug-in session and runs it (server_upgrade.cpp).
  asio::awaitable<void> upgrade(std::shared_ptr<base::ByteStream> conn,
                                beast::http::request<beast::http::string_body> req, std::string tool,
                                strandExec strand, std::uint64_t connID);
  void connDone(std::uint64_t connID);

  // Runs fn on the image pool and resumes the caller on its own executor once it returned.
  // (A plain function rather than a coroutine lambda: g++ 12 mis-moves the captures of those.)
  asio::awaitable<void> offload(std::function<void()> fn);

  // "/login": the sign-in page and its form (login_page.cpp). `local` is the address the
  // request came in on, as "host:port".
  asio::awaitable<beast::http::response<beast::http::string_body>> handleLogin(
      const beast::http::request<beast::http::string_body>& req, std::string local);
  // Runs an account operation on the blocking pool; false when too many are pending.
  bool runAccountOp(std::function<void()> fn);
  // Signs out on the local lane, outside that count, then sends the server's notice from the
  // blocking pool.
  void signOut(std::shared_ptr<AuthController> ctl, logging::Logger log);
};

// One plug-in connection. The reader coroutine, the heartbeat and the writer all run on the
// connection's strand; other threads only queue frames (writeMessage, closeWith) or abort.
// Writing and the heartbeat are session.cpp, reading and the handshake session_handshake.cpp,
// the plug-in's messages session_messages.cpp and account_requests.cpp.
class session : public std::enable_shared_from_this<session>, private pluginHandlers, private base::OutboxSink {
 public:
  session(Server& bus, Server::runtime& rt, std::unique_ptr<base::WebSocket> ws, std::string tool,
          strandExec strand);
  ~session();

  // The whole life of the session; returns when the connection is finished.
  static asio::awaitable<void> run(std::shared_ptr<session> self);

  // Queues one text frame; `done` (may be empty) learns the outcome, on any thread. Never blocks.
  void writeMessage(const Outgoing& m, std::function<void(base::Error)> done = {});
  // Queues a close frame behind the frames already queued; only the first close counts.
  void closeWith(std::uint16_t code, std::string reason);
  // Cuts the connection now (any thread).
  void abort();

  const std::string ID;
  const std::string Tool;
  const logging::Logger Log;

 private:
  using resultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, base::Error)>;
  static const base::Error& errConnClosed();
  static std::function<void(base::Error)> sendTo(std::shared_ptr<resultChannel> ch);
  std::function<void(base::Error)> logOnFailure(std::string msg) const;
  void armHandshakeTimer();
  void startHeartbeat();
  // Queues before its first suspension: `m` may go once it is awaited.
  asio::awaitable<base::Error> writeAwait(const Outgoing& m);
  static asio::awaitable<void> writer(std::shared_ptr<session> self);
  void abortOnStrand(const base::Error& why);

  // The connection as the outbox writes to it (on the strand).
  asio::awaitable<boost::system::error_code> Write(const std::uint8_t* data, std::size_t size, bool text) override;
  asio::awaitable<boost::system::error_code> Close(int code, const std::string& reason) override;
  void Drop() override;

  asio::awaitable<base::Error> readFrame(bool& binary);
  template <class Container>
  Container takeFrame();
  asio::awaitable<base::Result<Envelope>> readEnvelope();
  asio::awaitable<base::Error> expectHelloAck();
  asio::awaitable<base::Error> sendReady();
  asio::awaitable<void> readLoop();
  static asio::awaitable<void> heartbeat(std::shared_ptr<session> self);

  asio::awaitable<void> handleText(const std::string& text);
  asio::awaitable<void> handleBinary(std::vector<std::uint8_t> bytes);

  // pluginHandlers (session_messages.cpp; the account requests in account_requests.cpp).
  void OnPing(const std::string& id) override;
  void OnHelloAck(const HelloAck& ack) override;
  void OnClientLog(const ClientLog& log) override;
  void OnPixmapMeta(PixmapMeta meta) override;
  asio::awaitable<void> OnArtboardList(const ArtboardList& list) override;
  asio::awaitable<void> OnCurrentArtboard(const CurrentArtboard& current) override;
  void OnImageUploadResult(const ImageUploadResult& result) override;
  asio::awaitable<void> OnSetSettings(const SetSettings& change) override;
  void OnSetUSBEnabled(const SetUSBEnabled& usb) override;
  void OnAddDeviceIP(const std::string& id, const AddDeviceIP& req) override;
  void OnBeginLogin() override;
  void OnAuthLogin(const std::string& id, const AuthLogin& req) override;
  void OnLogout() override;
  void OnCheckUpdate(const std::string& id) override;
  void OnUploadLogs(const std::string& id, const UploadLogs& req) override;
  void OnMalformed(pluginMessage m, const Envelope& env, const base::Error& err) override;

  void logPluginIdentity(std::string_view message, const HelloAck& a) const;

  base::Clock::time_point now() const;
  void touch();

  Server& bus_;
  Server::runtime& rt_;
  strandExec strand_;
  std::unique_ptr<base::WebSocket> ws_;
  std::vector<std::uint8_t> buf_;  // the message being read
  static constexpr std::size_t kKeptReadBuffer = 64 * 1024;
  asio::steady_timer handshakeTimer_;
  asio::steady_timer heartbeatTimer_;
  bool handshakeTimedOut_ = false;  // strand only
  bool ended_ = false;              // strand only

  base::Outbox out_;

  std::optional<PixmapMeta> pendingPixmap_;  // reader only
  std::string pluginBuild_;                  // reader only
  std::atomic<std::int64_t> lastActivity_{0};  // ns of the heartbeat clock
  std::atomic<int> pendingDeviceIPs_{0};
  sync::ArtboardChurn activeChurn_;
};

}  // namespace ovelis::pluginbus
