/*
 * Tests the choice of which local IPv4 addresses to advertise. SelectIPv4s takes a System, whose
 * Interfaces and RouteSource functions list the adapters and give the default route's source
 * address. It keeps IPv4 addresses on adapters that are up, not loopback and not virtual by name,
 * drops loopback, link-local, CGNAT and benchmarking addresses and duplicates, and puts a usable
 * route source first as the primary. InterfaceReport describes the same inputs line by line for
 * diagnosis. Most tests feed fake Systems; one checks the real host for consistency, and on Linux
 * one builds real interfaces in a private network namespace.
 */
#include "netutil/ips.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#ifndef _WIN32
#include "testutil/netns.h"
#endif

namespace ovelis::netutil {
namespace {

using Strings = std::vector<std::string>;

// Parses text into address bytes, 4 for IPv4 and 16 for IPv6. On a typo it fails the test and
// returns an empty value, so a bad table entry is reported rather than misread.
IP ip(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) {
    ADD_FAILURE() << "bad address in test: " << text;
    return {};
  }
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return IP(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return IP(b.begin(), b.end());
}

// Builds an adapter that is up and not loopback unless told otherwise, with each address parsed by
// ip.
NetInterface itf(std::string name, std::initializer_list<const char*> addrs, bool up = true, bool loopback = false) {
  NetInterface n;
  n.Name = std::move(name);
  n.Up = up;
  n.Loopback = loopback;
  for (const char* a : addrs) n.Addrs.push_back(ip(a));
  return n;
}

// A System whose functions return copies of the given adapters and route source. A missing route
// gives nullopt, as if there were no default route.
System fake(std::vector<NetInterface> ifs, std::optional<std::string> route) {
  System s;
  s.Interfaces = [ifs] { return base::Result<std::vector<NetInterface>>(ifs); };
  s.RouteSource = [route]() -> std::optional<IP> {
    if (!route) return std::nullopt;
    return ip(*route);
  };
  return s;
}

TEST(IPsTest, VirtualNames) {
  struct Case {
    const char* name;
    bool virt;
  };
  // Names are matched regardless of case, as Bridge100 and Ham0 show. Ordinary wired and wireless
  // names, the empty name and a one-letter name are not virtual.
  const Case cases[] = {
      {"utun3", true},       {"vEthernet (Default Switch)", true}, {"docker0", true},  {"Bridge100", true},
      {"Tailscale", true},   {"AP-Link", true},    {"ap1", true},    {"hamachi", true},  {"Ham0", true},
      {"wg0", true},         {"ZeroTier", false},  {"zt5", true},    {"VirtualBox Host-Only", false},
      {"vboxnet0", true},    {"veth9a", true},     {"llw0", true},   {"awdl0", true},    {"anpi0", true},
      {"PPP adapter", true}, {"tap-windows", true}, {"gif0", true},  {"stf0", true},     {"radmin VPN", true},
      {"vmnet8", true},      {"ipsec0", true},     {"tun0", true},
      {"Ethernet", false},   {"Wi-Fi", false},     {"WLAN", false},  {"eth0", false},    {"wlan0", false},
      {"en0", false},        {"", false},          {"a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVirtualName(c.name), c.virt) << c.name;
}

TEST(IPsTest, UnreachableRanges) {
  struct Case {
    const char* addr;
    bool unreachable;
  };
  const Case cases[] = {
      {"100.64.0.0", true},     {"100.101.5.7", true},   {"100.127.255.255", true},
      {"100.63.255.255", false}, {"100.128.0.1", false},
      {"198.18.0.0", true},     {"198.19.255.255", true}, {"198.17.255.255", false}, {"198.20.0.1", false},
      {"192.168.1.1", false},   {"8.8.8.8", false},
      {"::ffff:100.64.1.1", true}, {"::ffff:10.0.0.1", false},
      {"fe80::1", true},        {"2001:db8::1", true},   {"::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnreachableRange(ip(c.addr)), c.unreachable) << c.addr;
  // An empty or 3-byte value is not a valid address and counts as unreachable.
  EXPECT_TRUE(isUnreachableRange(IP{}));
  EXPECT_TRUE(isUnreachableRange(IP{1, 2, 3}));
}

TEST(IPsTest, BenchmarkNet) {
  EXPECT_TRUE(kBenchmarkNet.Contains(ip("198.18.0.1")));
  EXPECT_TRUE(kBenchmarkNet.Contains(ip("198.19.255.255")));
  // The mapped IPv6 form falls inside the IPv4 range; the native IPv6 address tested here does
  // not.
  EXPECT_TRUE(kBenchmarkNet.Contains(ip("::ffff:198.18.3.4")));
  EXPECT_FALSE(kBenchmarkNet.Contains(ip("198.20.0.1")));
  EXPECT_FALSE(kBenchmarkNet.Contains(ip("198.17.255.255")));
  EXPECT_FALSE(kBenchmarkNet.Contains(ip("2001:db8::1")));
}

TEST(IPsTest, MergePrimary) {
  struct Case {
    Strings list;
    const char* primary;
    Strings want;
  };
  // A non-empty primary goes first, and only its first equal element is removed from the rest. An
  // empty primary leaves the list unchanged.
  const Case cases[] = {
      {{"10.0.0.5", "192.168.1.23"}, "192.168.1.23", {"192.168.1.23", "10.0.0.5"}},
      {{"10.0.0.5", "192.168.1.23"}, "", {"10.0.0.5", "192.168.1.23"}},
      {{"10.0.0.5"}, "10.0.0.5", {"10.0.0.5"}},
      {{"10.0.0.5"}, "172.16.0.1", {"172.16.0.1", "10.0.0.5"}},  // absent primary still goes first
      {{}, "172.16.0.1", {"172.16.0.1"}},
      {{"a", "b", "a"}, "a", {"a", "b", "a"}},  // only the first equal element is removed
  };
  for (const auto& c : cases) EXPECT_EQ(mergePrimary(c.list, c.primary), c.want) << c.primary;
}

TEST(IPsTest, Selection) {
  struct Case {
    const char* name;
    std::vector<NetInterface> ifs;
    std::optional<std::string> route;
    Strings candidates;
    const char* primary;
    Strings advertised;
  };
  // Candidates are IPv4 addresses, mapped ones included, from adapters that are up, not loopback
  // and not virtual by name. Loopback, link-local, CGNAT and benchmarking addresses are dropped,
  // and the rest are kept in first-seen order without duplicates. The primary is the route source
  // only if it is IPv4, usable, and not on a virtual-named adapter, even a down one; it need not
  // be a candidate.
  const std::vector<Case> cases = {
      {"only virtual adapters",
       {itf("utun3", {"10.8.0.2"}), itf("vEthernet (Default Switch)", {"172.22.64.1"}), itf("docker0", {"172.17.0.1"})},
       "10.8.0.2", {}, "", {}},
      {"primary moves to the front",
       {itf("Ethernet", {"10.0.0.5"}), itf("Wi-Fi", {"192.168.1.23"})},
       "192.168.1.23", {"10.0.0.5", "192.168.1.23"}, "192.168.1.23", {"192.168.1.23", "10.0.0.5"}},
      {"default route through a VPN adapter",
       {itf("Wi-Fi", {"192.168.1.23"}), itf("wg0", {"10.6.0.2"})},
       "10.6.0.2", {"192.168.1.23"}, "", {"192.168.1.23"}},
      {"route source in CGNAT range",
       {itf("Ethernet", {"100.101.5.7", "100.63.255.255", "100.128.0.1"})},
       "100.101.5.7", {"100.63.255.255", "100.128.0.1"}, "", {"100.63.255.255", "100.128.0.1"}},
      {"benchmarking range",
       {itf("Ethernet", {"198.19.255.255", "198.18.0.1", "198.20.0.1"})},
       "198.18.0.1", {"198.20.0.1"}, "", {"198.20.0.1"}},
      {"duplicate address listed once at the first adapter",
       {itf("Ethernet", {"10.0.0.5"}), itf("Wi-Fi", {"192.168.1.23", "10.0.0.5"}), itf("WLAN", {"10.0.0.5"})},
       std::nullopt, {"10.0.0.5", "192.168.1.23"}, "", {"10.0.0.5", "192.168.1.23"}},
      {"down, loopback, link-local and IPv6 are skipped",
       {itf("lo", {"127.0.0.1", "::1"}, true, true), itf("eth1", {"10.1.1.1"}, false),
        itf("eth0", {"fe80::1", "169.254.3.3", "2001:db8::5", "::ffff:192.168.5.5", "127.0.0.2"})},
       "192.168.5.5", {"192.168.5.5"}, "192.168.5.5", {"192.168.5.5"}},
      {"loopback or link-local route source is no primary",
       {itf("eth0", {"10.0.0.1"})}, "127.0.0.1", {"10.0.0.1"}, "", {"10.0.0.1"}},
      {"link-local route source", {itf("eth0", {"10.0.0.1"})}, "169.254.9.9", {"10.0.0.1"}, "", {"10.0.0.1"}},
      {"IPv6 route source gives no primary", {itf("eth0", {"10.0.0.1"})}, "2001:db8::1", {"10.0.0.1"}, "",
       {"10.0.0.1"}},
      {"public address is a candidate", {itf("eth0", {"203.0.113.7"})}, "203.0.113.7", {"203.0.113.7"},
       "203.0.113.7", {"203.0.113.7"}},
      {"primary on a down virtual adapter still counts as virtual",
       {itf("eth0", {"10.0.0.1"}), itf("tun0", {"10.9.9.9"}, false)}, "10.9.9.9", {"10.0.0.1"}, "", {"10.0.0.1"}},
      {"primary not among candidates still goes first",
       {itf("eth0", {"10.0.0.1"}), itf("eth1", {"10.2.0.1"}, false)}, "10.2.0.1", {"10.0.0.1"}, "10.2.0.1",
       {"10.2.0.1", "10.0.0.1"}},
      {"no network at all", {}, std::nullopt, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In every case the advertised list is the primary followed by the other candidates, and
    // Selected is its first element or empty text.
    auto sel = SelectIPv4s(fake(c.ifs, c.route));
    EXPECT_EQ(sel.Candidates, c.candidates);
    EXPECT_EQ(sel.Primary, c.primary);
    EXPECT_EQ(sel.Advertised, c.advertised);
    EXPECT_EQ(sel.Selected(), c.advertised.empty() ? "" : c.advertised.front());
  }
}

TEST(IPsTest, ListingFailures) {
  System broken;
  broken.Interfaces = [] { return base::Result<std::vector<NetInterface>>(base::Error::New("operation not permitted")); };
  broken.RouteSource = [] { return std::optional<IP>(ip("192.168.1.2")); };
  auto sel = SelectIPv4s(broken);
  EXPECT_TRUE(sel.Candidates.empty());
  // The route source alone still passes: nothing shows it to be virtual.
  EXPECT_EQ(sel.Primary, "192.168.1.2");
  // A listing error replaces the whole report with one line, leaving out even the route line.
  EXPECT_EQ(InterfaceReport(broken), (Strings{"interfaces: error operation not permitted"}));

  // One interface whose addresses cannot be read is skipped, the others still count.
  auto bad = itf("eth0", {"10.0.0.1"});
  // AddrErr marks one adapter whose addresses could not be read, so its listed address is ignored.
  bad.AddrErr = base::Error::New("no");
  auto s = fake({bad, itf("eth1", {"10.0.0.2"})}, std::nullopt);
  EXPECT_EQ(SelectIPv4s(s).Candidates, (Strings{"10.0.0.2"}));
  // The unreadable adapter still appears in the report, with no IPv4 shown.
  EXPECT_EQ(InterfaceReport(s), (Strings{"eth0 (no ipv4)", "eth1 10.0.0.2(ok)", "route-src=none"}));

  // A System with neither function set advertises nothing.
  EXPECT_TRUE(SelectIPv4s(System{}).Advertised.empty());
}

TEST(IPsTest, Report) {
  auto s = fake(
      {
          itf("Wi-Fi", {"192.168.1.23", "fe80::1"}),
          itf("vEthernet (WSL)", {"172.22.64.1"}),
          itf("Loopback Pseudo-Interface 1", {"127.0.0.1"}, true, true),
          itf("Ethernet 2", {}, false),
          itf("Ethernet 3", {"203.0.113.9", "169.254.10.1", "100.64.0.1", "198.18.1.1", "172.31.0.1", "10.1.2.3",
                             "172.32.0.1"}),
          itf("utun9", {"fe80::2"}, false, true),
      },
      "192.168.1.23");
  // Each line gives the adapter name, any flags in brackets, then each IPv4 with its verdict; IPv6
  // addresses are left out, and an adapter without IPv4 shows (no ipv4). Flagged adapters still
  // get a verdict per address. Public is added to ok addresses outside the private blocks, so
  // 172.31 is private while 172.32 is public.
  EXPECT_EQ(InterfaceReport(s), (Strings{
                                    "Wi-Fi 192.168.1.23(ok)",
                                    "vEthernet (WSL) [virtual-name] 172.22.64.1(ok)",
                                    "Loopback Pseudo-Interface 1 [loopback] 127.0.0.1(loopback)",
                                    "Ethernet 2 [down] (no ipv4)",
                                    "Ethernet 3 203.0.113.9(ok,public) 169.254.10.1(link-local) 100.64.0.1(cgnat/bench) "
                                    "198.18.1.1(cgnat/bench) 172.31.0.1(ok) 10.1.2.3(ok) 172.32.0.1(ok,public)",
                                    "utun9 [down,loopback,virtual-name] (no ipv4)",
                                    "route-src=192.168.1.23",
                                }));
  // The route line is unfiltered.
  EXPECT_EQ(InterfaceReport(fake({}, "100.100.1.1")), (Strings{"route-src=100.100.1.1"}));
  // Without a route source, the last line reads none.
  EXPECT_EQ(InterfaceReport(fake({}, std::nullopt)), (Strings{"route-src=none"}));
}

// The real machine: whatever its interfaces, the selection and the report agree. Every candidate
// is an address the report calls usable on an adapter that is up and not virtual, each usable one
// of those is a candidate, and the advertised list is the primary followed by the others.
TEST(IPsTest, HostSelectionIsConsistent) {
  // Runs against the host's real adapters, so the expectations are derived from the report rather
  // than fixed.
  auto sel = SelectIPv4s();
  auto report = InterfaceReport();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back().rfind("route-src=", 0), 0u) << report.back();
  Strings usable;
  // The last line is the route line, so it is left out.
  for (std::size_t i = 0; i + 1 < report.size(); ++i) {
    const std::string& line = report[i];
    if (line.find(" [") != std::string::npos) continue;  // flagged down, loopback or virtual
    std::size_t at = 0;
    // Each "(ok" marker, in either (ok) or (ok,public), follows an address that starts just after
    // the preceding space.
    while ((at = line.find("(ok", at)) != std::string::npos) {
      std::size_t start = line.rfind(' ', at) + 1;
      std::string addr = line.substr(start, at - start);
      // Only the first sighting is kept, matching how duplicate candidates are dropped in
      // first-seen order.
      if (std::find(usable.begin(), usable.end(), addr) == usable.end()) usable.push_back(addr);
      // Skips past the marker before searching again.
      at += 3;
    }
  }
  EXPECT_EQ(sel.Candidates, usable);
  // No candidate lies in a range that isUnreachableRange rejects.
  for (const auto& c : sel.Candidates) EXPECT_FALSE(isUnreachableRange(ip(c))) << c;
  Strings want;
  if (!sel.Primary.empty()) want.push_back(sel.Primary);
  for (const auto& c : sel.Candidates) {
    if (c != sel.Primary) want.push_back(c);
  }
  EXPECT_EQ(sel.Advertised, want);
}


// Linux-only from here: network namespaces and veth links are Linux's.
#ifndef _WIN32
// Real interfaces in a private network namespace: physical-looking veth names, a CGNAT and a
// benchmarking address, a virtual-named tunnel, a down link. Nothing here reaches the host's
// network; the route probe only asks the namespace's routing table.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the namespace name distinct between concurrent runs.
    ns_ = "ovnetutil" + std::to_string(getpid());
    // Creating a namespace takes privileges; without them the test is skipped rather than failed.
    if (testutil::RunQuiet({"ip", "netns", "add", ns_}) != 0) GTEST_SKIP() << "cannot create a network namespace";
    // Set only once the namespace exists, so TearDown deletes only what SetUp created.
    created_ = true;
    // Three veth pairs with fixed interface indexes, and the expected report lists adapters in
    // that index order. eth7 is never brought up, wg5 is up with no address, and one address sits
    // on both eth5 and wlan5 to test deduplication.
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", "eth5", "index", "20", "type", "veth", "peer", "name", "wlan5", "index", "30"},
        {"link", "add", "docker5", "index", "40", "type", "veth", "peer", "name", "eth7", "index", "50"},
        {"link", "add", "tun5", "index", "60", "type", "veth", "peer", "name", "wg5", "index", "61"},
        {"addr", "add", "192.168.77.5/24", "dev", "eth5"},
        {"addr", "add", "100.64.3.4/24", "dev", "eth5"},
        {"addr", "add", "169.254.1.5/16", "dev", "eth5"},
        {"addr", "add", "10.77.0.5/24", "dev", "wlan5"},
        {"addr", "add", "198.18.0.9/24", "dev", "wlan5"},
        {"addr", "add", "192.168.77.5/32", "dev", "wlan5"},
        {"addr", "add", "203.0.113.7/24", "dev", "wlan5", "label", "wlan5:pub"},
        {"addr", "add", "172.20.0.1/24", "dev", "docker5"},
        {"addr", "add", "10.88.0.1/24", "dev", "eth7"},
        {"addr", "add", "10.99.0.1/24", "dev", "tun5"},
        {"link", "set", "eth5", "up"},
        {"link", "set", "wlan5", "up"},
        {"link", "set", "docker5", "up"},
        {"link", "set", "tun5", "up"},
        {"link", "set", "wg5", "up"},
    };
    for (const auto& s : steps) {
      std::vector<std::string> cmd = {"ip", "-n", ns_};
      cmd.insert(cmd.end(), s.begin(), s.end());
      ASSERT_EQ(testutil::RunQuiet(cmd), 0) << testing::PrintToString(cmd);
    }
  }
  void TearDown() override {
    if (created_) {
      EXPECT_EQ(testutil::RunQuiet({"ip", "netns", "del", ns_}), 0);
    }
  }

  // Runs ip route inside the namespace with the given arguments and fails the test if the command
  // fails.
  void Route(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"ip", "-n", ns_, "route"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    ASSERT_EQ(testutil::RunQuiet(cmd), 0) << testing::PrintToString(cmd);
  }

  // Runs fn on a thread that has joined the namespace; the rest of the process stays outside.
  template <class F>
  void InNamespace(F fn) {
    std::string err;
    std::thread th([&] {
      // Joining the network namespace changes only this thread's view, and O_CLOEXEC keeps the
      // descriptor from passing to child processes.
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        // The failure is recorded here rather than asserted, and checked after join on the test's
        // own thread.
        err = "setns failed";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      fn();
    });
    th.join();
    ASSERT_EQ(err, "");
  }

  std::string ns_;
  bool created_ = false;
};

TEST_F(NamespaceTest, SelectionAndReportOnRealInterfaces) {
  struct Case {
    const char* name;
    std::vector<std::string> route;  // "route replace ..." arguments; empty = no default route
    const char* routeSrc;
    const char* primary;
    Strings advertised;
  };
  // The same three candidates in every case. The CGNAT, benchmarking and link-local addresses, the
  // duplicate, the down eth7, and the virtual-named docker5 and tun5 are all left out.
  const Strings candidates = {"192.168.77.5", "10.77.0.5", "203.0.113.7"};
  // Each case replaces the default route left by the one before, so order matters: the last case
  // deletes a route that earlier cases created. A route through the CGNAT source or through the
  // virtual tun5 gives no primary.
  const Case cases[] = {
      {"through wlan5", {"replace", "default", "via", "10.77.0.1", "dev", "wlan5"}, "10.77.0.5", "10.77.0.5",
       {"10.77.0.5", "192.168.77.5", "203.0.113.7"}},
      {"through eth5", {"replace", "default", "via", "192.168.77.1", "dev", "eth5"}, "192.168.77.5",
       "192.168.77.5", candidates},
      {"through the CGNAT address",
       {"replace", "default", "via", "100.64.3.1", "dev", "eth5", "src", "100.64.3.4"}, "100.64.3.4", "", candidates},
      {"through a virtual tunnel", {"replace", "default", "via", "10.99.0.2", "dev", "tun5"}, "10.99.0.1", "",
       candidates},
      {"no default route", {"del", "default"}, nullptr, "", candidates},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route(c.route);
    IPv4Selection sel;
    Strings report;
    Strings usable;
    InNamespace([&] {
      sel = SelectIPv4s();
      usable = UsableIPv4s();
      report = InterfaceReport();
    });
    EXPECT_EQ(sel.Candidates, candidates);
    EXPECT_EQ(sel.Primary, c.primary);
    EXPECT_EQ(sel.Advertised, c.advertised);
    // UsableIPv4s returns the advertised list directly.
    EXPECT_EQ(usable, c.advertised);
    // Every case advertises the three candidates, so front() has an element.
    EXPECT_EQ(sel.Selected(), c.advertised.front());
    // The labelled address is reported under wlan5, and the down and virtual adapters still get a
    // verdict for each address.
    const Strings want = {
        "lo [loopback] 127.0.0.1(loopback)",
        "eth5 192.168.77.5(ok) 100.64.3.4(cgnat/bench) 169.254.1.5(link-local)",
        "wlan5 10.77.0.5(ok) 198.18.0.9(cgnat/bench) 192.168.77.5(ok) 203.0.113.7(ok,public)",
        "docker5 [virtual-name] 172.20.0.1(ok)",
        "eth7 [down] 10.88.0.1(ok)",
        "tun5 [virtual-name] 10.99.0.1(ok)",
        "wg5 [virtual-name] (no ipv4)",
        c.routeSrc ? std::string("route-src=") + c.routeSrc : "route-src=none",
    };
    EXPECT_EQ(report, want);
  }
}

#endif

}  // namespace
}  // namespace ovelis::netutil
