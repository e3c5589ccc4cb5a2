/*
 * Tests the watcher that re-advertises the LAN addresses, and the terminal preview banner.
 * WatcherTest hands WatchLANAddresses an AddressWatch whose callbacks read the fixture's port and
 * address list and record every QR payload, preview address and banner under one mutex. The
 * watcher runs on its own thread until `stop` fires. A test either pokes `queue` to force a round
 * at once or relies on a short interval tick, then polls the recorded lists with WaitUntil.
 * PreviewBannerTest checks the banner text and its half-block code on its own.
 */
#include "helper/discovery_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "auth/store.h"
#include "testutil/testutil.h"

namespace ovelis::helper {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

struct WatcherTest : ::testing::Test {
  testutil::TempDir tmp;
  // Declared after tmp, so the folder exists before its path is put in APPDATA.
  testutil::EnvGuard appdata{"APPDATA", tmp.Path()};
  std::shared_ptr<auth::Store> store;
  std::shared_ptr<logging::MemoryWriter> mem = std::make_shared<logging::MemoryWriter>();
  // Guards ips and the three recorded lists, which the watcher thread writes while the test thread
  // reads them; port and refreshes are atomics instead.
  std::mutex mu;
  Strings ips = {"192.168.1.23"};
  Strings payloads;
  Strings previews;
  Strings banners;  // the address lists the terminal banner was shown with, joined by spaces
  std::atomic<int> port{0};
  std::atomic<int> refreshes{0};
  base::SignalQueue queue;
  base::Stop stop;
  std::thread th;

  // Builds an auth store under the temp folder with its keys in tmp/keys; a failed load stops the
  // test before any watcher starts.
  void SetUp() override {
    auth::VaultOptions v;
    v.keyDir = tmp.Join("keys");
    auto s = auth::Load(tmp.Path(), {}, v);
    ASSERT_TRUE(s.Ok()) << s.err.Text();
    store = s.value;
  }
  // Firing stop before the join lets a watcher still waiting on a one-hour tick return; without it
  // the join would hang.
  void TearDown() override {
    stop.Fire();
    if (th.joinable()) th.join();
  }
  // Every callback captures `this`, so the fixture must outlive the watcher thread, which TearDown
  // guarantees by joining it.
  AddressWatch Watch(std::chrono::milliseconds interval) {
    AddressWatch w;
    w.Port = [this] { return port.load(); };
    // Returns a copy taken under the lock, so SetIPs can swap the list while the watcher reads it.
    w.LocalIPs = [this] {
      std::lock_guard<std::mutex> l(mu);
      return ips;
    };
    w.CurrentUser = [this] { return store->CurrentUser(); };
    w.SetQRPayload = [this](const std::string& p) {
      std::lock_guard<std::mutex> l(mu);
      payloads.push_back(p);
    };
    w.SetPreviewAddress = [this](const std::string& url) {
      std::lock_guard<std::mutex> l(mu);
      previews.push_back(url);
    };
    w.ShowPreview = [this](const Strings& l, int p) {
      std::string shown = std::to_string(p) + ":";
      for (const auto& ip : l) shown += " " + ip;
      std::lock_guard<std::mutex> g(mu);
      banners.push_back(shown);
    };
    w.RefreshIPs = [this] { ++refreshes; };
    w.Interval = interval;
    w.Log = logging::Logger(mem, logging::Level::kInfo);
    return w;
  }
  void Start(AddressWatch w) {
    // The watch is copied into the thread; a watcher ended by stop must still return no error.
    th = std::thread([this, w] { EXPECT_FALSE(WatchLANAddresses(stop, queue, w)); });
  }
  void SetIPs(Strings l) {
    std::lock_guard<std::mutex> g(mu);
    ips = std::move(l);
  }
  Strings Payloads() {
    std::lock_guard<std::mutex> l(mu);
    return payloads;
  }
  Strings Previews() {
    std::lock_guard<std::mutex> l(mu);
    return previews;
  }
  Strings Banners() {
    std::lock_guard<std::mutex> l(mu);
    return banners;
  }
  // Matches the exact "msg" field of any record written so far.
  bool Logged(const std::string& msg) {
    for (const auto& r : mem->Records()) {
      if (r.value("msg", "") == msg) return true;
    }
    return false;
  }
};

TEST_F(WatcherTest, SignInReachesThePayloadWithinOneRound) {
  // The tick is far away: only the queue can cause a round.
  Start(Watch(1h));
  // Set only after the watcher started, and the first payload still arrives with neither a poke
  // nor a tick.
  port = 9527;
  ASSERT_TRUE(testutil::WaitUntil([&] { return Payloads().size() == 1; }));
  EXPECT_EQ(Payloads()[0], "ovelis://connect?h=192.168.1.23&p=9527&v=4");
  EXPECT_TRUE(Logged("qr payload ips"));

  auth::Credentials c;
  c.User.ID = "user-77";
  c.User.Email = "ann+qr@example.com";
  c.Token = "t";
  ASSERT_FALSE(store->SetCredentials(c));
  queue.Poke();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Payloads().size() == 2; }));
  // The signed-in user adds uid and email, and the email is percent-encoded: '+' becomes %2B and
  // '@' becomes %40.
  EXPECT_EQ(Payloads()[1], "ovelis://connect?h=192.168.1.23&p=9527&v=4&uid=user-77&email=ann%2Bqr%40example.com");
  EXPECT_EQ(refreshes, 0) << "same addresses: nothing to re-advertise";

  // The same addresses in another order are a change; the payload changes with them.
  SetIPs({"10.0.0.5", "192.168.1.23"});
  queue.Poke();
  // Each reordering counts as a change, so both pokes below raise refreshes, which reaches 2.
  ASSERT_TRUE(testutil::WaitUntil([&] { return refreshes == 1; }));
  SetIPs({"192.168.1.23", "10.0.0.5"});
  queue.Poke();
  ASSERT_TRUE(testutil::WaitUntil([&] { return refreshes == 2; }));
  EXPECT_TRUE(Logged("usable LAN IPv4 set changed; re-advertising"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Payloads().size() == 4; }));

  ASSERT_FALSE(store->Clear());
  queue.Poke();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Payloads().size() == 5; }));
  // After the sign-out the hosts are comma-joined in their current order, with no uid or email.
  EXPECT_EQ(Payloads().back(), "ovelis://connect?h=192.168.1.23,10.0.0.5&p=9527&v=4");
  // The page's QR follows the first address only: sign-ins and a second address leave it alone.
  EXPECT_EQ(Previews(), (Strings{"http://192.168.1.23:9527/", "http://10.0.0.5:9527/", "http://192.168.1.23:9527/"}));
  // The terminal banner lists every address: shown again for each new list, not for a sign-in.
  EXPECT_EQ(Banners(), (Strings{"9527: 192.168.1.23", "9527: 10.0.0.5 192.168.1.23", "9527: 192.168.1.23 10.0.0.5"}));
}

