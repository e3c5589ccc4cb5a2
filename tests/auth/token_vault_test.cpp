/*
 * Tests TokenVault, which turns a token into a stored string and back for a named field, and the
 * Store that uses it. With the key file, values carry the ovelis-aesgcm:v1: prefix and the key
 * lives in token.key in the key folder. With a Secret Service on the session bus, values carry
 * ovelis-secret:v1:, the handle vector receives the keyring entries created or referenced, and
 * Forget removes them. Tests that need a real bus start a private dbus-daemon, and if asked a
 * Python fake of the service, inside a fresh child process per test.
 */
#include "auth/token_vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "auth/store.h"
#include "base/fs.h"
#include "testutil/testutil.h"

namespace ovelis::auth {
namespace {

// Sets only the key folder; the Secret Service tests set secretService explicitly.
VaultOptions KeyOnly(const std::string &dir) {
  VaultOptions o;
  o.keyDir = dir;
  return o;
}

// Sealing makes the key folder 0700 and token.key 0600, hides the token text and records no
// keyring handle. A second vault on the same folder opens the value.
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

// A value sealed for "token" must fail as "refreshToken", and one changed character near the end
// must fail too. The character becomes 'A', or 'B' when it already was 'A', so it always differs.
TEST(TokenVault, RejectsWhatItDidNotSeal) {
  testutil::TempDir tmp;
  TokenVault v(KeyOnly(tmp.Join("k")));
  std::vector<std::string> h;
  std::string sealed = v.Protect("token", "tok-abc", h).value;
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  struct {
    const char *name;
    std::string field;
    std::string stored;
  } cases[] = {
      {"other field", "refreshToken", sealed},
      {"tampered", "token", flipped},
      {"truncated", "token", sealed.substr(0, sealed.size() - 4)},
      {"not base64", "token", "ovelis-aesgcm:v1:@@@@"},
      {"not sealed for this user by the system", "token", "ovelis-dpapi:v1:AAAA"},
  };
  // Each case must be refused, including a value with the dpapi prefix, which this vault cannot
  // open.
  for (const auto &c : cases) EXPECT_TRUE(v.Unprotect(c.field, c.stored, h).err) << c.name;

  // A vault on another folder rejects the value and creates no key while trying.
  TokenVault stranger(KeyOnly(tmp.Join("other")));
  EXPECT_TRUE(stranger.Unprotect("token", sealed, h).err) << "another key";
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("other/token.key"))) << "opening never makes a key";
}

// A value without a known prefix is returned as it is, so plain tokens from older files still
// load. An empty token needs no key, but sealing anything else fails when the key folder is empty.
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

// Eight vaults seal at once on a folder with no key yet. One reader must open every value, so all
// eight used the same key, and the folder must hold no file but token.key.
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
  for (auto &t : threads) t.join();
  TokenVault reader(KeyOnly(dir));
  std::vector<std::string> h;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto r = reader.Unprotect("token", sealed[i], h);
    ASSERT_FALSE(r.err) << i << ": " << r.err.Text();
    EXPECT_EQ(r.value, "tok-" + std::to_string(i));
  }
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << "no leftovers beside token.key";
}

