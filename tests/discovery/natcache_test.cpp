/*
 * Checks how NATCache keeps a NAT verdict. Through the fixture's options it reads the address set,
 * the clock and the probe, and the fixture can move the clock, change the address key, hold the
 * probe running or make it return an empty verdict. Ensure extracts the signaling host from a URL
 * and probes it, and Cached returns a stored verdict only while the address key is unchanged and
 * the verdict is no more than 30 minutes old.
 */
#include "discovery/natcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testutil/testutil.h"

namespace ovelis::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::mutex mu;
  std::string key = "192.168.1.23";
  // The clock moves only through Advance, which makes the cache's age exact.
  Clock::time_point now = Clock::time_point(1000h);
  std::atomic<int> probes{0};
  std::string verdict = "cone";
  std::atomic<bool> hold{false};
  std::string host;

  NATCache::Options Opts() {
    NATCache::Options o;
    o.AddrKey = [this] {
      std::lock_guard<std::mutex> l(mu);
      return key;
    };
    o.Now = [this] {
      std::lock_guard<std::mutex> l(mu);
      return now;
    };
    // Counts every probe, spins while hold is set unless its stop fires, and records the host it
    // was given.
    o.Probe = [this](const base::Stop& stop, const std::string& h) {
      ++probes;
      while (hold && !stop.Fired()) std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> l(mu);
      host = h;
      return verdict;
    };
    return o;
  }
  void Advance(Clock::duration d) {
    std::lock_guard<std::mutex> l(mu);
    now += d;
  }
};

TEST(NATCacheTest, CachesByAddressesAndAge) {
  Fixture f;
  NATCache c(f.Opts());
  logging::Logger log;
  EXPECT_EQ(c.Cached(), "");
  // The host comes from the URL with the scheme, port and path removed.
  EXPECT_EQ(c.Ensure(base::Stop(), "wss://signal.example.test:8443/ws", log), "cone");
  EXPECT_EQ(f.host, "signal.example.test");
  EXPECT_EQ(c.Cached(), "cone");
  // Another URL for the same host is served from the cache, so no second probe is made.
  EXPECT_EQ(c.Ensure(base::Stop(), "wss://signal.example.test/ws", log), "cone");
  EXPECT_EQ(f.probes, 1);
  // Exactly 30 minutes is still fresh, while one millisecond more is stale.
  f.Advance(30min);
  EXPECT_EQ(c.Cached(), "cone") << "30 minutes old is still fresh";
  f.Advance(1ms);
  EXPECT_EQ(c.Cached(), "");
  EXPECT_EQ(c.Ensure(base::Stop(), "wss://signal.example.test/ws", log), "cone");
  EXPECT_EQ(f.probes, 2);
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.key = "192.168.1.23,10.0.0.5";
  }
  // Changing the address key empties the cache, even though the clock did not move.
  EXPECT_EQ(c.Cached(), "") << "another address set";
}

TEST(NATCacheTest, InconclusiveIsNotCachedAndBadURLsProbeNothing) {
  Fixture f;
  // An empty verdict is inconclusive and is never stored, so each Ensure probes again.
  f.verdict = "";
  NATCache c(f.Opts());
  auto mem = std::make_shared<logging::MemoryWriter>();
  logging::Logger log(mem, logging::Level::kInfo);
  EXPECT_EQ(c.Ensure(base::Stop(), "wss://[2001:db8::1]:443/ws", log), "");
  EXPECT_EQ(f.host, "2001:db8::1");
  // The IPv6 host loses its brackets before it reaches the probe.
  EXPECT_EQ(c.Ensure(base::Stop(), "wss://signal.example.test/ws", log), "");
  EXPECT_EQ(f.probes, 2);
  // Neither a URL with no host nor an empty string starts a probe.
  EXPECT_EQ(c.Ensure(base::Stop(), "not a url at all", log), "");
  EXPECT_EQ(c.Ensure(base::Stop(), "", log), "");
  EXPECT_EQ(f.probes, 2);
  auto recs = mem->Records();
  // The four Ensure calls leave four info records, and the first logs the empty verdict as
  // "inconclusive".
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["msg"], "nat probe");
  EXPECT_EQ(recs[0]["verdict"], "inconclusive");
}

TEST(NATCacheTest, ConcurrentCallersShareOneProbe) {
  Fixture f;
  // Holds the first probe, so that later callers arrive while it is still running.
  f.hold = true;
  NATCache c(f.Opts());
  logging::Logger log;
  std::string a, b;
  std::thread t1([&] { a = c.Ensure(base::Stop(), "wss://h.example.test/ws", log); });
  // Waiting until t1's probe has started makes t2 join that probe instead of starting its own.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.probes == 1; }));
  std::thread t2([&] { b = c.Ensure(base::Stop(), "wss://h.example.test/ws", log); });
  // A waiter whose own stop fires gives up with no verdict; the probe goes on.
  base::Stop impatient;
  std::thread t3([&] { EXPECT_EQ(c.Ensure(impatient, "wss://h.example.test/ws", log), ""); });
  impatient.Fire();
  t3.join();
  f.hold = false;
  t1.join();
  t2.join();
  EXPECT_EQ(a, "cone");
  EXPECT_EQ(b, "cone");
  // Both waiters got the verdict of the single probe.
  EXPECT_EQ(f.probes, 1);
}

TEST(NATCacheTest, SignalingHost) {
  // Port, path and query are dropped and IPv6 brackets removed, and anything without a host gives
  // an empty string.
  EXPECT_EQ(signalingHost("wss://signal.example.test:8443/ws?x=1"), "signal.example.test");
  EXPECT_EQ(signalingHost("ws://127.0.0.1:9000/ws"), "127.0.0.1");
  EXPECT_EQ(signalingHost("wss://[::1]:9/ws"), "::1");
  EXPECT_EQ(signalingHost("::::"), "");
}

}  // namespace
}  // namespace ovelis::discovery
