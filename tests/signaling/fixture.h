// A signaling client or manager against the signaling simulator on loopback, with waits the test
// lets pass (fake_sleep.h) and a clock it sets.
#pragma once

#include <condition_variable>
#include <future>

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "logging/logger.h"
#include "signaling/jwt.h"
#include "signaling/manager.h"
#include "sync/state_fixtures.h"
#include "tests/signaling/fake_sleep.h"
#include "tests/testutil/testutil.h"
#include "tools/signaling_sim.h"

namespace ovelis::signaling::testing {

using namespace std::chrono_literals;

// The simulator gets the same key as SignalingJWT, so the tokens the fixture signs are ones the
// simulator accepts.
inline const std::string kKey = "0123456789abcdef01234567";

using sync::testing::Board;

struct SignalingFixture {
  SignalingFixture() : log(std::make_shared<logging::MemoryWriter>()) {
    tools::SignalingSimOptions o;
    o.key = kKey;
    sim = std::make_unique<tools::SignalingSim>(o);
    // Start returns an error value, and an empty one means the simulator is listening.
    EXPECT_FALSE(sim->Start());
  }
  ~SignalingFixture() {
    // Stopping first and waiting on `running` ensures no coroutine still uses the client, the
    // manager or `state` when they are destroyed.
    stop.Fire();
    if (running.valid()) running.wait();
    client.reset();
    // The manager is removed from the state's listeners before it is freed, so state changes
    // cannot reach a destroyed manager.
    if (mgr) state.RemoveListener(mgr.get());
    mgr.reset();
  }

  Config Cfg() {
    Config c;
    c.URL = "ws://127.0.0.1:" + std::to_string(sim->Port()) + "/ws";
    // The token is built on each call from `signedIn` and `subject` under `mu`. Tests can sign out
    // or switch subject at any time; signed out yields an empty token.
    c.AuthTokenFn = [this] {
      std::lock_guard l(mu);
      return signedIn ? SignalingJWT(kKey, subject) : std::string();
    };
    return c;
  }
  ClientOptions Opts() {
    ClientOptions o;
    o.sleep = sleep.Fn();
    o.now = [this] { return clock.load(); };
    // `tweak` runs before addresses, cachedNAT and ensureNAT are set, so it cannot override those
    // three.
    if (tweak) tweak(o);
    o.addresses = [] {
      netutil::IPv4Selection s;
      s.Candidates = {"10.0.0.5", "192.168.1.20"};
      s.Primary = "192.168.1.20";
      s.Advertised = {"192.168.1.20", "10.0.0.5"};
      return s;
    };
    o.cachedNAT = [this] {
      std::lock_guard l(mu);
      return nat;
    };
    // Blocks like a real probe until the test lets it find its verdict.
    o.ensureNAT = [this](const base::Stop& s, const std::string&, const logging::Logger&) {
      // Firing the stop wakes the wait below, so a stopped probe returns whatever `nat` already
      // held.
      auto reg = s.OnFire([this] {
        std::lock_guard l(mu);
        natCV.notify_all();
      });
      std::unique_lock l(mu);
      ++probing;
      // The wait holds `mu` only between wake-ups, so the test can set natReady under the same
      // lock.
      natCV.wait(l, [&] { return natReady || s.Fired(); });
      if (natReady) nat = probed;
      return nat;
    };
    return o;
  }
  Client& StartClient(const std::string& tool) {
    client = std::make_unique<Client>(Cfg(), state, 9999, tool, Logger(), rt.Exec(), Opts());
    // Only handlers a test set are installed; the others keep the client's defaults.
    if (usb) client->OnRequestUSB = usb;
    if (reverse) client->OnReverseConnect = reverse;
    if (p2p) client->OnP2PRequest = p2p;
    if (relayChanged) client->OnRelayChanged = relayChanged;
    // The client runs on the runtime's io executor; its final error lands in `running`.
    running = asio::co_spawn(rt.Exec().io, client->Run(stop), asio::use_future);
    return *client;
  }
  Manager& StartManager() {
    ManagerOptions o;
    o.client = Opts();
    o.now = [this] { return clock.load(); };
    mgr = std::make_unique<Manager>(Cfg(), state, 9999, Logger(), rt.Exec(), o);
    if (collect) mgr->OnCollectLogs = collect;
    if (p2p) mgr->OnP2PRequest = p2p;
    if (relayDevices) mgr->OnRelayDevicesChanged = relayDevices;
    // The manager is registered as a state listener before it runs, so tool changes made after
    // StartManager reach it.
    state.AddListener(mgr.get());
    running = asio::co_spawn(rt.Exec().io, mgr->Run(stop), asio::use_future);
    return *mgr;
  }
  logging::Logger Logger() { return logging::Logger(log, logging::Level::kDebug); }

  // The messages of one type the simulator received, in order.
  std::vector<tools::SignalingSim::Received> Got(const std::string& type, int client = 0) const {
    std::vector<tools::SignalingSim::Received> out;
    // A client id of 0 matches messages from every client.
    for (auto& m : sim->Messages())
      if (m.type == type && (client == 0 || m.client == client)) out.push_back(m);
    return out;
  }
  std::vector<nlohmann::ordered_json> Records(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : log->Records())
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }
  // The open client registered for `tool`, once there is one.
  int Registered(const std::string& tool) {
    int id = 0;
    // The result is 0 if the wait gives up before the simulator has an open client for the tool.
    testutil::WaitUntil([&] { return (id = sim->ClientForTool(tool)) != 0; });
    return id;
  }

  std::unique_ptr<tools::SignalingSim> sim;
  base::Runtime rt{base::Runtime::Sizes{2, 1, 2, 1}};
  base::Stop stop = rt.NewStop();
  std::shared_ptr<logging::MemoryWriter> log;
  FakeSleep sleep;
  sync::State state;
  // The clock starts one hour after the epoch and moves only when a test stores a new value.
  std::atomic<base::Clock::time_point> clock{base::Clock::time_point{} + 1h};
  std::mutex mu;  // guards the six below
  bool signedIn = true;
  std::string subject = "user-1";
  std::string nat = "open";  // a verdict at hand: no probe unless a test wants one
  std::string probed = "cone";
  bool natReady = true;
  int probing = 0;  // probes started
  std::condition_variable natCV;
  USBHandler usb;
  ReverseHandler reverse;
  P2PHandler p2p;
  CollectLogsHandler collect;
  std::function<void()> relayChanged;
  std::function<void(std::vector<RelayDevice>)> relayDevices;
  std::function<void(ClientOptions&)> tweak;  // applied to every client's options
  std::unique_ptr<Client> client;
  std::unique_ptr<Manager> mgr;
  std::future<base::Error> running;
};

}  // namespace ovelis::signaling::testing
