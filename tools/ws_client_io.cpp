// The client's reads, writes and close, on its I/O thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tools/ws_client_impl.h"

namespace ovelis::tools {

// Stores the upgraded connection, applies KeepAlive while nothing else can touch it yet, marks the
// client open, then spawns the reader and starts the I/O thread; io.run keeps going as long as the
// reader or a writer has work.
void WSClient::Impl::begin(std::unique_ptr<base::WebSocket> conn, std::string chosen) {
  ws = std::move(conn);
  // Before the I/O thread runs, so on the connection's executor in effect.
  if (owner && owner->KeepAlive.count() > 0) ws->SetKeepAlive(owner->KeepAlive);
  {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    subprotocol = std::move(chosen);
  }
  asio::co_spawn(io, reader(shared_from_this()), asio::detached);
  thread = std::thread([this] { io.run(); });
}

void WSClient::Impl::finish(const CloseInfo& info) {
  {
    std::lock_guard<std::mutex> l(mu);
    // The reader and the writer can both fail on the same connection; this flag lets only the
    // first call clear the queue and report OnClose.
    if (ended) return;
    ended = true;
    open = false;
    queue.clear();
  }
  cv.notify_all();
  // Called outside the lock, so OnClose may call back into the client.
  if (owner && owner->OnClose) owner->OnClose(info);
}

asio::awaitable<void> WSClient::Impl::reader(std::shared_ptr<Impl> self) {
  std::vector<std::uint8_t> buf;
  for (;;) {
    bool text = false;
    auto ec = co_await self->ws->Read(buf, text);
    if (ec) {
      CloseInfo info;
      if (base::IsPeerClose(ec)) {
        auto f = self->ws->PeerClose();
        info.code = f.code;
        info.reason = std::move(f.reason);
      } else {
        info.err = base::Error::New(ec.message());
      }
      self->finish(info);
      co_return;
    }
    // Read reports text frames, so binary is its negation.
    Message m{!text, std::string(buf.begin(), buf.end())};
    if (self->owner && self->owner->OnMessage) self->owner->OnMessage(m);
  }
}

asio::awaitable<void> WSClient::Impl::writer(std::shared_ptr<Impl> self) {
  for (;;) {
    Message m;
    {
      std::lock_guard<std::mutex> l(self->mu);
      // An empty queue or a closed connection ends this writer; clearing writing and waking cv
      // lets waiters see it stopped.
      if (self->queue.empty() || !self->open) {
        self->writing = false;
        self->cv.notify_all();
        co_return;
      }
      // Out of the queue before the write: a close that clears the queue must not free it.
      m = std::move(self->queue.front());
      self->queue.pop_front();
    }
    auto ec = co_await self->ws->Write(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size(), !m.binary);
    {
      std::lock_guard<std::mutex> l(self->mu);
      // Recorded even when the write failed.
      self->lastWrite = std::chrono::steady_clock::now();
    }
    if (ec) {
      // Runs finish first, so waiters woken below already see the connection ended.
      self->finish(CloseInfo{0, "", base::Error::New(ec.message())});
      std::lock_guard<std::mutex> l(self->mu);
      self->writing = false;
      self->cv.notify_all();
      co_return;
    }
  }
}

asio::awaitable<void> WSClient::Impl::closer(std::shared_ptr<Impl> self, int code, std::string reason) {
  co_await self->ws->Close(code, reason);
}

void WSClient::Impl::drain() {
  if (!ws) return;
  // Drop, then run the context for up to five seconds so pending operations complete and release
  // their shared_ptr copies.
  ws->Drop();
  io.restart();
  io.run_for(std::chrono::seconds(5));
}

}  // namespace ovelis::tools
