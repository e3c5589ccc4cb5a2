/*
 * Runs the mDNS publisher against the fake responder, with addresses, host name, waits and limits
 * supplied through the fixture's options instead of the machine's. Each test builds a publisher,
 * starts it once or runs it on the fixture's runner thread, changes the shared state, owner or
 * addresses, and then checks the TXT records the responder was handed, the counts of attempts and
 * shutdowns, and the log. TearDown fires the stop, joins the runner and only then releases the
 * responder, so a shutdown that a test left stuck cannot hold up the join. Publishers made with
 * New live in the fixture, so they outlive that thread.
 */
#include "discovery/mdns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_responder.h"
#include "testutil/testutil.h"

namespace ovelis::discovery {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

sync::Artboard ab(std::string id, std::string name) {
  sync::Artboard a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  return a;
}

// The addresses the publisher sees, changed by the test.
struct Addrs {
  std::mutex mu;
  Strings list;
  void Set(Strings l) {
    std::lock_guard<std::mutex> g(mu);
    list = std::move(l);
  }
  // Reports the same list as both the candidates and the advertised addresses, so the ip= entry
  // follows Set directly and in the order given.
  netutil::IPv4Selection Select() {
    std::lock_guard<std::mutex> g(mu);
    netutil::IPv4Selection s;
    s.Candidates = list;
    s.Advertised = list;
    return s;
  }
};

class MDNSTest : public ::testing::Test {
 protected:
  // The host name "studio.local" yields the label "studio" in the instance name. The short
  // shutdown limit is the time a stuck shutdown is waited out, which keeps the stuck-responder
  // test fast.
  MDNSOptions Opts() {
    MDNSOptions o;
    o.Select = [this] { return addrs.Select(); };
    o.InterfaceReport = [] { return Strings{"eth0 [down] (no ipv4)", "route-src=none"}; };
    o.Hostname = [] { return std::string("studio.local"); };
    o.ShutdownLimit = 200ms;
    o.RefreshSettle = 5ms;
    return o;
  }
  // Owned by the fixture, so that it outlives the runner thread even when an assertion ends the test early.
  MDNSPublisher* New(MDNSOptions o) {
    // Logs go to the memory writer at debug level, so Logged can match debug messages as well as
    // info ones.
    pubs.push_back(std::make_unique<MDNSPublisher>(state, logging::Logger(mem, logging::Level::kDebug), responder, std::move(o)));
    return pubs.back().get();
  }
  bool Logged(const std::string& msg) {
    for (const auto& r : mem->Records()) {
      if (r.value("msg", "") == msg) return true;
    }
    return false;
  }
  // Runs the publisher until the test ends.
  void RunInBackground(MDNSPublisher& p, int port) {
    // The thread holds p by reference; this is sound only because p is owned by the fixture's pubs
    // and is destroyed after TearDown joins the thread.
    runner = std::thread([this, &p, port] { runErr = p.Run(stop, port); });
    // A fatal assertion inside a helper returns only from the helper, so the calling test goes on
    // even when registration never happened.
    ASSERT_TRUE(testutil::WaitUntil([&] { return p.Registered(); }));
  }
  // Release comes after the join. Any handle still blocked by Stick is woken here, while the
  // responder's own destructor calls Release once more.
  void TearDown() override {
    stop.Fire();
    if (runner.joinable()) runner.join();
    responder->Release();
  }

  sync::State state;
  Addrs addrs;
  std::shared_ptr<logging::MemoryWriter> mem = std::make_shared<logging::MemoryWriter>();
  std::shared_ptr<FakeResponder> responder = std::make_shared<FakeResponder>();
  std::vector<std::unique_ptr<MDNSPublisher>> pubs;
  base::Stop stop;
  std::thread runner;
  base::Error runErr;
};

// The state outlives the publisher (a plug-in session may end after it is gone): once destroyed,
// the publisher must hear nothing more. Under AddressSanitizer a late call is a use after free.
TEST_F(MDNSTest, DestroyedPublisherHearsNoMoreOfTheState) {
  // A writer thread keeps changing the state while 20 publishers are started and destroyed. The
  // done flag ends the writer early once the rounds are over.
  state.RegisterTool("figma");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000 && !done.load(); ++i) {
      state.SetArtboards("figma", {ab("a" + std::to_string(i % 3), "A")}, "");
      state.RegisterTool("sketch");
      state.UnregisterTool("sketch");
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto p = std::make_unique<MDNSPublisher>(state, logging::Logger(), responder, Opts());
    // Start returns an error value, so a false result means it succeeded.
    ASSERT_FALSE(p->Start(9527));
    p.reset();
  }
  done = true;
  writer.join();
}

