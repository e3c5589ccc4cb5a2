/*
 * Tests the listener watchdog and its helpers: DurationText's compact duration format, DialTCP
 * against a real loopback socket, and watchListeners driven by a scripted dialer and clock. Script
 * decides every dial's outcome and moves its clock only when a dial happens. Dead records which
 * listeners the watcher reported dead. runWatch runs the watcher on a thread until a condition
 * holds, then fires the stop and joins. This lets the tests count exact dials and check the logged
 * failure records without real waiting.
 */
#include "lifecycle/listenerwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testutil/testutil.h"

namespace ovelis::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, WholeSeconds) {
  EXPECT_EQ(DurationText(0s), "0s");
  EXPECT_EQ(DurationText(45s), "45s");
  // Only whole units are written, largest first, and every lower unit appears once a larger one
  // does: 3600 s is 1h0m0s. A negative sign goes in front.
  EXPECT_EQ(DurationText(65s), "1m5s");
  EXPECT_EQ(DurationText(3600s), "1h0m0s");
  EXPECT_EQ(DurationText(-65s), "-1m5s");
}

TEST(DialTCP, RefusedCarriesTheErrnoAndListeningSucceeds) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io);
  acc.open(boost::asio::ip::tcp::v4());
  acc.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  // Bound but not listening: refused.
  base::Error err = DialTCP(addr, 1000ms);
  // A bound socket that is not yet listening refuses the connection, and the errno survives the
  // wrapping so Is can match it.
  EXPECT_TRUE(err.Is(std::errc::connection_refused)) << err.Text();
  acc.listen(4);
  EXPECT_FALSE(DialTCP(addr, 1000ms)) << DialTCP(addr, 1000ms).Text();
  acc.close();
  // An address that cannot be parsed still yields an error, which converts to true.
  EXPECT_TRUE(DialTCP("nonsense", 100ms));
}

// A scripted world: each address answers from a list of outcomes; time moves only when told.
struct Script {
  std::mutex mu;
  std::map<std::string, std::vector<int>> outcomes;  // 0 ok, ECONNREFUSED, ETIMEDOUT
  std::map<std::string, int> dials;
  base::Clock::time_point now = base::Clock::time_point(1000s);
  std::chrono::seconds step{0};  // how far the clock moves per dial

  base::Error dial(const std::string& addr) {
    std::lock_guard<std::mutex> l(mu);
    // Counts dials per address, and the count picks the outcome. Past the end of the list the last
    // outcome repeats, so {ECONNREFUSED} refuses forever and an empty list always succeeds.
    int n = dials[addr]++;
    // The clock moves by step on each dial, before the outcome is chosen. With step 20 s, the
    // clock reads 1020 s after the first dial.
    now += step;
    auto& o = outcomes[addr];
    int r = o.empty() ? 0 : o[std::min<std::size_t>(n, o.size() - 1)];
    // Failures are wrapped like a real dial error, so the watcher sees both the text and the
    // errno.
    return r == 0 ? base::Error() : base::Error::Wrap("dial tcp " + addr, base::Error::FromCode(std::make_error_code(std::errc(r))));
  }
};

struct Dead {
  std::mutex mu;
  std::vector<std::string> names;
  void add(const std::string& n) {
    std::lock_guard<std::mutex> l(mu);
    names.push_back(n);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(mu);
    return names;
  }
};

void runWatch(Script& s, Dead& dead, std::vector<ListenerEntry> entries, const logging::Logger& log,
              const std::function<bool()>& until) {
  base::Stop stop;
  // Millisecond timings keep each round short. The watcher's clock reads Script's now under the
  // same mutex, so only dials move time.
  WatchTiming timing{1ms, 1ms, 1ms, 60s};
  std::thread t([&] {
    watchListeners(stop, log, entries, [&](const std::string& n, const base::Error&) { dead.add(n); }, timing,
                   [&](const std::string& a, std::chrono::milliseconds) { return s.dial(a); },
                   [&] {
                     std::lock_guard<std::mutex> l(s.mu);
                     return s.now;
                   });
  });
  EXPECT_TRUE(testutil::WaitUntil(until));
  // The stop fires once the condition holds or WaitUntil gives up. Either way the thread is joined
  // before the caller reads the shared state.
  stop.Fire();
  t.join();
}

TEST(WatchListeners, RefusedTwiceInARowIsDeadOnceAndNotProbedAgain) {
  Script s;
  s.outcomes["a"] = {ECONNREFUSED};
  s.outcomes["b"] = {ECONNREFUSED};
  Dead dead;
  auto mem = std::make_shared<logging::MemoryWriter>();
  runWatch(s, dead, {{"pluginbus", [] { return std::string("a"); }}, {"lanserver", [] { return std::string("b"); }}},
           logging::Logger(mem, logging::Level::kInfo), [&] { return dead.get().size() == 2; });
  EXPECT_EQ(dead.get(), (std::vector<std::string>{"pluginbus", "lanserver"}));
  std::lock_guard<std::mutex> l(s.mu);
  // Two refusals in a row mark a listener dead, and it is not dialled again afterwards, so each
  // address sees exactly two dials.
  EXPECT_EQ(s.dials["a"], 2);
  EXPECT_EQ(s.dials["b"], 2);
  auto recs = mem->Records();
  ASSERT_GE(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "listener self-dial failed");
  EXPECT_EQ(recs[0]["listener"], "pluginbus");
  // The first record is the first failure: one consecutive failure, flagged as refused, with no
  // time elapsed because step is 0.
  EXPECT_EQ(recs[0]["consecutive"], 1);
  EXPECT_EQ(recs[0]["refused"], true);
  EXPECT_EQ(recs[0]["failingFor"], "0s");
}

TEST(WatchListeners, TimeoutsAreDeadOnlyAfterTheWindowAndSuccessClearsTheRun) {
  Script s;
  s.step = 20s;  // each dial is 20 s after the previous one
  // Two failures, a success, then failures until the window passes.
  s.outcomes["a"] = {ETIMEDOUT, ETIMEDOUT, 0, ETIMEDOUT, ETIMEDOUT, ETIMEDOUT, ETIMEDOUT, ETIMEDOUT};
  Dead dead;
  auto mem = std::make_shared<logging::MemoryWriter>();
  runWatch(s, dead, {{"pluginbus", [] { return std::string("a"); }}}, logging::Logger(mem, logging::Level::kInfo),
           [&] { return !dead.get().empty(); });
  std::lock_guard<std::mutex> l(s.mu);
  // Failure run starts at dial 4 (t0); dials 5, 6 are at +20 s, +40 s; dial 7 at +60 s closes the window.
  EXPECT_EQ(s.dials["a"], 7);
  auto recs = mem->Records();
  EXPECT_EQ(recs.back()["failingFor"], "1m0s");
  // The run counts dials 4 to 7. The two timeouts before the success were cleared, and 40 s of
  // timeouts was not yet enough to call the listener dead.
  EXPECT_EQ(recs.back()["consecutive"], 4);
}

TEST(WatchListeners, EmptyAddressIsNeverProbed) {
  Script s;
  Dead dead;
  std::atomic<int> asked{0};
  runWatch(s, dead, {{"lanserver", [&] {
                        ++asked;
                        return std::string();
                      }}},
           logging::Logger(), [&] { return asked > 5; });
  std::lock_guard<std::mutex> l(s.mu);
  EXPECT_TRUE(s.dials.empty());
  EXPECT_TRUE(dead.get().empty());
}

}  // namespace
}  // namespace ovelis::lifecycle
