// The project's stand-in for the vendor's account API and log endpoint (fake_vendor.py), run on
// loopback, over HTTPS with a CA and server certificate made by openssl for the test, or plain.
#pragma once

#include <gtest/gtest.h>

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

// A test suite sharing one fake vendor (HTTPS with a test CA) among its tests; a vendor that
// cannot start fails every test of the suite.
class FakeVendorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      api_ = new FakeVendor(true);
    } catch (const std::exception& e) {
      setUpError_ = e.what();
    }
  }
  void SetUp() override { ASSERT_NE(api_, nullptr) << setUpError_; }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  static inline FakeVendor* api_ = nullptr;
  static inline std::string setUpError_;
};

}  // namespace ovelis::testutil