// The key folder is OVELIS_KEY_DIR, else XDG_CONFIG_HOME/ovelis, else HOME/.config/ovelis. Without
// DBUS_SESSION_BUS_ADDRESS the Secret Service is not tried.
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
  // Listens on a Unix socket but never accepts or answers, so a client that connects waits until
  // its own limit runs out. ok_ stays false if bind or listen fails; snprintf cuts the path to
  // sun_path's size.
  explicit SilentBus(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentBus() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The 200 ms limit bounds the probe, so Protect falls back to the key file and the Secret Service
// reports as unavailable. A secret-prefixed value then cannot be opened.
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

// A private session bus (dbus-daemon) and, on request, the in-memory Secret
// Service beside this file; both end with the object.
class SessionBus {
 public:
  // Leaves Up false when /usr/bin/dbus-daemon is missing. Otherwise it starts the daemon on a
  // socket in tmp and waits until the socket file appears.
  explicit SessionBus(const testutil::TempDir &tmp) : tmp_(tmp), sock_(tmp.Join("session")) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    std::string address = "--address=unix:path=" + sock_;
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", address});
    up_ = daemon_ > 0 && testutil::WaitUntil([&] { return std::filesystem::exists(sock_); });
  }
  // Terminates and reaps the fake service first, then the daemon; a pid that was never started
  // stays -1 and is skipped.
  ~SessionBus() {
    for (pid_t p : {fake_, daemon_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  bool Up() const { return up_; }
  std::string Address() const { return "unix:path=" + sock_; }

  // Runs the Python fake that sits beside this source on the private bus. It counts as ready once
  // the file named in its argument exists.
  bool StartSecretService() {
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "fake_secret_service.py").string();
    std::string ready = tmp_.Join("secrets.ready");
    fake_ = spawn({"/usr/bin/python3", script, ready}, Address());
    return fake_ > 0 && testutil::WaitUntil([&] { return std::filesystem::exists(ready); });
  }

 private:
  // In the child, sets the bus address if one is given and execs argv, exiting with 127 if exec
  // fails; the parent gets the pid, or -1 if fork failed. argv is taken by value, so its strings
  // outlive the char pointers taken from them.
  static pid_t spawn(std::vector<std::string> argv, const std::string &bus = "") {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  // Held by reference, so the TempDir must outlive this object, as it does where both are locals
  // declared in that order.
  const testutil::TempDir &tmp_;
  std::string sock_;
  pid_t daemon_ = -1, fake_ = -1;
  bool up_ = false;
};

VaultOptions WithSecretService(const std::string &keyDir) {
  VaultOptions o = KeyOnly(keyDir);
  o.secretService = true;
  // A 10 s limit, long enough that a slow start of the fake service is not taken for an absent
  // one.
  o.secretServiceLimit = std::chrono::milliseconds(10000);
  return o;
}

bool HaveDBusDaemon() { return ::access("/usr/bin/dbus-daemon", X_OK) == 0; }
// The fake service needs the dbus bindings and gi for Python; the test is skipped when they cannot
// be imported.
bool HavePythonDBus() {
  return std::system(
             "/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, "
             "gi' >/dev/null 2>&1") == 0;
}

// GLib keeps one session-bus connection and libsecret one service proxy per
// process, so each test that brings up its own bus runs in a process of its
// own.
void InFreshProcess(const std::function<void()> &body) {
  // EXPECT_EXIT runs the body in a child process; exit code 1 carries any failure there back to
  // the parent, which expects 0.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The bus answers, but no Secret Service is on it, so the vault falls back to the key file.
TEST(TokenVault, SessionBusWithoutSecretServiceFallsBackToKeyFile) {
  if (!HaveDBusDaemon()) GTEST_SKIP() << "no dbus-daemon";
  InFreshProcess([] {
    testutil::TempDir tmp;
    SessionBus bus(tmp);
    ASSERT_TRUE(bus.Up());
    testutil::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    TokenVault v(WithSecretService(tmp.Join("keys")));
    std::vector<std::string> h;
    auto sealed = v.Protect("token", "tok-bus", h);
    EXPECT_FALSE(sealed.err) << sealed.err.Text();
    EXPECT_EQ(sealed.value.rfind("ovelis-aesgcm:v1:", 0), 0u);
    EXPECT_FALSE(v.SecretServiceAvailable());
  });
}

// A keyring seal keeps the token text out of the value, creates one entry and no key file. A later
// vault opens it and reports the same entry as referenced, and after Forget any vault fails to
// open it.
TEST(TokenVault, SecretServiceKeepsTokenOutOfTheFile) {
  if (!HaveDBusDaemon() || !HavePythonDBus()) GTEST_SKIP() << "no dbus-daemon or no python D-Bus bindings";
  InFreshProcess([] {
    testutil::TempDir tmp;
    SessionBus bus(tmp);
    ASSERT_TRUE(bus.Up());
    ASSERT_TRUE(bus.StartSecretService());
    testutil::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    TokenVault v(WithSecretService(tmp.Join("keys")));
    ASSERT_TRUE(v.SecretServiceAvailable());
    std::vector<std::string> created;
    auto sealed = v.Protect("token", "tok-KEYRING-1", created);
    ASSERT_FALSE(sealed.err) << sealed.err.Text();
    EXPECT_EQ(sealed.value.rfind("ovelis-secret:v1:", 0), 0u);
    EXPECT_EQ(sealed.value.find("KEYRING"), std::string::npos);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("keys/token.key"))) << "the key file is not needed";

    TokenVault later(WithSecretService(tmp.Join("keys")));
    std::vector<std::string> referenced;
    auto opened = later.Unprotect("token", sealed.value, referenced);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    EXPECT_EQ(opened.value, "tok-KEYRING-1");
    EXPECT_EQ(referenced, created);

    later.Forget(referenced);
    EXPECT_TRUE(v.Unprotect("token", sealed.value, referenced).err) << "forgotten entries are gone";
  });
}

// Each SetCredentials releases the entry of a token it replaces, and Clear releases the rest. A
// separate vault checks this by failing to open the old sealed values.
TEST(TokenVault, StoreReleasesKeyringEntriesItNoLongerUses) {
  if (!HaveDBusDaemon() || !HavePythonDBus()) GTEST_SKIP() << "no dbus-daemon or no python D-Bus bindings";
  InFreshProcess([] {
    testutil::TempDir tmp;
    SessionBus bus(tmp);
    ASSERT_TRUE(bus.Up());
    ASSERT_TRUE(bus.StartSecretService());
    testutil::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    std::string data = tmp.Join("data");
    ASSERT_FALSE(base::MkdirAll(data));
    auto load = [&] {
      auto r = Load(data, {}, WithSecretService(tmp.Join("keys")));
      EXPECT_FALSE(r.err) << r.err.Text();
      return r.value;
    };
    Credentials c;
    c.User.ID = "u";
    c.Token = "tok-RING-first";
    c.RefreshToken = "ref-RING-first";
    auto store = load();
    ASSERT_FALSE(store->SetCredentials(c));
    std::string first = testutil::ReadFile(data + "/auth.json");
    EXPECT_EQ(first.find("RING"), std::string::npos) << first;
    EXPECT_NE(first.find("ovelis-secret:v1:"), std::string::npos) << first;
    EXPECT_EQ(load()->Current(), c);

    c.Token = "tok-RING-second";
    ASSERT_FALSE(store->SetCredentials(c));
    auto firstToken = nlohmann::json::parse(first)["token"].get<std::string>();
    TokenVault probe(WithSecretService(tmp.Join("keys")));
    std::vector<std::string> h;
    EXPECT_TRUE(probe.Unprotect("token", firstToken, h).err) << "the replaced token left the keyring";
    EXPECT_EQ(load()->Current(), c);

    auto secondToken = nlohmann::json::parse(testutil::ReadFile(data + "/auth.json"))["token"].get<std::string>();
    ASSERT_FALSE(store->Clear());
    EXPECT_TRUE(probe.Unprotect("token", secondToken, h).err) << "sign-out empties the keyring";
  });
}

}  // namespace
}  // namespace ovelis::auth

// GLib and libsecret keep process-wide allocations (type system, bus
// singletons, worker threads) that they never free; they are not ours to fix.
extern "C" const char *__lsan_default_suppressions() {
  // One "leak:" pattern per line, matched against the names of the libraries that hold the
  // allocations.
  return "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0."
         "so\nleak:libsecret-1.so\n";
}
