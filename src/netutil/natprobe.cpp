/*
 * Resolves host names to IPv4 addresses through sockets bound to the selected LAN address, and
 * uses STUN binding requests to learn the address and port that this machine's UDP traffic appears
 * from. LookupIPv4Physical tries the configured or system DNS servers, then an optional public
 * server, then the C library resolver, each with a fresh per-resolver deadline. Answers in the
 * benchmarking network are dropped. ProbeNAT sends one binding request per port from a single
 * socket and gives the mapped addresses and the socket's local address to ClassifyNAT. Waits are
 * polled in short slices, so a fired Stop ends them between slices.
 */
#include "netutil/natprobe.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/random.h"

namespace ovelis::netutil {

namespace {

using Clock = std::chrono::steady_clock;

// The STUN magic cookie: it sits at byte 4 of each binding message and also masks the mapped
// address.
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrXorMapped = 0x0020;
constexpr std::size_t kRecvBuffer = 1500;
// A reply names at most this many records we look at; the rest of a hostile answer is ignored.
constexpr int kMaxDNSRecords = 64;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// RandomBytes reports failure as a true value, so this returns true on success.
bool fillRandom(std::uint8_t* p, std::size_t n) { return !platform::RandomBytes(p, n); }

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The result is capped at a minute so the int conversion cannot overflow; 0 means the deadline
  // has passed.
  return static_cast<int>(std::min<long long>(left, 60'000));
}

using udpEndpoint = boost::asio::ip::udp::endpoint;

bool parseIPv4(const std::string& text, boost::asio::ip::address_v4& out) {
  boost::system::error_code ec;
  out = boost::asio::ip::make_address_v4(text, ec);
  return !ec;
}

// A UDP socket bound to the selected LAN address (port 0) when there is one, else unbound.
UDPSocket physicalUDP(std::error_code& ec) {
  UDPSocket s = UDPSocket::OpenV4(ec);
  if (ec) return s;
  // The interface selection is run again for each socket, so the choice follows adapters as they
  // appear and disappear.
  std::string sel = SelectIPv4s().Selected();
  boost::asio::ip::address_v4 a;
  if (!sel.empty() && parseIPv4(sel, a)) {
    // Binding to the address is what ties the socket to the physical adapter; without it the
    // exchange simply goes unbound.
    if (s.Bind(udpEndpoint(a, 0))) s = UDPSocket::OpenV4(ec);
  }
  return s;
}

// One question to one DNS server: its reply, or nothing by the deadline.
std::optional<DNSReply> dnsExchange(const base::Stop& stop, const udpEndpoint& server, const std::string& host,
                                    Clock::time_point deadline) {
  std::uint8_t idb[2];
  // A random query ID lets parseDNSReply reject replies meant for other queries.
  if (!fillRandom(idb, 2)) return std::nullopt;
  std::uint16_t id = be16(idb);
  auto query = buildDNSQuery(host, id);
  if (query.empty()) return std::nullopt;
  std::error_code ec;
  UDPSocket s = physicalUDP(ec);
  if (ec) return std::nullopt;
  if (s.SendTo(query.data(), query.size(), server)) return std::nullopt;
  std::array<std::uint8_t, kRecvBuffer> buf;
  while (!stop.Fired()) {
    int wait = msUntil(deadline);
    if (wait == 0) return std::nullopt;
    // Each wait lasts at most 100 ms, so a fired stop is noticed between slices.
    auto r = s.WaitReadable(std::chrono::milliseconds(std::min(wait, 100)), ec);
    if (r == UDPSocket::Wait::kFailed) return std::nullopt;
    if (r == UDPSocket::Wait::kTimedOut) continue;
    udpEndpoint from;
    std::size_t n = s.ReceiveFrom(buf.data(), buf.size(), from, ec);
    if (ec) {
      if (ec == std::errc::operation_would_block || ec == std::errc::interrupted) continue;
      return std::nullopt;
    }
    // Datagrams from any other address or port are ignored, not treated as failures.
    if (from != server) continue;
    // A refusal ends the wait as an answer does: nothing better is coming from this server.
    auto reply = parseDNSReply(std::span(buf.data(), n), id);
    // A datagram with the wrong ID, one that is not a reply, or one that is truncated yields
    // nothing, and the loop keeps waiting.
    if (reply) return reply;
  }
  return std::nullopt;
}

// The C library's lookup has no time limit of its own: it runs on a thread that is abandoned
// when the limit passes.
std::optional<std::vector<IPv4>> systemLookup(const base::Stop& stop, const std::string& host,
                                              Clock::time_point deadline) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<IPv4> ips;
    bool ok = false;
  };
  // The state is shared by pointer so the detached thread can still write to it after this
  // function has returned.
  auto st = std::make_shared<shared>();
  std::thread([st, host] {
    std::vector<boost::asio::ip::address_v4> found;
    bool ok = !platform::ResolveIPv4(host, found);
    std::vector<IPv4> ips;
    for (const auto& a : found) ips.push_back(a.to_bytes());
    std::lock_guard<std::mutex> l(st->mu);
    st->done = true;
    st->ok = ok;
    st->ips = std::move(ips);
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(st->mu);
  while (!st->done && !stop.Fired()) {
    auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
    // With its predicate, wait_until returns true once done is set; otherwise the deadline check
    // below decides whether to give up.
    if (st->cv.wait_until(l, next, [&] { return st->done; })) break;
    if (Clock::now() >= deadline) return std::nullopt;
  }
  // done can still be false here only because stop fired.
  if (!st->done || !st->ok) return std::nullopt;
  return st->ips;
}

// Drops addresses in the benchmarking network, which some proxies hand out instead of real ones.
std::vector<std::string> realIPs(const std::vector<IPv4>& ips) {
  std::vector<std::string> out;
  for (const auto& v : ips) {
    if (kBenchmarkNet.Contains(IP(v.begin(), v.end()))) continue;
    out.push_back(formatIPv4(v));
  }
  return out;
}

std::optional<udpEndpoint> firstAddress(const base::Stop& stop, const std::string& host, std::uint16_t port,
                                        const LookupConfig& cfg) {
  auto addrs = LookupIPv4Physical(stop, host, cfg);
  if (addrs.empty()) return std::nullopt;
  boost::asio::ip::address_v4 a;
  if (!parseIPv4(addrs.front(), a)) return std::nullopt;
  return udpEndpoint(a, port);
}

}  // namespace

std::string MappedAddr::String() const { return formatIPv4(IP) + ":" + std::to_string(Port); }

std::string ClassifyNAT(const std::vector<Mapped>& results, const Mapped& local) {
  std::vector<MappedAddr> answered;
  for (const auto& r : results) {
    if (r) answered.push_back(*r);
  }
  if (answered.empty()) return kVerdictBlocked;
  if (answered.size() != results.size() || answered.size() < 2) return "";
  for (const auto& a : answered) {
    if (a != answered.front()) return kVerdictSymmetric;
  }
  if (local && *local == answered.front()) return kVerdictOpen;
  return kVerdictCone;
}

Mapped parseXorMapped(std::span<const std::uint8_t> d, std::span<const std::uint8_t> txid) {
  // A 20-byte header holds the type, length and cookie, then the 12-byte transaction ID, which
  // must match the request's.
  if (d.size() < 20 || be16(d.data()) != kBindingSuccess || be32(d.data() + 4) != kMagicCookie) return std::nullopt;
  if (txid.size() != 12 || !std::equal(txid.begin(), txid.end(), d.begin() + 8)) return std::nullopt;
  std::size_t pos = 20;
  // Walks type-length-value attributes. Each bounds check subtracts from the remaining size, so
  // adding a length cannot overflow.
  while (d.size() - pos >= 4) {
    std::uint16_t type = be16(d.data() + pos);
    std::size_t len = be16(d.data() + pos + 2);
    pos += 4;
    if (len > d.size() - pos) return std::nullopt;
    const std::uint8_t* v = d.data() + pos;
    // Family byte 0x01 means IPv4; a mapped attribute of any other family is skipped and the walk
    // goes on.
    if (type == kAttrXorMapped && len >= 8 && v[1] == 0x01) {
      MappedAddr m;
      // The port is XORed with the cookie's top 16 bits and the address with the whole cookie. For
      // example, wire port 0x3255 gives 0x3255 ^ 0x2112 = 0x1347, which is port 4935.
      m.Port = static_cast<std::uint16_t>(be16(v + 2) ^ 0x2112);
      std::uint32_t a = be32(v + 4) ^ kMagicCookie;
      m.IP = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
              static_cast<std::uint8_t>(a)};
      return m;
    }
    // Values are padded to a multiple of four bytes, so a length of 5 skips 8.
    std::size_t padded = (len + 3) & ~std::size_t(3);
    if (padded > d.size() - pos) return std::nullopt;
    pos += padded;
  }
  return std::nullopt;
}

Mapped stunBinding(const base::Stop& stop, UDPSocket& sock, const udpEndpoint& server, const StunTiming& timing) {
  std::array<std::uint8_t, 20> req{};
  req[0] = kBindingRequest >> 8;
  req[1] = kBindingRequest & 0xff;
  req[4] = 0x21;
  req[5] = 0x12;
  req[6] = 0xA4;
  req[7] = 0x42;
  // The 12 random bytes after the header form the transaction ID that parseXorMapped checks;
  // retries resend the same ID.
  if (!fillRandom(req.data() + 8, 12)) return std::nullopt;
  std::span<const std::uint8_t> txid(req.data() + 8, 12);
  std::array<std::uint8_t, kRecvBuffer> buf;
  int attempts = 0;
  // An attempt is one send plus up to ReadWait of listening. A failed send ends all attempts at
  // once.
  while (attempts < timing.Sends && !stop.Fired()) {
    if (sock.SendTo(req.data(), req.size(), server)) break;
    auto deadline = Clock::now() + timing.ReadWait;
    for (;;) {
      int wait = msUntil(deadline);
      std::error_code ec;
      auto r = sock.WaitReadable(std::chrono::milliseconds(wait), ec);
      // An interrupted wait reads as a timeout: the deadline is checked again below.
      if (r == UDPSocket::Wait::kTimedOut && wait > 0 && msUntil(deadline) > 0) continue;
      if (r != UDPSocket::Wait::kReady) {
        // A timeout or a failed wait uses up the attempt, and the same request is sent again.
        ++attempts;
        break;
      }
      udpEndpoint from;
      std::size_t n = sock.ReceiveFrom(buf.data(), buf.size(), from, ec);
      if (ec) {
        // ICMP errors surface here on some kernels; the server still has until the deadline.
        if (ec == std::errc::operation_would_block || ec == std::errc::interrupted ||
            ec == std::errc::connection_refused)
          continue;
        ++attempts;
        break;
      }
      // Replies from other endpoints are ignored without using up the attempt.
      if (from != server) continue;
      auto m = parseXorMapped(std::span(buf.data(), n), txid);
      if (m) return m;
    }
  }
  return std::nullopt;
}

Mapped localIPv4(const UDPSocket& sock, const udpEndpoint& server) {
  udpEndpoint local;
  if (sock.LocalEndpoint(local)) return std::nullopt;
  MappedAddr m;
  m.Port = local.port();
  // A socket bound to a specific address reports that address directly; an unbound one shows the
  // unspecified address and needs the probe below.
  if (!local.address().is_unspecified()) {
    m.IP = local.address().to_v4().to_bytes();
    return m;
  }
  // Connecting a UDP socket sends nothing; it only makes the kernel choose the source address.
  std::error_code ec;
  UDPSocket probe = UDPSocket::OpenV4(ec);
  if (ec) return std::nullopt;
  // Connecting to the server's address makes the kernel pick the source address it would use
  // towards that server; nothing is sent.
  if (probe.Connect(udpEndpoint(server.address(), 9))) return std::nullopt;
  udpEndpoint chosen;
  if (probe.LocalEndpoint(chosen)) return std::nullopt;
  m.IP = chosen.address().to_v4().to_bytes();
  return m;
}

// Gives 0 when the list cannot be read or no interface with a netmask holds the dotted address.
unsigned interfaceIndexFor(const std::string& address) {
  std::vector<platform::InterfaceAddress> list;
  if (platform::InterfaceAddresses(list)) return 0;
  for (const auto& a : list) {
    if (!a.address || !a.address->is_v4() || !a.hasNetmask) continue;
    if (a.address->to_v4().to_string() != address) continue;
    if (unsigned idx = platform::InterfaceIndex(a.name); idx != 0) return idx;
  }
  return 0;
}

base::Result<UDPSocket> ListenUDPPhysical() {
  std::error_code ec;
  UDPSocket s = physicalUDP(ec);
  if (ec) return base::Error::Wrap("listen udp", base::Error::FromCode(ec));
  udpEndpoint local;
  // Port 0 after physicalUDP means the socket was never bound. Binding it to any address gets an
  // ephemeral port now, so the local port is known before the first send.
  if (!s.LocalEndpoint(local) && local.port() == 0) {
    // Unbound (no selected address, or its bind failed): any address, ephemeral port.
    if (auto bec = s.Bind(udpEndpoint(boost::asio::ip::address_v4::any(), 0))) {
      return base::Error::Wrap("listen udp", base::Error::FromCode(bec));
    }
  }
  return s;
}

bool parseHostPort4(const std::string& text, udpEndpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
  int p = std::stoi(port);
  if (p <= 0 || p > 65535) return false;
  boost::asio::ip::address_v4 a;
  if (!parseIPv4(text.substr(0, colon), a)) return false;
  out = udpEndpoint(a, static_cast<std::uint16_t>(p));
  return true;
}

std::vector<std::uint8_t> buildDNSQuery(const std::string& name, std::uint16_t id) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  // A single trailing dot is dropped; names longer than 253 characters are refused.
  if (n.empty() || n.size() > 253) return {};
  // The header holds the ID, flags 0x0100 asking for recursion, and a count of one question with
  // no other records.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // "a.b" is written as 1 'a' 1 'b'. An empty label, such as one from ".." or a leading dot,
  // rejects the whole name and yields an empty query.
  while (start <= n.size()) {
    auto dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    std::size_t len = dot - start;
    if (len == 0 || len > 63) return {};
    q.push_back(static_cast<std::uint8_t>(len));
    q.insert(q.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
  return q;
}

namespace {

// Moves pos past a (possibly compressed) name; false when the name runs off the message.
bool skipName(std::span<const std::uint8_t> m, std::size_t& pos) {
  // The walk stops after 128 labels. A compression pointer ends the name after its two bytes
  // because it is never followed.
  for (int labels = 0; labels < 128; ++labels) {
    if (pos >= m.size()) return false;
    std::uint8_t len = m[pos];
    if (len == 0) {
      pos += 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (m.size() - pos < 2) return false;
      pos += 2;
      return true;
    }
    // Lengths whose top two bits are 01 or 10 are not valid labels here, so the name is rejected.
    if (len & 0xC0) return false;
    pos += 1 + len;
  }
  return false;
}

}  // namespace

std::optional<DNSReply> parseDNSReply(std::span<const std::uint8_t> m, std::uint16_t id) {
  if (m.size() < 12 || be16(m.data()) != id) return std::nullopt;
  std::uint16_t flags = be16(m.data() + 2);
  // A reply, not truncated.
  if (!(flags & 0x8000) || (flags & 0x0200)) return std::nullopt;
  // A nonzero response code comes back with no addresses, so callers can tell a missing name from
  // a server failure.
  if (int rcode = flags & 0x000F; rcode != 0) return DNSReply{rcode, {}};
  int qd = be16(m.data() + 4);
  int an = std::min<int>(be16(m.data() + 6), kMaxDNSRecords);
  // More than four questions rejects the reply.
  if (qd > 4) return std::nullopt;
  std::size_t pos = 12;
  for (int i = 0; i < qd; ++i) {
    if (!skipName(m, pos) || m.size() - pos < 4) return std::nullopt;
    pos += 4;
  }
  DNSReply out;
  for (int i = 0; i < an; ++i) {
    // A malformed answer ends the walk but keeps the addresses parsed so far.
    if (!skipName(m, pos) || m.size() - pos < 10) break;
    std::uint16_t type = be16(m.data() + pos);
    std::uint16_t cls = be16(m.data() + pos + 2);
    std::size_t rdlen = be16(m.data() + pos + 8);
    pos += 10;
    if (rdlen > m.size() - pos) break;
    // Only type A, class IN records with four bytes of data are kept, without duplicates; any
    // other record is skipped by its length.
    if (type == 1 && cls == 1 && rdlen == 4) {
      IPv4 v;
      std::copy_n(m.data() + pos, 4, v.begin());
      auto& ips = out.Addresses;
      if (std::find(ips.begin(), ips.end(), v) == ips.end()) ips.push_back(v);
    }
    pos += rdlen;
  }
  return out;
}

std::vector<std::string> LookupIPv4Physical(const base::Stop& stop, const std::string& host, const LookupConfig& cfg) {
  boost::asio::ip::address_v4 a4;
  // An IPv4 literal is returned as it stands. An IPv6 literal or an empty host yields nothing.
  if (parseIPv4(host, a4)) return {host};
  boost::system::error_code v6err;
  (void)boost::asio::ip::make_address_v6(host, v6err);
  if (!v6err) return {};
  if (host.empty()) return {};

  auto tryServers = [&](const std::vector<std::string>& servers) -> std::vector<std::string> {
    auto deadline = Clock::now() + cfg.PerResolver;
    for (const auto& s : servers) {
      udpEndpoint sa;
      if (!parseHostPort4(s, sa) || stop.Fired() || Clock::now() >= deadline) continue;
      auto reply = dnsExchange(stop, sa, host, deadline);
      if (!reply) continue;
      // The name does not exist: the other servers of this configuration would say the same.
      if (reply->RCode == kDNSNameError) return {};
      // This server failed (SERVFAIL and the like); another one may still answer.
      if (reply->RCode != 0) continue;
      return realIPs(reply->Addresses);
    }
    return {};
  };

  // Servers given in the config replace the system's list rather than being added to it.
  auto sys = cfg.SystemServers.empty() ? platform::SystemDNSServers() : cfg.SystemServers;
  // An empty result, whether from no answer, a missing name, or only benchmark addresses, moves on
  // to the next source.
  if (auto r = tryServers(sys); !r.empty()) return r;
  if (!cfg.PublicServer.empty()) {
    if (auto r = tryServers({cfg.PublicServer}); !r.empty()) return r;
  }
  if (cfg.SystemResolver && !stop.Fired()) {
    // The C library lookup gets its own per-resolver deadline, counted from now.
    auto ips = systemLookup(stop, host, Clock::now() + cfg.PerResolver);
    if (ips) {
      if (auto r = realIPs(*ips); !r.empty()) return r;
    }
  }
  return {};
}

std::string ProbeNAT(const base::Stop& stop, const std::string& host, const std::vector<std::uint16_t>& ports,
                     const ProbeConfig& cfg) {
  auto addrs = LookupIPv4Physical(stop, host, cfg.Lookup);
  if (addrs.empty()) return "";
  auto sock = ListenUDPPhysical();
  if (!sock.Ok()) return "";
  boost::asio::ip::address_v4 a;
  if (!parseIPv4(addrs.front(), a)) return "";
  // One socket serves every port, so differing mappings for the same socket reveal a symmetric
  // NAT.
  udpEndpoint server(a, 0);
  std::vector<Mapped> results;
  for (auto port : ports) {
    server.port(port);
    results.push_back(stunBinding(stop, sock.value, server, cfg.Stun));
  }
  return ClassifyNAT(results, localIPv4(sock.value, server));
}

Mapped MappedAddress(const base::Stop& stop, UDPSocket& sock, const std::string& host, std::uint16_t port,
                     const ProbeConfig& cfg) {
  // Only the first resolved address is tried.
  auto server = firstAddress(stop, host, port, cfg.Lookup);
  if (!server) return std::nullopt;
  // The reads use poll with their own deadline, so nothing stays set on the socket afterwards.
  return stunBinding(stop, sock, *server, cfg.Stun);
}

}  // namespace ovelis::netutil
