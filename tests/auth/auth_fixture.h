// Shared set-up for the credential store tests: a data folder, a key folder and a roaming
// folder, all temporary, with the Secret Service left out so the key file is what protects.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "auth/store.h"
#include "logging/logger.h"
#include "testutil/testutil.h"

namespace ovelis::auth {

using testutil::Exists;

class AuthFixture : public ::testing::Test {
 protected:
  AuthFixture()
      : appdata_("APPDATA", root_.Path()),
        data_(root_.Join("Ovelis")),
        keys_(root_.Join("keys")) {
    ::mkdir(data_.c_str(), 0700);
  }

  VaultOptions Vault(const std::string& keyDir = "") const {
    VaultOptions o;
    o.keyDir = keyDir.empty() ? keys_ : keyDir;
    o.secretService = false;
    return o;
  }
  std::shared_ptr<Store> MustLoad(const std::string& keyDir = "") {
    auto r = Load(data_, logging::Logger(log_, logging::Level::kDebug), Vault(keyDir));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }
  std::string AuthFile() const { return data_ + "/auth.json"; }
  std::string SharedFile() const { return root_.Join("kestavo/user.json"); }
  std::string AllLog() const {
    std::string all;
    for (const auto& l : log_->Lines()) all += l;
    return all;
  }

  static Credentials Account(const std::string& id, const std::string& token) {
    Credentials c;
    c.User.ID = id;
    c.User.Email = id + "@example.com";
    c.User.DisplayName = "Name " + id;
    c.Token = token;
    return c;
  }

  testutil::TempDir root_;
  testutil::EnvGuard appdata_;
  std::string data_;
  std::string keys_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
};

}  // namespace ovelis::auth
