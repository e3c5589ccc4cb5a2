// The assembled service run inside a test: Run on a thread of its own (optionally one that a
// network namespace gave), stopped and joined when the object goes, even when an assertion ended
// the test early.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "helper/run.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"

namespace ovelis::helper {

class RunningService {
 public:
  // The config's defaults for a test: no signal handling, ephemeral ports, no mDNS, loopback only.
  static RunConfig Config(logging::Logger log) {
    RunConfig c;
    c.log = std::move(log);
    c.handleSignals = false;
    c.pluginPort = 0;
    c.mobilePort = 0;
#if !OVELIS_CORE_ONLY
    c.mdnsEnabled = false;  // multicast only ever inside a namespace of a test's own
#endif
    c.lanOptions.listenAddress = "127.0.0.1";
#if !OVELIS_CORE_ONLY
    // Neither the machine's adb (which would start its server) nor its usbmuxd (a phone on a
    // developer's desk) takes part unless a test says so.
    c.adbProgram = "/nonexistent/adb";
    c.usbmuxAddress = "UNIX:/nonexistent/usbmuxd";
#endif
    return c;
  }

  // `startThread` starts the thread that runs the service (a namespace's Thread, say); false when
  // it could not.
  using ThreadStarter = std::function<bool(std::thread&, std::function<void()>)>;
  explicit RunningService(RunConfig c, const ThreadStarter& startThread = {}) {
    c.onRunning = [this](const base::Stop& s) {
      stop_ = s;
      running_ = true;
    };
    auto body = [this, c = std::move(c)]() mutable {
      err_ = helper::Run(std::move(c));
      done_ = true;
    };
    if (startThread) {
      started_ = startThread(thread_, std::move(body));
    } else {
      thread_ = std::thread(std::move(body));
    }
  }
  ~RunningService() { StopAndJoin(); }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  bool Started() const { return started_; }
  // True once every supervised task has been started.
  bool WaitRunning() const { return started_ && testutil::WaitUntil([&] { return running_.load(); }); }
  void StopAndJoin() {
    if (started_) testutil::WaitUntil([&] { return running_.load() || done_.load(); });
    if (running_.load()) stop_.Fire();
    if (thread_.joinable()) thread_.join();
  }
  // Run's result, once StopAndJoin returned.
  const base::Error& Result() const { return err_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> done_{false};
  base::Stop stop_;  // set before running_
  base::Error err_;
  bool started_ = true;
  std::thread thread_;
};

// Connects `plugin` to the bus of the service whose data folder is `dataDir`, once the service has
// written its port; `pc`'s port and token are filled in.
inline base::Error ConnectPlugin(const std::string& dataDir, tools::PluginClient& plugin, tools::PluginConfig pc = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (!testutil::WaitUntil([&] { return !testutil::ReadFile(dataDir + "/helper.port").empty(); }))
    return base::Error::New("no helper.port in " + dataDir);
  auto bus = tools::FindBus(dataDir);
  if (bus.err) return bus.err;
  pc.port = bus.value.port;
  pc.token = bus.value.token;
  return plugin.Connect(pc, limit);
}

}  // namespace ovelis::helper