// A 20 ms interval lets the tick alone start each round.
TEST_F(WatcherTest, TheTickNoticesChangesWithoutAPoke) {
  SetIPs({});
  port = 9527;
  Start(Watch(20ms));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Payloads().size() == 1; }));
  EXPECT_EQ(Payloads()[0], "") << "an empty payload is given too";
  SetIPs({"10.0.0.5"});
  ASSERT_TRUE(testutil::WaitUntil([&] { return refreshes == 1; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Payloads().size() == 2; }));
  EXPECT_EQ(Payloads()[1], "ovelis://connect?h=10.0.0.5&p=9527&v=4");
  // With no address the preview address is the empty string.
  EXPECT_EQ(Previews(), (Strings{"", "http://10.0.0.5:9527/"}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Banners().size() == 2; }));
  EXPECT_EQ(Banners(), (Strings{"9527:", "9527: 10.0.0.5"}));
}

// rfind(prefix, 0) == 0 is a prefix test, so the code drawn after "camera:" may be anything.
TEST(PreviewBannerTest, AddressesAndACodeOfTheFirst) {
  std::string b = PreviewBanner({"192.168.1.23", "10.0.0.5"}, 9527);
  EXPECT_EQ(b.rfind("Preview in a browser: http://127.0.0.1:9527/\n"
                    "  from a phone on this network: http://192.168.1.23:9527/\n"
                    "  from a phone on this network: http://10.0.0.5:9527/\n"
                    "Scan with a phone camera:\n",
                    0),
            0u)
      << b;
  // The code is drawn with half blocks, two rows of modules to a line, and differs by address.
  std::string code = b.substr(b.find("camera:\n") + 8);
  // U+2580 is the upper half block.
  EXPECT_NE(code.find("\u2580"), std::string::npos);
  EXPECT_GT(std::count(code.begin(), code.end(), '\n'), 10);
  // A banner for a different first address must draw a different code.
  EXPECT_NE(code, PreviewBanner({"10.0.0.5"}, 9527).substr(PreviewBanner({"10.0.0.5"}, 9527).find("camera:\n") + 8));

  // Without a LAN address there is nothing for a phone to scan.
  EXPECT_EQ(PreviewBanner({}, 9527), "Preview in a browser: http://127.0.0.1:9527/\n");
}

// Stop fires while the port is still 0, so the watcher ends without producing any payload.
TEST_F(WatcherTest, StopBeforeThePortEndsQuietly) {
  Start(Watch(1h));
  stop.Fire();
  th.join();
  EXPECT_TRUE(Payloads().empty());
}

}  // namespace
}  // namespace ovelis::helper
