// A STUN server on loopback for tests and benchmarks, the pieces of the messages it sends, and a
// loopback UDP socket for the links they test.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netutil/natprobe.h"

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
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  std::uint32_t v = ntohl(a.s_addr);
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
    for (int i = 0; i < sockets; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A socket that cannot bind reports port 0, which no test can mistake for a server.
      bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      socklen_t len = sizeof sa;
      if (bound) ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      fds_.push_back(fd);
      ports_.push_back(bound ? ntohs(sa.sin_port) : 0);
    }
    th_ = std::thread([this] { serve(); });
  }
  ~FakeStun() {
    done_ = true;
    th_.join();
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<std::uint16_t>& Ports() const { return ports_; }
  int Requests() const { return requests_; }

 private:
  void serve() {
    std::vector<pollfd> pfds;
    for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
    while (!done_) {
      if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < pfds.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 20) continue;
        ++requests_;
        Bytes txid(buf + 8, buf + 20);
        netutil::MappedAddr sender;
        std::memcpy(sender.IP.data(), &from.sin_addr.s_addr, 4);
        sender.Port = ntohs(from.sin_port);
        for (const auto& r : answer_(static_cast<int>(i), txid, sender)) {
          ::sendto(fds_[r.fromSocket], r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  }

  Answer answer_;
  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
  std::thread th_;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
};

// A UDP socket bound to an ephemeral port on 127.0.0.1, for links that must stay on this machine.
inline base::Result<netutil::UDPSocket> LoopbackUDP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno);
  netutil::UDPSocket sock(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return base::Error::FromErrno(errno);
  return sock;
}

// Answers every binding request with the sender's own address, as a server outside any NAT sees it.
inline FakeStun::Answer EchoMapped() {
  return [](int from, const Bytes& tx, const netutil::MappedAddr& sender) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, sender.IP.data(), ip, sizeof ip);
    return std::vector<FakeStun::Reply>{{from, stunMessage(0x0101, tx, {addrAttr(ip, sender.Port)})}};
  };
}

}  // namespace ovelis::testutil
