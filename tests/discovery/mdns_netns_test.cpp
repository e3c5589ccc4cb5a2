// The real responder (embedded Avahi) seen by a real browser (python3-zeroconf), both inside a
// network namespace of the test's own: the multicast never reaches the machine's networks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "auth/store.h"
#include "discovery/mdns.h"
#include "discovery/qr.h"
#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::discovery {
namespace {

using Strings = std::vector<std::string>;

// The browser's resolved records so far.
std::vector<nlohmann::json> resolved(const testutil::Process& browser) {
  // Parsing without exceptions turns a bad or half-written line into a discarded value, and
  // is_object skips it.
  std::vector<nlohmann::json> out;
  std::istringstream in(browser.Stdout());
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "resolved") out.push_back(j);
  }
  return out;
}

// Matches the full instance name with the service type and domain, and the TXT list exactly, order
// included.
bool sees(const testutil::Process& browser, const std::string& instance, const Strings& txt) {
  for (const auto& r : resolved(browser)) {
    if (r["name"] == instance + "._ovelis._tcp.local." && r["txt"].get<Strings>() == txt) return true;
  }
  return false;
}

TEST(MDNSNamespaceTest, ZeroconfSeesTheServiceAndEachChange) {
  testutil::NetNS ns("mdns");
  if (!ns.Ok()) GTEST_SKIP() << "cannot create a network namespace";
  ASSERT_TRUE(ns.AddLAN("10.77.0.5"));
  testutil::TempDir tmp;
  // APPDATA is pointed into the temp dir for as long as the guard lives.
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  auth::VaultOptions vault;
  vault.keyDir = tmp.Join("keys");
  auto store = auth::Load(tmp.Path(), {}, vault);
  ASSERT_TRUE(store.Ok()) << store.err.Text();

  testutil::Process browser(ns.Exec({"/usr/bin/python3", std::string(OVELIS_DISCOVERY_TEST_DIR) + "/browse_ovelis.py", "60"}),
                            {}, tmp.Path());
  // Publishing waits until the browser reports ready, so the first records are sent only after it
  // is listening.
  ASSERT_TRUE(testutil::WaitUntil([&] { return browser.Stdout().find("ready") != std::string::npos; }))
      << browser.Stderr();

  sync::State state;
  std::unique_ptr<MDNSPublisher> pub;
  base::Stop stop;
  base::Error runErr;
  std::thread runner;
  // The publisher is created and run on a thread inside the namespace, so its multicast stays
  // there. Run blocks until stop fires.
  ASSERT_TRUE(ns.Thread(runner, [&] {
    pub = NewMDNS(state, logging::Logger());
    pub->SetOwnerFn([&] {
      auto u = store.value->CurrentUser();
      return u ? OwnerFingerprint(u->ID) : std::string();
    });
    runErr = pub->Run(stop, 9527);
  }));
  // Fires the stop and joins on every exit, fatal assertions included; destroying a joinable
  // std::thread would call std::terminate.
  struct cleanup {
    base::Stop& s;
    std::thread& t;
    ~cleanup() {
      s.Fire();
      if (t.joinable()) t.join();
    }
  } done{stop, runner};
  // pub is set on the runner thread, so it is checked for null before Registered.
  ASSERT_TRUE(testutil::WaitUntil([&] { return pub && pub->Registered(); }));
  const std::string instance = pub->Instance();

  // With no tool, the record carries the placeholders and the namespace's single LAN address.
  ASSERT_TRUE(testutil::WaitUntil([&] { return sees(browser, instance, {"version=4", "tool=unknown", "artboard=-", "ip=10.77.0.5"}); }))
      << browser.Stdout() << browser.Stderr();
  auto first = resolved(browser).front();
  EXPECT_EQ(first["port"], 9527);
  EXPECT_EQ(first["server"], pub->Host() + ".local.");
  EXPECT_EQ(first["addresses"].get<Strings>(), Strings{"10.77.0.5"});

  state.RegisterTool("figma");
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return sees(browser, instance, {"version=4", "tool=figma", "artboard=-", "tools=figma", "ip=10.77.0.5"});
  })) << browser.Stdout();

  sync::Artboard a;
  a.ID = "frame-7";
  a.Name = "Home";
  state.SetArtboards("figma", {a}, "frame-7");
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return sees(browser, instance, {"version=4", "tool=figma", "artboard=frame-7", "tools=figma", "ip=10.77.0.5"});
  })) << browser.Stdout();

  auth::Credentials c;
  c.User.ID = "user-77";
  c.User.Email = "ann@example.com";
  c.Token = "t";
  ASSERT_FALSE(store.value->SetCredentials(c));
  // Changed credentials are not a state change, so the publisher is asked to compute the owner
  // again.
  pub->RefreshOwner();
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return sees(browser, instance,
                {"version=4", "tool=figma", "artboard=frame-7", "tools=figma", "uid=" + OwnerFingerprint("user-77"),
                 "ip=10.77.0.5"});
  })) << browser.Stdout();

  // Stopped and joined here so runErr can be read; the cleanup then finds the thread no longer
  // joinable.
  stop.Fire();
  runner.join();
  // A stopped Run reports cancellation, not success.
  EXPECT_TRUE(runErr.Is(base::ErrCanceled));
}

}  // namespace
}  // namespace ovelis::discovery
