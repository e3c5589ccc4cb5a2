// The project's stand-in for the vendor's account API and log endpoint (fake_vendor.py), run on
// loopback, over HTTPS with a CA and server certificate made by openssl for the test, or plain.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::testutil {

// The source folder of the tests (scripts and fixtures the tests start).
std::string TestsDir();

class FakeVendor {
 public:
  // tls: HTTPS with a fresh CA (CAFile()) whose server certificate names 127.0.0.1 and localhost.
  explicit FakeVendor(bool tls);
  int Port() const { return port_; }
  std::string BaseURL() const;  // https://127.0.0.1:<port> (or http://)
  const std::string& CAFile() const { return ca_; }
  // Requests received so far, oldest first.
  std::vector<nlohmann::json> Requests() const;
  std::string RecordText() const;

 private:
  TempDir dir_;
  bool tls_;
  std::string ca_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace ovelis::testutil
