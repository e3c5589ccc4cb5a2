#include "netutil/natprobe.h"

#ifndef _WIN32
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "testutil/fake_stun.h"
#include "testutil/testutil.h"
#ifndef _WIN32
#include "testutil/netns.h"
#include "testutil/process.h"
#endif

namespace ovelis::netutil {

void PrintTo(const MappedAddr& m, std::ostream* os) { *os << m.String(); }

namespace {

using Bytes = std::vector<std::uint8_t>;
using testutil::addrAttr;
using testutil::put16;
using testutil::FakeStun;
using testutil::stunMessage;
using namespace std::chrono_literals;

const Bytes kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Mapped mapped(const std::string& ip, std::uint16_t port) {
  MappedAddr m;
  m.IP = boost::asio::ip::make_address_v4(ip).to_bytes();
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

// For probes whose servers answer: an answer ends the read at once, so the limit only stops a
// hang and no loaded machine comes near it.
// The probe's socket is bound to the LAN address. Wine ties such a socket to that address's
// interface, so what it sends never reaches a fake on loopback; Windows routes it there as Linux
// does. These cases skip under wine only.
constexpr char kWineLANSocket[] = "wine ties a socket bound to a LAN address to its interface: no loopback fake is reachable";

ProbeConfig answered() {
  ProbeConfig c;
  c.Stun.ReadWait = 30s;
  return c;
}

// For probes where no usable answer comes: how long the client listens cannot change what it
// concludes, so the wait is short.
ProbeConfig unanswered() {
  ProbeConfig c;
  c.Stun.ReadWait = 100ms;
  return c;
}

const std::string kExt = "203.0.113.9";

Bytes okReply(const Bytes& tx, const std::string& ip, std::uint16_t port) {
  return stunMessage(0x0101, tx, {addrAttr(ip, port)});
}

TEST(ProbeNATTest, AgainstFakeServers) {
  if (testutil::UnderWine()) GTEST_SKIP() << kWineLANSocket;
  struct Case {
    const char* name;
    FakeStun::Answer answer;
    ProbeConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {"cone",
       [](int i, const Bytes& tx, const MappedAddr&) {
         return std::vector<FakeStun::Reply>{{i, okReply(tx, kExt, 40000)}};
       },
       answered(), "cone"},
      {"symmetric",
       [](int i, const Bytes& tx, const MappedAddr&) {
         return std::vector<FakeStun::Reply>{{i, okReply(tx, kExt, static_cast<std::uint16_t>(40000 + i))}};
       },
       answered(), "symmetric"},
      {"open: the servers see the socket's own address",
       [](int i, const Bytes& tx, const MappedAddr& from) {
         return std::vector<FakeStun::Reply>{{i, okReply(tx, formatIPv4(from.IP), from.Port)}};
       },
       answered(), "open"},
      {"blocked", [](int, const Bytes&, const MappedAddr&) { return std::vector<FakeStun::Reply>{}; }, unanswered(),
       "udp_blocked"},
      {"spoofed: right content from the wrong port, wrong transaction from the right one",
       [](int i, const Bytes& tx, const MappedAddr&) {
         Bytes other = tx;
         other[0] ^= 0xff;
         return std::vector<FakeStun::Reply>{{2, okReply(tx, kExt, 40000)}, {i, okReply(other, kExt, 40000)}};
       },
       unanswered(), "udp_blocked"},
      {"only malformed replies",
       [](int i, const Bytes& tx, const MappedAddr&) {
         Bytes overrun = okReply(tx, kExt, 1);
         overrun[23] = 200;
         return std::vector<FakeStun::Reply>{{i, overrun}, {i, stunMessage(0x0101, tx, {addrAttr(kExt, 2, false)})}};
       },
       unanswered(), "udp_blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third socket only ever speaks out of turn.
    FakeStun fake(3, c.answer);
    std::vector<std::uint16_t> ports = {fake.Ports()[0], fake.Ports()[1]};
    EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", ports, c.cfg), c.want);
  }
}

// Port 0 cannot be sent to, so that probe ends unanswered at once: the answering port can have a
// limit that only guards against a hang while the other costs no wait.
TEST(ProbeNATTest, OneOfTwoPortsAnsweredIsInconclusive) {
  if (testutil::UnderWine()) GTEST_SKIP() << kWineLANSocket;
  FakeStun fake(1, [](int, const Bytes& tx, const MappedAddr&) {
    return std::vector<FakeStun::Reply>{{0, okReply(tx, kExt, 40000)}};
  });
  EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", {fake.Ports()[0], 0}, answered()), "");
  EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", {0, fake.Ports()[0]}, answered()), "");
  EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", {fake.Ports()[0]}, answered()), "");
  EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", {fake.Ports()[0], fake.Ports()[0]}, answered()), "cone");
}

// Datagrams that are not the answer are read past: each of them, then the answer, comes back for
// one request, and each carries a mapping of its own, so taking it would show in the result.
TEST(StunBindingTest, ReadsPastWhatIsNotTheAnswer) {
  if (testutil::UnderWine()) GTEST_SKIP() << kWineLANSocket;
  using Bad = std::function<FakeStun::Reply(const Bytes& tx)>;
  const std::vector<std::pair<const char*, Bad>> bad = {
      {"10 bytes", [](const Bytes&) { return FakeStun::Reply{0, Bytes(10, 0xff)}; }},
      {"attribute runs past the end",
       [](const Bytes& tx) {
         Bytes overrun = okReply(tx, kExt, 1);
         overrun[23] = 200;
         return FakeStun::Reply{0, overrun};
       }},
      {"MAPPED-ADDRESS only",
       [](const Bytes& tx) { return FakeStun::Reply{0, stunMessage(0x0101, tx, {addrAttr(kExt, 2, false)})}; }},
      {"IPv6 only",
       [](const Bytes& tx) { return FakeStun::Reply{0, stunMessage(0x0101, tx, {addrAttr(kExt, 3, true, 2)})}; }},
      {"from another port of the server", [](const Bytes& tx) { return FakeStun::Reply{1, okReply(tx, kExt, 4)}; }},
      {"another transaction",
       [](const Bytes& tx) {
         Bytes other = tx;
         other[11] ^= 1;
         return FakeStun::Reply{0, okReply(other, kExt, 5)};
       }},
      {"a binding request",
       [](const Bytes& tx) { return FakeStun::Reply{0, stunMessage(0x0001, tx, {addrAttr(kExt, 6)})}; }},
      {"an error response",
       [](const Bytes& tx) { return FakeStun::Reply{0, stunMessage(0x0111, tx, {addrAttr(kExt, 7)})}; }},
  };
  auto run = [](const std::vector<Bad>& first) {
    FakeStun fake(2, [&first](int, const Bytes& tx, const MappedAddr&) {
      std::vector<FakeStun::Reply> out;
      for (const auto& b : first) out.push_back(b(tx));
      out.push_back({0, okReply(tx, kExt, 40000)});
      return out;
    });
    auto sock = ListenUDPPhysical();
    EXPECT_TRUE(sock.Ok()) << sock.err.Text();
    Mapped m = MappedAddress(base::Stop(), sock.value, "127.0.0.1", fake.Ports()[0], answered());
    return std::make_pair(m, fake.Requests());
  };
  std::vector<Bad> all;
  for (const auto& [name, b] : bad) {
    SCOPED_TRACE(name);
    auto [m, requests] = run({b});
    EXPECT_EQ(m, mapped("203.0.113.9", 40000));
    EXPECT_EQ(requests, 1);
    all.push_back(b);
  }
  SCOPED_TRACE("all of them");
  EXPECT_EQ(run(all).first, mapped("203.0.113.9", 40000));
}

TEST(ProbeNATTest, UnansweredServerIsAskedThreeTimesPerPort) {
  if (testutil::UnderWine()) GTEST_SKIP() << kWineLANSocket;
  FakeStun fake(2, [](int, const Bytes&, const MappedAddr&) { return std::vector<FakeStun::Reply>{}; });
  EXPECT_EQ(ProbeNAT(base::Stop(), "127.0.0.1", fake.Ports(), unanswered()), "udp_blocked");
  EXPECT_TRUE(testutil::WaitUntil([&] { return fake.Requests() == 6; })) << fake.Requests();
}

TEST(ProbeNATTest, UnresolvableHostsGiveNoVerdict) {
  FakeStun fake(2, [](int, const Bytes& tx, const MappedAddr&) {
    return std::vector<FakeStun::Reply>{{0, stunMessage(0x0101, tx, {addrAttr("1.2.3.4", 5)})}};
  });
  ProbeConfig cfg = unanswered();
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
  EXPECT_EQ(ProbeNAT(stop, "127.0.0.1", fake.Ports(), unanswered()), "udp_blocked");
  EXPECT_EQ(fake.Requests(), 0);
}

TEST(MappedAddressTest, LeavesTheSocketUsable) {
  if (testutil::UnderWine()) GTEST_SKIP() << kWineLANSocket;
  FakeStun fake(1, [](int, const Bytes& tx, const MappedAddr& from) {
    return std::vector<FakeStun::Reply>{{0, stunMessage(0x0101, tx, {addrAttr("198.51.100.1", from.Port)})}};
  });
  auto sock = ListenUDPPhysical();
  ASSERT_TRUE(sock.Ok()) << sock.err.Text();
  auto m = MappedAddress(base::Stop(), sock.value, "127.0.0.1", fake.Ports()[0], answered());
  boost::asio::ip::udp::endpoint local;
  ASSERT_FALSE(sock.value.LocalEndpoint(local));
  EXPECT_EQ(m, mapped("198.51.100.1", local.port()));
#ifndef _WIN32
  // Still blocking, with no receive timeout left behind, so the socket can carry other traffic.
  // Linux-only: Windows cannot report a socket's blocking mode.
  int flags = ::fcntl(sock.value.Native(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  timeval tv{1, 1};
  socklen_t tvLen = sizeof tv;
  ASSERT_EQ(::getsockopt(sock.value.Native(), SOL_SOCKET, SO_RCVTIMEO, &tv, &tvLen), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
#endif
}

// The network namespaces below are Linux's: these cases are Linux-only.
#ifndef _WIN32
// The local address of a socket as "a.b.c.d:port"; "" when it cannot be read.
std::string localOf(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(local.sin_port));
}

TEST(ListenUDPPhysicalTest, BoundToTheLANAddress) {
  testutil::NetNS ns("lan");
  if (!ns.Ok() || !ns.AddLAN("10.77.0.9")) GTEST_SKIP() << "cannot create a network namespace";
  std::string local;
  ASSERT_TRUE(ns.Run([&] {
    auto sock = ListenUDPPhysical();
    if (sock.Ok()) local = localOf(sock.value.Native());
  }));
  EXPECT_EQ(local.rfind("10.77.0.9:", 0), 0u) << local;
  EXPECT_NE(local, "10.77.0.9:0");
}

TEST(ListenUDPPhysicalTest, AnyAddressWithoutAUsableLANAddress) {
  testutil::NetNS ns("nolan");
  if (!ns.Ok()) GTEST_SKIP() << "cannot create a network namespace";
  std::string local;
  ASSERT_TRUE(ns.Run([&] {
    auto sock = ListenUDPPhysical();
    if (sock.Ok()) local = localOf(sock.value.Native());
  }));
  EXPECT_EQ(local.rfind("0.0.0.0:", 0), 0u) << local;
  EXPECT_NE(local, "0.0.0.0:0");
}

#endif

TEST(InterfaceIndexTest, FindsLoopbackAndNothingElse) {
#ifndef _WIN32
  EXPECT_EQ(interfaceIndexFor("127.0.0.1"), ::if_nametoindex("lo"));  // Linux's name for it
#else
  EXPECT_NE(interfaceIndexFor("127.0.0.1"), 0u);
#endif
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
    const auto b = boost::asio::ip::make_address_v4(ip).to_bytes();
    r.insert(r.end(), b.begin(), b.end());
  }
  return r;
}

// A parsed reply as text: "-" when it is not one to use, else the code and the addresses.
std::string text(const std::optional<DNSReply>& r) {
  if (!r) return "-";
  std::string out = "rcode " + std::to_string(r->RCode) + ":";
  for (const auto& v : r->Addresses) out += " " + formatIPv4(v);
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
  Bytes cut(good.begin(), good.end() - 2);  // the last record cut short
  Bytes many = good;                        // an answer count far beyond what is there
  many[6] = 0xff;
  many[7] = 0xff;
  Bytes loop = good;  // a name made of pointers only
  loop[12] = 0xC0;
  loop[13] = 12;
  struct Case {
    const char* name;
    Bytes reply;
    std::uint16_t id;
    std::string want;
  };
  const Case cases[] = {
      {"addresses, repeats dropped", good, 0x1234, "rcode 0: 192.0.2.1 192.0.2.2"},
      {"no records", dnsReply(q, {}), 0x1234, "rcode 0:"},
      {"other id", good, 0x1235, "-"},
      {"a query, not a reply", dnsReply(q, {"192.0.2.1"}, 0x0180), 0x1234, "-"},
      {"truncated", dnsReply(q, {"192.0.2.1"}, 0x8380), 0x1234, "-"},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), 0x1234, "-"},
      // A refusal is an answer, and its records are not read.
      {"nxdomain", dnsReply(q, {"192.0.2.1"}, 0x8183), 0x1234, "rcode 3:"},
      {"servfail", dnsReply(q, {"192.0.2.1"}, 0x8182), 0x1234, "rcode 2:"},
      {"refused", dnsReply(q, {"192.0.2.1"}, 0x8185), 0x1234, "rcode 5:"},
      {"cut short: what fits is kept", cut, 0x1234, "rcode 0: 192.0.2.1 192.0.2.2"},
      {"count beyond the records", many, 0x1234, "rcode 0: 192.0.2.1 192.0.2.2"},
      {"pointer loop: the walk ends", loop, 0x1234, "rcode 0:"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(parseDNSReply(c.reply, c.id)), c.want) << c.name;
}

// A DNS server on loopback answering every A query with a fixed list and header flags (or
// staying silent).
class FakeDNS {
 public:
  explicit FakeDNS(std::vector<std::string> ips, bool silent = false, std::uint16_t flags = 0x8180)
      : ips_(std::move(ips)), silent_(silent), flags_(flags) {
    std::error_code ec;
    sock_ = platform::UDPSocket::OpenV4(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(sock_.Bind({boost::asio::ip::address_v4::loopback(), 0}));
    boost::asio::ip::udp::endpoint bound;
    sock_.LocalEndpoint(bound);
    addr_ = "127.0.0.1:" + std::to_string(bound.port());
    th_ = std::thread([this] {
      while (!done_) {
        std::error_code wec;
        if (sock_.WaitReadable(std::chrono::milliseconds(20), wec) != platform::UDPSocket::Wait::kReady) continue;
        std::uint8_t buf[1500];
        boost::asio::ip::udp::endpoint from;
        std::size_t n = sock_.ReceiveFrom(buf, sizeof buf, from, wec);
        if (wec || n < 12) continue;
        ++queries_;
        if (silent_) continue;
        Bytes r = dnsReply(Bytes(buf, buf + n), ips_, flags_);
        sock_.SendTo(r.data(), r.size(), from);
      }
    });
  }
  ~FakeDNS() {
    done_ = true;
    th_.join();
  }
  const std::string& Addr() const { return addr_; }
  int Queries() const { return queries_; }

 private:
  std::vector<std::string> ips_;
  bool silent_;
  std::uint16_t flags_;
  platform::UDPSocket sock_;
  std::string addr_;
  std::thread th_;
  std::atomic<bool> done_{false};
  std::atomic<int> queries_{0};
};

TEST(LookupIPv4PhysicalTest, ResolverOrder) {
  if (testutil::UnderWine()) GTEST_SKIP() << kWineLANSocket;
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
    // Silence has to be waited out, and the second resolver then has the product's own limit to
    // answer in; where everything answers, the limit only guards against a hang.
    cfg.PerResolver = c.firstSilent ? 2s : 30s;
    EXPECT_EQ(LookupIPv4Physical(base::Stop(), "stun.example.test", cfg), c.want);
    EXPECT_EQ(first.Queries(), 1);
    EXPECT_EQ(second.Queries(), c.secondQueries);
  }
}

// A refusal is the server's answer: the wait for it ends there. The resolvers' limit is an hour and
// the lookup runs under a stop that ends it after a minute, so a lookup that waited for the limit
// would come back empty instead of with the address the next server gives.
TEST(LookupIPv4PhysicalTest, RefusalsEndTheWait) {
  if (testutil::UnderWine()) GTEST_SKIP() << kWineLANSocket;
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    std::uint16_t flags;
    S want;
    int otherSystemQueries, publicQueries;
  };
  const Case cases[] = {
      // The name does not exist: the configuration's other server is not asked, the public one is.
      {"nxdomain", 0x8183, {"192.0.2.30"}, 0, 1},
      // A failing server: the next server of the same configuration is asked.
      {"servfail", 0x8182, {"192.0.2.20"}, 1, 0},
      {"refused", 0x8185, {"192.0.2.20"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNS refusing({"192.0.2.10"}, false, c.flags), other({"192.0.2.20"}), pub({"192.0.2.30"});
    LookupConfig cfg;
    cfg.SystemServers = {refusing.Addr(), other.Addr()};
    cfg.PublicServer = pub.Addr();
    cfg.SystemResolver = false;
    cfg.PerResolver = std::chrono::hours(1);
    base::Stop guard = base::Stop().WithTimeout(60s);
    EXPECT_EQ(LookupIPv4Physical(guard, "stun.example.test", cfg), c.want);
    EXPECT_EQ(refusing.Queries(), 1);
    EXPECT_EQ(other.Queries(), c.otherSystemQueries);
    EXPECT_EQ(pub.Queries(), c.publicQueries);
  }
  // Refused everywhere: empty, and as soon as the last refusal arrives.
  FakeDNS a({}, false, 0x8183), b({}, false, 0x8182);
  LookupConfig cfg;
  cfg.SystemServers = {b.Addr()};
  cfg.PublicServer = a.Addr();
  cfg.SystemResolver = false;
  cfg.PerResolver = std::chrono::hours(1);
  base::Stop guard = base::Stop().WithTimeout(60s);
  EXPECT_TRUE(LookupIPv4Physical(guard, "stun.example.test", cfg).empty());
  EXPECT_FALSE(guard.Fired());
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
// namespace of the test's own (the ports are fixed, so they must be private). Linux-only: a Linux
// program in a Linux namespace.
#ifndef _WIN32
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
  std::uint16_t localPort = 0;
  bool ran = ns.Run([&] {
    // Until coturn is up nothing answers, so the probes listen briefly and are repeated.
    testutil::WaitUntil([&] {
      verdict = ProbeNAT(base::Stop(), "127.0.0.1", {3478, 3479}, unanswered());
      return verdict == "open";
    }, std::chrono::seconds(30));
    auto sock = ListenUDPPhysical();
    if (!sock.Ok()) return;
    viaMapped = MappedAddress(base::Stop(), sock.value, "127.0.0.1", 3478, answered());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.value.Native(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      localPort = ntohs(local.sin_port);
    }
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(verdict, "open") << turn.Stdout();
  // Only loopback in the namespace: the socket is bound to any address and the server sees it
  // come from 127.0.0.1 on its own port.
  ASSERT_NE(localPort, 0);
  EXPECT_EQ(viaMapped, mapped("127.0.0.1", localPort));
}
#endif

}  // namespace
}  // namespace ovelis::netutil