TEST_F(MDNSTest, RegistrationAndTXT) {
  struct Case {
    const char* name;
    std::function<void(sync::State&)> setup;
    Strings ips;
    std::string owner;
    Strings want;
  };
  // The expected TXT order is version, tool, artboard, tools, uid, ip. When there is no tool, the
  // placeholders "unknown" and "-" are used, and tools, uid and ip are left out when empty. The
  // artboard ID "a 2" is kept raw, space included.
  const Case cases[] = {
      {"nothing at all", [](sync::State&) {}, {}, "", {"version=4", "tool=unknown", "artboard=-"}},
      {"everything",
       [](sync::State& s) {
         s.RegisterTool("figma");
         s.RegisterTool("sketch");
         s.SetArtboards("figma", {ab("a1", "Home"), ab("a 2", "Café")}, "a 2");
       },
       {"192.168.1.23", "10.0.0.5"},
       "3f9a0c11",
       {"version=4", "tool=figma", "artboard=a 2", "tools=figma,sketch", "uid=3f9a0c11", "ip=192.168.1.23,10.0.0.5"}},
      {"a tool without artboards, no owner", [](sync::State& s) { s.RegisterTool("xd"); }, {"10.0.0.5"}, "",
       {"version=4", "tool=xd", "artboard=-", "tools=xd", "ip=10.0.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync::State st;
    c.setup(st);
    addrs.Set(c.ips);
    // A fresh responder for each case, so Registrations and Shutdowns count only that case.
    auto r = std::make_shared<FakeResponder>();
    MDNSPublisher p(st, logging::Logger(), r, Opts());
    std::string owner = c.owner;
    p.SetOwnerFn([owner] { return owner; });
    ASSERT_FALSE(p.Start(9527));
    auto regs = r->Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].TXT, c.want);
    EXPECT_EQ(regs[0].IPv4s, c.ips);
    EXPECT_EQ(regs[0].Port, 9527);
    EXPECT_EQ(regs[0].Service, "_ovelis._tcp");
    EXPECT_EQ(regs[0].Domain, "local.");
    EXPECT_EQ(regs[0].Host, p.Host());
    EXPECT_EQ(regs[0].Instance, p.Instance());
    p.Stop();
    // The single handle registered by Start is shut down once by Stop.
    EXPECT_EQ(r->Shutdowns(), 1);
  }
}

TEST_F(MDNSTest, NamesAndSecondStart) {
  auto p = New(Opts());
  ASSERT_FALSE(p->Start(9527));
  // A second Start, even with another port, makes no second registration attempt.
  ASSERT_FALSE(p->Start(9600));
  EXPECT_EQ(responder->Attempts(), 1);
  std::string host = p->Host();
  // "ovelis-" is 7 bytes and is followed by 6 hex digits, 13 in all. The instance name reuses
  // those 6 digits after the host label "studio".
  ASSERT_EQ(host.size(), 13u);
  EXPECT_EQ(host.rfind("ovelis-", 0), 0u);
  EXPECT_EQ(host.find_first_not_of("0123456789abcdef", 7), std::string::npos) << host;
  EXPECT_EQ(p->Instance(), "Ovelis-studio-" + host.substr(7));
  EXPECT_TRUE(Logged("mdns published"));
  // No addresses were set, so either message is accepted.
  EXPECT_TRUE(Logged("mdns ip selection") || Logged("mdns: no usable LAN IPv4 found; advertising may not be reachable"));
}

