// The client's reads, writes and close, on its I/O thread.
#include "tools/ws_client_impl.h"

namespace ovelis::tools {

void WSClient::Impl::begin(std::string chosen) {
  {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    subprotocol = std::move(chosen);
  }
  readLoop();
  thread = std::thread([this] { io.run(); });
}

void WSClient::Impl::finish(const CloseInfo& info) {
  {
    std::lock_guard<std::mutex> l(mu);
    if (ended) return;
    ended = true;
    open = false;
    queue.clear();
  }
  cv.notify_all();
  if (owner && owner->OnClose) owner->OnClose(info);
}

void WSClient::Impl::readLoop() {
  auto self = shared_from_this();
  ws.async_read(rbuf, [self](beast::error_code ec, std::size_t) {
    if (ec) {
      CloseInfo info;
      if (ec == websocket::error::closed) {
        info.code = self->ws.reason().code;
        info.reason = std::string(self->ws.reason().reason.c_str());
      } else {
        info.err = base::Error::New(ec.message());
      }
      self->finish(info);
      return;
    }
    Message m;
    m.binary = self->ws.got_binary();
    m.data = beast::buffers_to_string(self->rbuf.data());
    self->rbuf.consume(self->rbuf.size());
    if (self->owner && self->owner->OnMessage) self->owner->OnMessage(m);
    self->readLoop();
  });
}

void WSClient::Impl::writeNext() {
  Message* m;
  {
    std::lock_guard<std::mutex> l(mu);
    if (queue.empty() || !open) {
      writing = false;
      cv.notify_all();
      return;
    }
    writing = true;
    m = &queue.front();
  }
  ws.binary(m->binary);
  auto self = shared_from_this();
  ws.async_write(asio::buffer(m->data), [self](beast::error_code ec, std::size_t) {
    {
      std::lock_guard<std::mutex> l(self->mu);
      if (!self->queue.empty()) self->queue.pop_front();
      self->lastWrite = std::chrono::steady_clock::now();
    }
    if (ec) {
      self->finish(CloseInfo{0, "", base::Error::New(ec.message())});
      return;
    }
    self->writeNext();
  });
}

void WSClient::Impl::closeAsync(int code, const std::string& reason) {
  auto self = shared_from_this();
  ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [self](beast::error_code) {});
}

}  // namespace ovelis::tools
