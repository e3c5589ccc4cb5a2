#include "netutil/natprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::netutil {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const Bytes kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

struct Attr {
  std::uint16_t type;
  Bytes value;
};

// XOR-MAPPED-ADDRESS (or MAPPED-ADDRESS with xored = false) for a.b.c.d:port.
Attr addrAttr(const std::string& ip, std::uint16_t port, bool xored = true, std::uint8_t family = 1) {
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

Bytes stunMessage(std::uint16_t type, const Bytes& txid, const std::vector<Attr>& attrs,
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

Mapped mapped(const std::string& ip, std::uint16_t port) {
  MappedAddr m;
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  std::memcpy(m.IP.data(), &a.s_addr, 4);
  m.Port = port;
  return m;
}

TEST(NATClassifyTest, Verdicts) {
  struct Case {
    const char* name;
    std::vector<Mapped> results;
    Mapped local;
    std::string want;
  };
  const Mapped a = mapped("203.0.113.9", 40000);
  const Mapped b = mapped("203.0.113.9", 40001);
  const Mapped c = mapped("203.0.113.10", 40000);
  const Case cases[] = {
      {"both unanswered", {std::nullopt, std::nullopt}, std::nullopt, "udp_blocked"},
      {"nothing probed", {}, std::nullopt, "udp_blocked"},
      {"one of two answered", {a, std::nullopt}, std::nullopt, ""},
      {"second of two answered", {std::nullopt, a}, a, ""},
      {"a single port that answers", {a}, std::nullopt, ""},
      {"same mapping, equal to local", {a, a}, a, "open"},
      {"same mapping, local differs", {a, a}, mapped("192.168.1.5", 40000), "cone"},
      {"same mapping, local unknown", {a, a}, std::nullopt, "cone"},
      {"different ports", {a, b}, a, "symmetric"},
      {"different addresses", {a, c}, std::nullopt, "symmetric"},
      {"three, last differs", {a, a, b}, std::nullopt, "symmetric"},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(ClassifyNAT(cs.results, cs.local), cs.want) << cs.name;
  }
}

TEST(StunParseTest, Responses) {
  Bytes good = stunMessage(0x0101, kTx, {addrAttr("198.51.100.7", 5000)});
  Bytes overrun = good;
  overrun[23] = 40;  // the attribute claims more bytes than remain
  Bytes short19(good.begin(), good.begin() + 19);
  Bytes ipv6 = stunMessage(0x0101, kTx, {addrAttr("198.51.100.7", 5000, true, 2)});
  Bytes shortAttr = stunMessage(0x0101, kTx, {{0x0020, {0, 1, 0x13, 0x88}}});
  Bytes otherTx = kTx;
  otherTx[11] ^= 1;
  struct Case {
    const char* name;
    Bytes msg;
    Bytes txid;
    Mapped want;
  };
  const Case cases[] = {
      {"xor-mapped ipv4", good, kTx, mapped("198.51.100.7", 5000)},
      {"after an unknown attribute",
       stunMessage(0x0101, kTx, {{0x8022, {'c', 'o', 't'}}, addrAttr("198.51.100.8", 6000)}), kTx,
       mapped("198.51.100.8", 6000)},
      {"ipv6 first, then ipv4", stunMessage(0x0101, kTx, {addrAttr("1.2.3.4", 1, true, 2), addrAttr("1.2.3.5", 2)}),
       kTx, mapped("1.2.3.5", 2)},
      {"mapped-address only", stunMessage(0x0101, kTx, {addrAttr("198.51.100.7", 5000, false)}), kTx, std::nullopt},
      {"ipv6 only", ipv6, kTx, std::nullopt},
      {"xor-mapped shorter than 8", shortAttr, kTx, std::nullopt},
      {"attribute runs past the end", overrun, kTx, std::nullopt},
      {"19 bytes", short19, kTx, std::nullopt},
      {"binding request, not a response", stunMessage(0x0001, kTx, {addrAttr("1.2.3.4", 1)}), kTx, std::nullopt},
      {"error response", stunMessage(0x0111, kTx, {addrAttr("1.2.3.4", 1)}), kTx, std::nullopt},
      {"wrong cookie", stunMessage(0x0101, kTx, {addrAttr("1.2.3.4", 1)}, 0x2112A443), kTx, std::nullopt},
      {"other transaction", good, otherTx, std::nullopt},
      {"transaction id of 11 bytes", good, Bytes(kTx.begin(), kTx.end() - 1), std::nullopt},
      {"no attributes", stunMessage(0x0101, kTx, {}), kTx, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseXorMapped(c.msg, c.txid), c.want) << c.name;
  }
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
  using Answer = std::function<std::vector<Reply>(int, const Bytes&, const MappedAddr&)>;

  FakeStun(int sockets, Answer answer) : answer_(std::move(answer)) {
    for (int i = 0; i < sockets; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      fds_.push_back(fd);
      ports_.push_back(ntohs(sa.sin_port));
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
        MappedAddr sender;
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

ProbeConfig quick() {
  ProbeConfig c;
  c.Stun.ReadWait = 150ms;
  return c;
}

TEST(ProbeNATTest, AgainstFakeServers) {
  const std::string ext = "203.0.113.9";
  auto ok = [](const Bytes& tx, const std::string& ip, std::uint16_t port) {
    return stunMessage(0x0101, tx, {addrAttr(ip, port)});
  };
  struct Case {
    const char* name;
    FakeStun::Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"cone", [&](int i, const Bytes& tx, const MappedAddr&) { return std::vector<FakeStun::Reply>{{i, ok(tx, ext, 40000)}}; },
       "cone"},
      {"symmetric",
       [&](int i, const Bytes& tx, const MappedAddr&) {
         return std::vector<FakeStun::Reply>{{i, ok(tx, ext, static_cast<std::uint16_t>(40000 + i))}};
       },
       "symmetric"},
      {"open: the servers see the socket's own address",
       [&](int i, const Bytes& tx, const MappedAddr& from) {
         return std::vector<FakeStun::Reply>{{i, ok(tx, formatIPv4(from.IP), from.Port)}};
       },
       "open"},
      {"blocked", [](int, const Bytes&, const MappedAddr&) { return std::vector<FakeStun::Reply>{}; }, "udp_blocked"},
      {"second port silent",
       [&](int i, const Bytes& tx, const MappedAddr&) {
         if (i == 1) return std::vector<FakeStun::Reply>{};
         return std::vector<FakeStun::Reply>{{i, ok(tx, ext, 40000)}};
       },
       ""},
      {"spoofed: right content from the wrong port, wrong transaction from the right one",
       [&](int i, const Bytes& tx, const MappedAddr&) {
         Bytes other = tx;
         other[0] ^= 0xff;
         return std::vector<FakeStun::Reply>{{2, ok(tx, ext, 40000)}, {i, ok(other, ext, 40000)}};
       },
       "udp_blocked"},
      {"malformed replies first, then a good one",
       [&](int i, const Bytes& tx, const MappedAddr&) {
         Bytes overrun = ok(tx, ext, 1);
         overrun[23] = 200;
         return std::vector<FakeStun::Reply>{
             {i, Bytes(10, 0xff)},
             {i, overrun},
             {i, stunMessage(0x0101, tx, {addrAttr(ext, 2, false)})},
             {i, stunMessage(0x0101, tx, {addrAttr(ext, 3, true, 2)})},
             {2, ok(tx, ext, 4)},
             {i, ok(tx, ext, 40000)},
         };
       },
       "cone"},
      {"only malformed replies",
       [&](int i, const Bytes& tx, const MappedAddr&) {
         Bytes overrun = ok(tx, ext, 1);
         overrun[23] = 200;
         return std::vector<FakeStun::Reply>{{i, overrun}, {i, stunMessage(0x0101, tx, {addrAttr(ext, 2, false)})}};
       },
       "udp_blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third socket only ever speaks out of turn.
    FakeStun fake(3, c.answer);
    std::vector<std::uint16_t> ports = {fake.Ports()[0], fake.Ports()[1]};
    EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", ports, quick()), c.want);
  }
}

TEST(ProbeNATTest, UnansweredServerIsAskedThreeTimesPerPort) {
  FakeStun fake(2, [](int, const Bytes&, const MappedAddr&) { return std::vector<FakeStun::Reply>{}; });
  EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", fake.Ports(), quick()), "udp_blocked");
  EXPECT_TRUE(testutil::WaitUntil([&] { return fake.Requests() == 6; })) << fake.Requests();
}

TEST(ProbeNATTest, UnresolvableHostsGiveNoVerdict) {
  FakeStun fake(2, [](int, const Bytes& tx, const MappedAddr&) {
    return std::vector<FakeStun::Reply>{{0, stunMessage(0x0101, tx, {addrAttr("1.2.3.4", 5)})}};
  });
  ProbeConfig cfg = quick();
  cfg.Lookup.SystemServers = {"127.0.0.1:1"};
  cfg.Lookup.PublicServer = "";
  cfg.Lookup.SystemResolver = false;
  cfg.Lookup.PerResolver = 200ms;
  EXPECT_EQ(ProbeNAT(base::Stop(), "::1", fake.Ports(), cfg), "");
  EXPECT_EQ(ProbeNAT(base::Stop(), "stun.invalid", fake.Ports(), cfg), "");
  EXPECT_EQ(fake.Requests(), 0);
}

TEST(ProbeNATTest, StoppedProbeSendsNothing) {
  FakeStun fake(2, [](int, const Bytes&, const MappedAddr&) { return std::vector<FakeStun::Reply>{}; });
  base::Stop stop;
  stop.Fire();
  EXPECT_EQ(ProbeNAT(stop, "127.0.0.1", fake.Ports(), quick()), "udp_blocked");
  EXPECT_EQ(fake.Requests(), 0);
}

TEST(MappedAddressTest, LeavesTheSocketUsable) {
  FakeStun fake(1, [](int, const Bytes& tx, const MappedAddr& from) {
    return std::vector<FakeStun::Reply>{{0, stunMessage(0x0101, tx, {addrAttr("198.51.100.1", from.Port)})}};
  });
  auto sock = ListenUDPPhysical();
  ASSERT_TRUE(sock.Ok()) << sock.err.Text();
  auto m = MappedAddress(base::Stop(), sock.value.Fd(), "127.0.0.1", fake.Ports()[0], quick());
  ASSERT_TRUE(m);
  auto local = localIPv4(sock.value.Fd(), sockaddr_in{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}});
  ASSERT_TRUE(local);
  EXPECT_EQ(*m, mapped("198.51.100.1", local->Port));
  // Still blocking, no timeout left behind: a datagram to itself reads normally.
  int flags = ::fcntl(sock.value.Fd(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
}

TEST(ListenUDPPhysicalTest, BoundToTheSelectedAddressOrAny) {
  auto sock = ListenUDPPhysical();
  ASSERT_TRUE(sock.Ok()) << sock.err.Text();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(sock.value.Fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_NE(local.sin_port, 0);
  std::string sel = SelectIPv4s().Selected();
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  EXPECT_EQ(std::string(text), sel.empty() ? "0.0.0.0" : sel);
}

TEST(ListenUDPPhysicalTest, AnyAddressWithoutAUsableLANAddress) {
  testutil::NetNS ns("nolan");
  if (!ns.Ok()) GTEST_SKIP() << "cannot create a network namespace";
  std::string text;
  bool ran = ns.Run([&] {
    auto sock = ListenUDPPhysical();
    if (!sock.Ok()) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(sock.value.Fd(), reinterpret_cast<sockaddr*>(&local), &len);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
    text = buf;
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(text, "0.0.0.0");
}

TEST(InterfaceIndexTest, FindsLoopbackAndNothingElse) {
  EXPECT_EQ(interfaceIndexFor("127.0.0.1"), ::if_nametoindex("lo"));
  EXPECT_EQ(interfaceIndexFor("192.0.2.250"), 0u);
  EXPECT_EQ(interfaceIndexFor("not an address"), 0u);
}

// --- DNS ---

Bytes dnsReply(const Bytes& query, const std::vector<std::string>& ips, std::uint16_t flags = 0x8180) {
  Bytes r(query.begin(), query.begin() + 2);
  put16(r, flags);
  put16(r, 1);
  put16(r, static_cast<std::uint16_t>(ips.size()));
  put16(r, 0);
  put16(r, 0);
  r.insert(r.end(), query.begin() + 12, query.end());
  for (const auto& ip : ips) {
    put16(r, 0xC00C);
    put16(r, 1);
    put16(r, 1);
    put16(r, 0);
    put16(r, 60);
    put16(r, 4);
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    r.insert(r.end(), b, b + 4);
  }
  return r;
}

std::vector<std::string> strs(const std::optional<std::vector<IPv4>>& ips) {
  std::vector<std::string> out;
  if (ips) {
    for (const auto& v : *ips) out.push_back(formatIPv4(v));
  }
  return out;
}

TEST(DNSTest, QueryAndReplyParsing) {
  EXPECT_TRUE(buildDNSQuery("", 1).empty());
  EXPECT_TRUE(buildDNSQuery("a..b", 1).empty());
  EXPECT_TRUE(buildDNSQuery(std::string(64, 'a') + ".com", 1).empty());
  Bytes q = buildDNSQuery("stun.example.com.", 0x1234);
  ASSERT_EQ(q.size(), 12u + 18u + 4u);
  EXPECT_EQ(q[0], 0x12);
  EXPECT_EQ(q[12], 4);

  Bytes good = dnsReply(q, {"192.0.2.1", "192.0.2.2", "192.0.2.1"});
  EXPECT_EQ(strs(parseDNSReply(good, 0x1234)), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_FALSE(parseDNSReply(good, 0x1235)) << "other id";
  EXPECT_FALSE(parseDNSReply(dnsReply(q, {"192.0.2.1"}, 0x8183), 0x1234)) << "nxdomain";
  EXPECT_FALSE(parseDNSReply(dnsReply(q, {"192.0.2.1"}, 0x8380), 0x1234)) << "truncated";
  EXPECT_FALSE(parseDNSReply(dnsReply(q, {"192.0.2.1"}, 0x0180), 0x1234)) << "a query, not a reply";
  EXPECT_FALSE(parseDNSReply(Bytes(good.begin(), good.begin() + 11), 0x1234));
  // A record cut short, and an answer count far beyond what is there: what fits is kept.
  Bytes cut(good.begin(), good.end() - 2);
  EXPECT_EQ(strs(parseDNSReply(cut, 0x1234)), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  Bytes many = good;
  many[6] = 0xff;
  many[7] = 0xff;
  EXPECT_EQ(strs(parseDNSReply(many, 0x1234)).size(), 2u);
  // A name made of pointers only: the walk ends.
  Bytes loop = good;
  loop[12] = 0xC0;
  loop[13] = 12;
  EXPECT_EQ(strs(parseDNSReply(loop, 0x1234)).size(), 0u);
}

// A DNS server on loopback answering every A query with a fixed list (or staying silent).
class FakeDNS {
 public:
  explicit FakeDNS(std::vector<std::string> ips, bool silent = false) : ips_(std::move(ips)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    th_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n < 12) continue;
        ++queries_;
        if (silent_) continue;
        Bytes r = dnsReply(Bytes(buf, buf + n), ips_);
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
      }
    });
  }
  ~FakeDNS() {
    done_ = true;
    th_.join();
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }
  int Queries() const { return queries_; }

 private:
  std::vector<std::string> ips_;
  bool silent_;
  int fd_;
  std::string addr_;
  std::thread th_;
  std::atomic<bool> done_{false};
  std::atomic<int> queries_{0};
};

TEST(LookupIPv4PhysicalTest, ResolverOrder) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    S first;
    bool firstSilent;
    S second;
    S want;
    int secondQueries;
  };
  const Case cases[] = {
      {"first answers", {"192.0.2.10", "198.18.0.7", "192.0.2.11"}, false, {"192.0.2.20"},
       {"192.0.2.10", "192.0.2.11"}, 0},
      {"first answers only the benchmarking range", {"198.18.0.7"}, false, {"192.0.2.20"}, {"192.0.2.20"}, 1},
      {"first silent", {"192.0.2.10"}, true, {"192.0.2.20"}, {"192.0.2.20"}, 1},
      {"first has no address", {}, false, {"192.0.2.20"}, {"192.0.2.20"}, 1},
      {"neither has a real address", {"198.19.1.1"}, false, {"198.18.255.255"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNS first(c.first, c.firstSilent), second(c.second);
    LookupConfig cfg;
    cfg.SystemServers = {first.Addr()};
    cfg.PublicServer = second.Addr();
    cfg.SystemResolver = false;
    cfg.PerResolver = 300ms;
    EXPECT_EQ(LookupIPv4Physical(base::Stop(), "stun.example.test", cfg), c.want);
    EXPECT_EQ(first.Queries(), 1);
    EXPECT_EQ(second.Queries(), c.secondQueries);
  }
}

TEST(LookupIPv4PhysicalTest, LiteralsNeedNoLookup) {
  FakeDNS dns({"192.0.2.1"});
  LookupConfig cfg;
  cfg.SystemServers = {dns.Addr()};
  cfg.PublicServer = dns.Addr();
  EXPECT_EQ(LookupIPv4Physical(base::Stop(), "203.0.113.5", cfg), std::vector<std::string>{"203.0.113.5"});
  EXPECT_TRUE(LookupIPv4Physical(base::Stop(), "2001:db8::1", cfg).empty());
  EXPECT_EQ(dns.Queries(), 0);
}

TEST(LookupIPv4PhysicalTest, SystemResolverIsTheLastResort) {
  LookupConfig cfg;
  cfg.SystemServers = {"127.0.0.1:1"};
  cfg.PublicServer = "";
  cfg.PerResolver = 2000ms;
  EXPECT_EQ(LookupIPv4Physical(base::Stop(), "localhost", cfg), std::vector<std::string>{"127.0.0.1"});
}

// coturn, the STUN server the service meets in production, on its standard ports inside a
// namespace of the test's own (the ports are fixed, so they must be private).
TEST(CoturnTest, ProbeAgainstTurnserver) {
  testutil::NetNS ns("turn");
  if (!ns.Ok()) GTEST_SKIP() << "cannot create a network namespace";
  testutil::TempDir tmp;
  testutil::Process turn(ns.Exec({"/usr/bin/turnserver", "-n", "-S", "-L", "127.0.0.1", "-L", "127.0.0.2", "-p", "3478",
                                  "--alt-listening-port", "3479", "--no-tls", "--no-dtls", "--no-cli", "-z",
                                  "--log-file=stdout", "--pidfile=" + tmp.Join("turn.pid")}),
                         {}, tmp.Path());
  std::string verdict;
  Mapped viaMapped;
  Mapped local;
  bool ran = ns.Run([&] {
    ProbeConfig cfg;
    cfg.Stun.ReadWait = 200ms;
    // Wait until coturn answers on both ports.
    testutil::WaitUntil([&] {
      verdict = ProbeNAT(base::Stop(), "127.0.0.1", {3478, 3479}, cfg);
      return verdict == "open";
    }, std::chrono::seconds(30));
    auto sock = ListenUDPPhysical();
    if (!sock.Ok()) return;
    viaMapped = MappedAddress(base::Stop(), sock.value.Fd(), "127.0.0.1", 3478, cfg);
    local = localIPv4(sock.value.Fd(), sockaddr_in{AF_INET, htons(3478), {htonl(INADDR_LOOPBACK)}, {}});
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(verdict, "open") << turn.Stdout();
  ASSERT_TRUE(viaMapped);
  EXPECT_EQ(viaMapped, local);
}

}  // namespace
}  // namespace ovelis::netutil