TEST(MDNSNamesTest, HostLabels) {
  struct Case {
    const char* host;
    bool readable;
    const char* want;
  };
  // ".local" and then ".lan" are each stripped once, with case mattering. For example,
  // "pc.lan.local" becomes "pc.lan" and then "pc", while "a.local.lan" loses only ".lan". An empty
  // result, or a name flagged unreadable, falls back to "Ovelis".
  const Case cases[] = {
      {"studio.local", true, "studio"}, {"box.lan", true, "box"},     {"pc.lan.local", true, "pc"},
      {"PC.LOCAL", true, "PC.LOCAL"},   {".local", true, "Ovelis"},   {"", true, "Ovelis"},
      {"x", false, "Ovelis"},           {"a.local.lan", true, "a.local"},   {"box.lan.lan", true, "box.lan"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostLabelOf(c.host, c.readable), c.want) << c.host;
  EXPECT_EQ(instanceName("DESKTOP-7QK2M", "3f9a0c"), "Ovelis-DESKTOP-7QK2M-3f9a0c");
  // A DNS label holds 63 bytes; a long host name is cut, never in the middle of a character.
  std::string longName = std::string(47, 'a') + "\xc3\xa9" + "bbbb";
  // The name is 53 bytes: 47 of 'a', the two-byte é, then four of 'b'. The expected instance keeps
  // only the 47 'a', 61 bytes in all, so the é is dropped whole and never split.
  std::string inst = instanceName(longName, "3f9a0c");
  EXPECT_LE(inst.size(), 63u);
  EXPECT_EQ(inst, "Ovelis-" + std::string(47, 'a') + "-3f9a0c");
  std::string s = shortRandom();
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(MDNSTest, RefreshFollowsToolArtboardOwnerAndAddresses) {
  addrs.Set({"192.168.1.23"});
  std::atomic<int> ownerGen{0};
  auto p = New(Opts());
  p->SetOwnerFn([&] { return ownerGen.load() ? std::string("a1b2c3d4") : std::string(); });
  RunInBackground(*p, 9527);
  // Polls CurrentTXT until it equals the wanted list, then prints the last value seen on failure.
  auto waitTXT = [&](const Strings& want) {
    EXPECT_TRUE(testutil::WaitUntil([&] { return p->CurrentTXT() == want; })) << testing::PrintToString(p->CurrentTXT());
  };
  waitTXT({"version=4", "tool=unknown", "artboard=-", "ip=192.168.1.23"});
  state.RegisterTool("figma");
  waitTXT({"version=4", "tool=figma", "artboard=-", "tools=figma", "ip=192.168.1.23"});
  state.SetArtboards("figma", {ab("a1", "One"), ab("a2", "Two")}, "a1");
  waitTXT({"version=4", "tool=figma", "artboard=a1", "tools=figma", "ip=192.168.1.23"});
  state.SetActiveArtboard("figma", "a2");
  waitTXT({"version=4", "tool=figma", "artboard=a2", "tools=figma", "ip=192.168.1.23"});
  ownerGen = 1;
  p->RefreshOwner();
  waitTXT({"version=4", "tool=figma", "artboard=a2", "tools=figma", "uid=a1b2c3d4", "ip=192.168.1.23"});
  // The same addresses in another order are another record.
  addrs.Set({"10.0.0.5", "192.168.1.23"});
  p->RefreshIPs();
  waitTXT({"version=4", "tool=figma", "artboard=a2", "tools=figma", "uid=a1b2c3d4", "ip=10.0.0.5,192.168.1.23"});
  auto regs = responder->Registrations();
  // Six registrations: the first one, then the tool, artboards, active artboard, owner and
  // addresses. Each later one shut down its predecessor, which makes five shutdowns.
  ASSERT_EQ(regs.size(), 6u);
  EXPECT_EQ(regs.back().IPv4s, (Strings{"10.0.0.5", "192.168.1.23"}));
  EXPECT_EQ(responder->Shutdowns(), 5);
  EXPECT_TRUE(Logged("mdns txt refreshed"));

  // Changes that leave the record equal never touch the responder.
  auto img = std::make_shared<sync::ImageData>();
  img->ArtboardID = "a2";
  img->Format = "png";
  // An image update and re-setting the same active artboard leave the TXT unchanged, as do the two
  // refreshes below.
  state.UpdateImage("figma", img);
  state.SetActiveArtboard("figma", "a2");
  p->RefreshIPs();
  p->RefreshOwner();
  // A refresh request that is certainly handled after the ones above: the next change.
  state.SetActiveArtboard("figma", "a1");
  waitTXT({"version=4", "tool=figma", "artboard=a1", "tools=figma", "uid=a1b2c3d4", "ip=10.0.0.5,192.168.1.23"});
  // The seventh registration is the a1 change alone. Attempts equal to registrations means that
  // none of the no-op changes reached the responder, not even as a failed attempt.
  EXPECT_EQ(responder->Registrations().size(), 7u);
  EXPECT_EQ(responder->Attempts(), 7);

  stop.Fire();
  runner.join();
  EXPECT_TRUE(runErr.Is(base::ErrCanceled));
  EXPECT_FALSE(p->Registered());
  // Six replacements plus the final withdrawal when Run ends.
  EXPECT_EQ(responder->Shutdowns(), 7);
}

TEST_F(MDNSTest, OverlongTXTEntryIsLeftOutAndTheServiceStaysUp) {
  addrs.Set({"192.168.1.23"});
  auto p = New(Opts());
  RunInBackground(*p, 9527);
  state.RegisterTool("figma");
  // "artboard=" plus 300 bytes is 309, over the 255-byte TXT limit. Only that entry is dropped,
  // which leaves four entries.
  std::string longID(300, 'x');
  state.SetArtboards("figma", {ab(longID, "Long"), ab("short", "Short")}, longID);
  ASSERT_TRUE(testutil::WaitUntil([&] { return p->CurrentTXT().size() == 4 && p->CurrentTXT()[1] == "tool=figma"; }, 3s)) << testing::PrintToString(p->CurrentTXT());
  EXPECT_EQ(p->CurrentTXT(), (Strings{"version=4", "tool=figma", "tools=figma", "ip=192.168.1.23"}));
  EXPECT_TRUE(p->Registered());
  EXPECT_TRUE(Logged("mdns txt entry too long; left out"));
  for (const auto& r : responder->Registrations()) {
    for (const auto& e : r.TXT) EXPECT_LE(e.size(), 255u);
  }
  // An entry of exactly 255 bytes is kept.
  std::string id255(255 - std::string("artboard=").size(), 'y');
  state.SetArtboards("figma", {ab(id255, "Fits")}, id255);
  ASSERT_TRUE(testutil::WaitUntil([&] { return p->CurrentTXT().size() == 5; }));
  EXPECT_EQ(p->CurrentTXT()[2], "artboard=" + id255);
}

TEST_F(MDNSTest, StuckResponderIsAbandonedAfterItsLimit) {
  addrs.Set({"192.168.1.23"});
  auto p = New(Opts());
  RunInBackground(*p, 9527);
  // From here on every handle's Shutdown blocks until Release, although it counts itself first.
  responder->Stick();
  state.RegisterTool("figma");
  // The refresh waits out the stuck shutdown, then registers anew.
  ASSERT_TRUE(testutil::WaitUntil([&] { return responder->Registrations().size() == 2; }));
  // The old handle's shutdown is still blocked on its abandoned thread; the new record carries the
  // tool change.
  EXPECT_EQ(responder->Registrations()[1].TXT[1], "tool=figma");
  EXPECT_TRUE(Logged("mdns responder shutdown stuck (multicast recv blocked?) — abandoning old responder"));
  // Withdrawing at the end is bounded the same way: Run returns although the shutdown never does.
  stop.Fire();
  std::atomic<bool> joined{false};
  // Joined on a side thread, so a Run that never returns fails the wait instead of hanging the
  // test.
  std::thread j([&] {
    runner.join();
    joined = true;
  });
  EXPECT_TRUE(testutil::WaitUntil([&] { return joined.load(); }));
  // Wakes every blocked shutdown. Abandoned handles share the responder's core, so they stay
  // valid.
  responder->Release();
  j.join();
  // Shutdowns counts each call on entry, so 2 shows that the final withdrawal was attempted on the
  // stuck second handle.
  EXPECT_TRUE(testutil::WaitUntil([&] { return responder->Shutdowns() == 2; }));
}

TEST_F(MDNSTest, FailingResponderIsRetriedWithBackoff) {
  std::vector<std::chrono::milliseconds> waits;
  MDNSOptions o = Opts();
  // Records each backoff delay and returns at once. Returning Fired means the retry loop goes on
  // while the stop is unfired.
  o.Wait = [&](const base::Stop& s, std::chrono::milliseconds d) {
    waits.push_back(d);
    return s.Fired();
  };
  responder->FailNext(10);
  auto p = New(o);
  RunInBackground(*p, 9527);
  using ms = std::chrono::milliseconds;
  // Ten failures give ten waits, doubling from 1s and capped at 128s, and the eleventh attempt
  // succeeds.
  std::vector<ms> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 128s, 128s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(responder->Attempts(), 11);
  EXPECT_TRUE(Logged("mdns register failed; will retry"));
}

TEST_F(MDNSTest, StopDuringBackoffEndsRun) {
  // Registration never succeeds, so Run stays in backoff, and that is where the stop reaches it.
  responder->FailNext(1000);
  auto p = New(Opts());
  runner = std::thread([&] { runErr = p->Run(stop, 9527); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return responder->Attempts() >= 1; }));
  stop.Fire();
  runner.join();
  EXPECT_TRUE(runErr.Is(base::ErrCanceled));
  EXPECT_FALSE(p->Registered());
}

TEST_F(MDNSTest, FailedRefreshIsRetriedOnTheNextRequest) {
  addrs.Set({"192.168.1.23"});
  auto p = New(Opts());
  RunInBackground(*p, 9527);
  // Every attempt fails until cleared: the start-up refresh and the tool change may both still
  // be queued, and either may be the one that fails.
  responder->FailNext(1000);
  state.RegisterTool("figma");
  ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("mdns refresh failed"); }));
  // A failed refresh keeps the old record and registration.
  EXPECT_EQ(p->CurrentTXT()[1], "tool=unknown");
  EXPECT_TRUE(p->Registered());
  responder->FailNext(0);
  // Any refresh request retries, and the retry picks up the tool change that failed before. Failed
  // attempts add no registration, so the count is 2.
  p->RefreshIPs();
  ASSERT_TRUE(testutil::WaitUntil([&] { return p->CurrentTXT().size() > 1 && p->CurrentTXT()[1] == "tool=figma"; }));
  EXPECT_EQ(responder->Registrations().size(), 2u);
}

}  // namespace
}  // namespace ovelis::discovery
