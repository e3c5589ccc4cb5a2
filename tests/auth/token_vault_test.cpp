#include "auth/token_vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testutil/testutil.h"

namespace ovelis::auth {
namespace {

VaultOptions KeyOnly(const std::string& dir) {
  VaultOptions o;
  o.keyDir = dir;
  return o;
}

TEST(TokenVault, SealsWithPrivateKeyAndOpensAgain) {
  testutil::TempDir tmp;
  std::string dir = tmp.Join("cfg/ovelis");
  TokenVault v(KeyOnly(dir));
  std::vector<std::string> handles;
  auto sealed = v.Protect("token", "tok-VAULT-1", handles);
  ASSERT_FALSE(sealed.err) << sealed.err.Text();
  EXPECT_TRUE(handles.empty());
  EXPECT_EQ(sealed.value.rfind("ovelis-aesgcm:v1:", 0), 0u);
  EXPECT_EQ(sealed.value.find("tok-VAULT"), std::string::npos);
  EXPECT_EQ(testutil::Mode(dir), 0700);
  EXPECT_EQ(testutil::Mode(dir + "/token.key"), 0600);

  auto again = v.Protect("token", "tok-VAULT-1", handles);
  EXPECT_NE(again.value, sealed.value) << "a fresh nonce every time";

  TokenVault other(KeyOnly(dir));  // a later run of the same user
  auto opened = other.Unprotect("token", sealed.value, handles);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  EXPECT_EQ(opened.value, "tok-VAULT-1");
}

TEST(TokenVault, RejectsWhatItDidNotSeal) {
  testutil::TempDir tmp;
  TokenVault v(KeyOnly(tmp.Join("k")));
  std::vector<std::string> h;
  std::string sealed = v.Protect("token", "tok-abc", h).value;
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  struct {
    const char* name;
    std::string field;
    std::string stored;
  } cases[] = {
      {"other field", "refreshToken", sealed},
      {"tampered", "token", flipped},
      {"truncated", "token", sealed.substr(0, sealed.size() - 4)},
      {"not base64", "token", "ovelis-aesgcm:v1:@@@@"},
  };
  for (const auto& c : cases) EXPECT_TRUE(v.Unprotect(c.field, c.stored, h).err) << c.name;

  TokenVault stranger(KeyOnly(tmp.Join("other")));
  EXPECT_TRUE(stranger.Unprotect("token", sealed, h).err) << "another key";
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("other/token.key"))) << "opening never makes a key";
}

TEST(TokenVault, PlainValuesPassThrough) {
  TokenVault v(KeyOnly(""));
  std::vector<std::string> h;
  for (std::string plain : {"", "tok-plain", "eyJhbGciOi.x.y"}) {
    auto r = v.Unprotect("token", plain, h);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, plain);
  }
  auto empty = v.Protect("token", "", h);
  EXPECT_FALSE(empty.err) << "nothing to protect needs no key";
  EXPECT_EQ(empty.value, "");
  EXPECT_TRUE(v.Protect("token", "tok", h).err) << "no key folder, no protection";
}

TEST(TokenVault, RacingFirstUsesAgreeOnOneKey) {
  testutil::TempDir tmp;
  std::string dir = tmp.Join("keys");
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      TokenVault v(KeyOnly(dir));
      std::vector<std::string> h;
      sealed[i] = v.Protect("token", "tok-" + std::to_string(i), h).value;
    });
  }
  for (auto& t : threads) t.join();
  TokenVault reader(KeyOnly(dir));
  std::vector<std::string> h;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto r = reader.Unprotect("token", sealed[i], h);
    ASSERT_FALSE(r.err) << i << ": " << r.err.Text();
    EXPECT_EQ(r.value, "tok-" + std::to_string(i));
  }
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << "no leftovers beside token.key";
}

TEST(TokenVault, DefaultOptionsFollowEnvironment) {
  {
    testutil::EnvGuard k("OVELIS_KEY_DIR", "/k");
    EXPECT_EQ(DefaultVaultOptions().keyDir, "/k");
  }
  testutil::EnvGuard k("OVELIS_KEY_DIR", std::nullopt);
  {
    testutil::EnvGuard x("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(DefaultVaultOptions().keyDir, "/cfg/ovelis");
  }
  testutil::EnvGuard x("XDG_CONFIG_HOME", std::nullopt);
  testutil::EnvGuard h("HOME", "/home/u");
  EXPECT_EQ(DefaultVaultOptions().keyDir, "/home/u/.config/ovelis");
  testutil::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(DefaultVaultOptions().secretService) << "no session bus, no probe";
}

// A session bus that accepts connections and never says a word.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentBus() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(TokenVault, SilentSessionBusFallsBackToKeyFile) {
  testutil::TempDir tmp;
  SilentBus bus(tmp.Join("bus"));
  ASSERT_TRUE(bus.ok());
  testutil::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.Join("bus"));
  VaultOptions o = KeyOnly(tmp.Join("keys"));
  o.secretService = true;
  o.secretServiceLimit = std::chrono::milliseconds(200);
  TokenVault v(o);
  std::vector<std::string> h;
  auto sealed = v.Protect("token", "tok-silent", h);  // returns: the probe is bounded
  ASSERT_FALSE(sealed.err) << sealed.err.Text();
  EXPECT_EQ(sealed.value.rfind("ovelis-aesgcm:v1:", 0), 0u);
  EXPECT_FALSE(v.SecretServiceAvailable());
  EXPECT_TRUE(v.Unprotect("token", "ovelis-secret:v1:00ff", h).err);
}

TEST(TokenVault, SessionBusWithoutSecretServiceFallsBackToKeyFile) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  testutil::TempDir tmp;
  std::string sock = tmp.Join("session");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string address = "--address=unix:path=" + sock;
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = testutil::WaitUntil([&] { return std::filesystem::exists(sock); });
  if (up) {
    testutil::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sock);
    VaultOptions o = KeyOnly(tmp.Join("keys"));
    o.secretService = true;
    o.secretServiceLimit = std::chrono::milliseconds(5000);
    TokenVault v(o);
    std::vector<std::string> h;
    auto sealed = v.Protect("token", "tok-bus", h);
    EXPECT_FALSE(sealed.err) << sealed.err.Text();
    EXPECT_EQ(sealed.value.rfind("ovelis-aesgcm:v1:", 0), 0u);
    EXPECT_FALSE(v.SecretServiceAvailable());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "dbus-daemon did not start";
}

}  // namespace
}  // namespace ovelis::auth
