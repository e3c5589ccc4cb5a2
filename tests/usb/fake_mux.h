// The scripted usbmux service (fake_usbmuxd.py) for the usb tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/fake_vendor.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "usb/usbmux.h"

namespace ovelis::usb::fakes {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The fake service, running `script` (see fake_usbmuxd.py) on a UNIX socket or loopback TCP.
class FakeMux {
 public:
  // The constructor waits until the service signals it is ready. Over UNIX that means the socket
  // file exists; over TCP it means the port file the script writes exists. A timeout only fails
  // the expectation, printing the service's stderr, and construction goes on.
  explicit FakeMux(const json& script, bool tcp = false) : sock_(dir_.Join("usbmuxd")), log_(dir_.Join("log")) {
    testutil::WriteFile(dir_.Join("script.json"), script.dump());
    std::vector<std::string> argv = {"/usr/bin/python3", testutil::TestsDir() + "/usb/fake_usbmuxd.py", "--script",
                                     dir_.Join("script.json"), "--log", log_};
    std::string ready = sock_;
    if (tcp) {
      ready = dir_.Join("port");
      argv.insert(argv.end(), {"--tcp-port-file", ready});
    } else {
      argv.insert(argv.end(), {"--socket", sock_});
    }
    proc_ = std::make_unique<testutil::Process>(argv, std::map<std::string, std::string>{}, dir_.Path());
    EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::Exists(ready); })) << proc_->Stderr();
    address_ = tcp ? "127.0.0.1:" + testutil::ReadFile(ready) : "UNIX:" + sock_;
  }

  MuxOptions Opts(std::chrono::milliseconds timeout = 10s) const { return MuxOptions{address_, timeout}; }
  const std::string& Address() const { return address_; }

  // The log lines so far.
  std::vector<json> Log() const {
    std::vector<json> out;
    std::istringstream in(testutil::ReadFile(log_));
    // Rereads the whole log on every call. Each line must be one JSON document, or json::parse
    // throws.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Requests of one MessageType so far.
  int Count(const std::string& type) const {
    int n = 0;
    for (const auto& e : Log())
      if (e.contains("dict") && e["dict"].is_object() && e["dict"].value("MessageType", "") == type) ++n;
    return n;
  }
  // True when any entry's `key` equals `index`; entries without the key are skipped.
  bool Logged(const std::string& key, int index) const {
    for (const auto& e : Log())
      if (e.contains(key) && e[key] == index) return true;
    return false;
  }

 private:
  // dir_ is declared first so it exists before sock_ and log_, whose initializers join paths under
  // it. proc_ is destroyed before dir_.
  testutil::TempDir dir_;
  std::string sock_, log_, address_;
  std::unique_ptr<testutil::Process> proc_;
};

}  // namespace ovelis::usb::fakes
