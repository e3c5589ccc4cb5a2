// A STUN server on loopback for tests and benchmarks, the pieces of the messages it sends, and a
// loopback UDP socket for the links they test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "netutil/natprobe.h"
#include "platform/net.h"

namespace ovelis::testutil {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

struct Attr {
  std::uint16_t type;
  Bytes value;
};

// XOR-MAPPED-ADDRESS (or MAPPED-ADDRESS with xored = false) for a.b.c.d:port.
inline Attr addrAttr(const std::string& ip, std::uint16_t port, bool xored = true, std::uint8_t family = 1) {
  std::uint32_t v = boost::asio::ip::make_address_v4(ip).to_uint();
  if (xored) {
    v ^= 0x2112A442;
    port ^= 0x2112;
  }
  Bytes b = {0, family};
  put16(b, port);
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
  return {static_cast<std::uint16_t>(xored ? 0x0020 : 0x0001), b};
}

inline Bytes stunMessage(std::uint16_t type, const Bytes& txid, const std::vector<Attr>& attrs,
                  std::uint32_t cookie = 0x2112A442) {
  Bytes body;
  for (const auto& a : attrs) {
    put16(body, a.type);
    put16(body, static_cast<std::uint16_t>(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  Bytes m;
  put16(m, type);
  put16(m, static_cast<std::uint16_t>(body.size()));
  put16(m, static_cast<std::uint16_t>(cookie >> 16));
  put16(m, static_cast<std::uint16_t>(cookie));
  m.insert(m.end(), txid.begin(), txid.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A STUN server on loopback with one socket per port; `answer` decides, per request, what each
// socket sends back (to the request's sender).
class FakeStun {
 public:
  struct Reply {
    int fromSocket;  // index of the socket that sends it
    Bytes data;
  };
  // server index, transaction id, sender's address -> replies
  using Answer = std::function<std::vector<Reply>(int, const Bytes&, const netutil::MappedAddr&)>;

  FakeStun(int sockets, Answer answer) : answer_(std::move(answer)) {
    const boost::asio::ip::udp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    for (int i = 0; i < sockets; ++i) {
      std::error_code ec;
      auto sock = platform::UDPSocket::OpenV4(ec);
      boost::asio::ip::udp::endpoint bound;
      // A socket that cannot bind reports port 0, which no test can mistake for a server.
      bool ok = !ec && !sock.Bind(loopback) && !sock.LocalEndpoint(bound);
      ports_.push_back(ok ? bound.port() : 0);
      socks_.push_back(std::move(sock));
    }
    // One thread per socket: a wait has one socket on every system.
    for (std::size_t i = 0; i < socks_.size(); ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  ~FakeStun() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }
  const std::vector<std::uint16_t>& Ports() const { return ports_; }
  int Requests() const { return requests_; }

 private:
  void serve(std::size_t i) {
    while (!done_) {
      std::error_code ec;
      if (socks_[i].WaitReadable(std::chrono::milliseconds(20), ec) != platform::UDPSocket::Wait::kReady) continue;
      std::uint8_t buf[1500];
      boost::asio::ip::udp::endpoint from;
      std::size_t n = socks_[i].ReceiveFrom(buf, sizeof buf, from, ec);
      if (ec || n < 20 || !from.address().is_v4()) continue;
      ++requests_;
      Bytes txid(buf + 8, buf + 20);
      netutil::MappedAddr sender;
      sender.IP = from.address().to_v4().to_bytes();
      sender.Port = from.port();
      // Tests' answers keep state of their own; they are asked one request at a time.
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& r : answer_(static_cast<int>(i), txid, sender)) socks_[r.fromSocket].SendTo(r.data.data(), r.data.size(), from);
    }
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<platform::UDPSocket> socks_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
};

// A UDP socket bound to an ephemeral port on 127.0.0.1, for links that must stay on this machine.
inline base::Result<netutil::UDPSocket> LoopbackUDP() {
  std::error_code ec;
  auto sock = platform::UDPSocket::OpenV4(ec);
  if (ec) return base::Error::FromCode(ec);
  if (auto err = sock.Bind({boost::asio::ip::address_v4::loopback(), 0})) return base::Error::FromCode(err);
  return sock;
}

// Answers every binding request with the sender's own address, as a server outside any NAT sees it.
inline FakeStun::Answer EchoMapped() {
  return [](int from, const Bytes& tx, const netutil::MappedAddr& sender) {
    const std::string ip = boost::asio::ip::address_v4(sender.IP).to_string();
    return std::vector<FakeStun::Reply>{{from, stunMessage(0x0101, tx, {addrAttr(ip, sender.Port)})}};
  };
}

}  // namespace ovelis::testutil
