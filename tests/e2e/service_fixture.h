// The service as its own process, on ephemeral ports with a private data folder, for tests that
// talk to it as its peers do.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle/files.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"

namespace ovelis::e2e {

// The port of the "lan server listening" line in the service's log, 0 before it is there.
inline int ListeningPort(const std::string& log) {
  auto line = log.find("\"msg\":\"lan server listening\"");
  if (line == std::string::npos) return 0;
  const std::string key = "\"addr\":\"";
  auto at = log.find(key, line);
  if (at == std::string::npos) return 0;
  auto end = log.find('"', at + key.size());
  auto colon = log.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < at) return 0;
  return std::atoi(log.c_str() + colon + 1);
}

class Service : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  std::string data = tmp.Join("appdata/Ovelis");
  std::unique_ptr<testutil::Process> helper;
  int lanPort = 0;
  tools::BusAddress bus;

  // More environment for the service (set before startHelper).
  std::map<std::string, std::string> serviceEnv;
  // A command the service runs under (a network namespace's Exec, say); empty: none.
  std::function<std::vector<std::string>(std::vector<std::string>)> launcher;

  std::map<std::string, std::string> env() {
    auto e = serviceEnv;
    e.merge(testutil::ServiceEnv(tmp.Path()));
    return e;
  }

  // Starts the service on ephemeral ports and waits until both listeners are up.
  void startHelper(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {testutil::BinDir() + "/helper", "-plugin-port=0", "-disable-mdns",
                                     "-mobile-addr=127.0.0.1"};
    // Defaults for what the test does not set itself: no signaling host, an ephemeral LAN port.
    for (std::string flag : {"-signaling-url=", "-mobile-port=0"}) {
      std::string name = flag.substr(0, flag.find('='));
      bool given = false;
      for (auto& a : extra) given |= a.rfind(name, 0) == 0;
      if (!given) args.push_back(flag);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (launcher) args = launcher(args);
    helper = std::make_unique<testutil::Process>(args, env(), tmp.Path());
    ASSERT_TRUE(testutil::WaitUntil([&] {
      std::string out = helper->Stdout();
      lanPort = ListeningPort(out);
      // The port file is written just after the bus logs that it listens.
      return lanPort != 0 && out.find("\"msg\":\"plugin bus listening\"") != std::string::npos &&
             lifecycle::ReadPortFile(data) != 0;
    })) << helper->Stdout() << helper->Stderr();
    auto b = tools::FindBus(data);
    ASSERT_TRUE(b.Ok()) << b.err.Text();
    bus = b.value;
  }

  // A plug-in's way onto the running service's bus.
  tools::PluginConfig pluginConfig() const {
    tools::PluginConfig pc;
    pc.port = bus.port;
    pc.token = bus.token;
    return pc;
  }

  void TearDown() override {
    if (helper) {
      helper->Signal(SIGTERM);
      helper->Wait(std::chrono::seconds(30));
    }
  }
};

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::string s = testutil::ReadFile(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace ovelis::e2e
