/*
 * Tests the account controller against a fake account API: sign-in and sign-out with the local
 * store and the shared file, error texts for failed sign-ins, update checks, log uploads, and
 * sign-outs that must not wait on a server that never answers. A fixture loads an auth store under
 * a temporary APPDATA and makes controllers aimed at the fake or at any URL, counting each
 * onChange. SilentServer accepts TCP connections and holds them open so requests stall. A
 * whole-service test fills the bus's request slots with update checks, and the last test drives
 * propagateAuthChanges to show that changes during a busy round merge into one more round.
 */
#include "helper/authctl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/run.h"
#include "running_service.h"
#include "testutil/fake_vendor.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"

namespace ovelis::helper {
namespace {

using namespace std::chrono_literals;

// api_ and its BaseURL, CAFile, Port and Requests come from FakeVendorSuite.
class AuthControllerTest : public testutil::FakeVendorSuite {
 protected:

  // root_ is declared before appdata_ and data_, so both initializers can use its path; APPDATA
  // points at the root while the fixture lives, and the data folder with its logs folder is made
  // before the store loads, its vault keys kept apart under keys.
  AuthControllerTest() : appdata_("APPDATA", root_.Path()) {
    ::mkdir(data_.c_str(), 0700);
    ::mkdir((data_ + "/logs").c_str(), 0700);
    auth::VaultOptions v;
    v.keyDir = root_.Join("keys");
    auto s = auth::Load(data_, logger_, v);
    EXPECT_FALSE(s.err) << s.err.Text();
    store_ = s.value;
  }

  // An empty baseURL means the fake API; requests and log uploads trust the fake's CA file, the
  // signaling URL always names the fake's port, and each onChange bumps changes_.
  std::unique_ptr<authController> Make(const std::string& baseURL = "",
                                       std::chrono::milliseconds requestLimit = std::chrono::seconds(20)) {
    auto c = apiclient::New(baseURL.empty() ? api_->BaseURL() : baseURL, "en");
    c.AppVersion = "4.0.25";
    // Caps each HTTP request; the stall test raises it to an hour so that only its Stop ends them.
    c.http.timeout = requestLimit;
    c.http.caFile = api_->CAFile();
    auto ctl = newAuthController(c, store_, logger_, data_, "wss://127.0.0.1:" + std::to_string(api_->Port()) + "/ws");
    ctl->uploadOptions.caFile = api_->CAFile();
    ctl->onChange = [this] { ++changes_; };
    return ctl;
  }
  // Joins every logged line so tests can check that passwords and tokens never appear.
  std::string AllLog() const {
    std::string all;
    for (const auto& l : log_->Lines()) all += l;
    return all;
  }
  // Sign-in writes this file and sign-out removes it, as the tests check with stat.
  std::string SharedFile() const { return root_.Join("kestavo/user.json"); }

  testutil::TempDir root_;
  testutil::EnvGuard appdata_;
  std::string data_ = root_.Join("Ovelis");
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger logger_{log_, logging::Level::kDebug};
  std::shared_ptr<auth::Store> store_;
  int changes_ = 0;
  // Left unfired by every test; the stall test fires only a child of it.
  base::Stop stop_;
};

// The fake answers this email with user 10086 and a token built from the password; one onChange
// follows a successful Login.
TEST_F(AuthControllerTest, SignInStoresTheAccountAndSignOutClearsIt) {
  auto ctl = Make();
  ASSERT_FALSE(ctl->Login(stop_, "ok@example.com", "hunter2-pw"));
  EXPECT_EQ(changes_, 1);
  auto c = store_->Current();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->User.ID, "10086");
  EXPECT_EQ(c->User.Email, "ok@example.com");
  EXPECT_EQ(c->User.DisplayName, "Ok User");
  EXPECT_EQ(c->Token, "tok-hunter2-pw");
  // The token is protected at rest; the shared file keeps the form other applications read.
  EXPECT_EQ(testutil::ReadFile(store_->Path()).find("tok-hunter2-pw"), std::string::npos);
  EXPECT_NE(testutil::ReadFile(SharedFile()).find("tok-hunter2-pw"), std::string::npos);
  EXPECT_NE(AllLog().find("\"msg\":\"signed in\""), std::string::npos);

  // Logout clears only local state: the fake's request count must not move until the returned
  // notice runs.
  auto before = api_->Requests().size();
  auto notice = ctl->Logout();
  ASSERT_FALSE(notice.err) << notice.err.Text();
  EXPECT_EQ(changes_, 2);
  EXPECT_FALSE(store_->IsLoggedIn());
  struct stat st{};
  // stat failing means the store's file is gone, and the next check shows the same for the shared
  // file.
  EXPECT_NE(::stat(store_->Path().c_str(), &st), 0);
  EXPECT_NE(::stat(SharedFile().c_str(), &st), 0);
  EXPECT_NE(AllLog().find("\"msg\":\"signed out\""), std::string::npos);
  // The server has not been asked yet; the notice tells it, with the token the store no longer has.
  EXPECT_EQ(api_->Requests().size(), before);
  ASSERT_TRUE(notice.value);
  // Running the notice sends exactly one request, to the logout path, bearing the token of the
  // account just cleared.
  notice.value(stop_);
  ASSERT_EQ(api_->Requests().size(), before + 1);
  auto logout = api_->Requests().back();
  EXPECT_EQ(logout["path"], "/client/logout");
  EXPECT_EQ(logout["authorization"], "Bearer tok-hunter2-pw");

  // Signed out already: still announced, and nothing is left for the server.
  auto again = ctl->Logout();
  ASSERT_FALSE(again.err);
  // With no account there is no notice to run, yet onChange still fires, the third time.
  EXPECT_FALSE(again.value);
  EXPECT_EQ(changes_, 3);

  std::string log = AllLog();
  // Across sign-in and sign-out the password never reaches the log.
  EXPECT_EQ(log.find("hunter2-pw"), std::string::npos) << log;
}

// After one good sign-in, each failing one must leave the stored account and the onChange count
// alone, and its error text is the one mapped for that email.
TEST_F(AuthControllerTest, FailedSignInsLeaveTheAccountAndSayWhy) {
  auto ctl = Make();
  ASSERT_FALSE(ctl->Login(stop_, "ok@example.com", "first"));
  changes_ = 0;
  struct Case {
    std::string email;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"wrong@x", "invalid email or password"},
      {"unverified@x", "account not verified \u2014 check your email for the verification link"},
      {"expired@x", "session expired, please sign in again"},
      {"nobody@x", "no such account"},
  };
  for (const auto& c : cases) {
    auto err = ctl->Login(stop_, c.email, "secret-pw-123");
    EXPECT_EQ(err.Text(), c.text) << c.email;
  }
  // The expired case also matches ErrSessionExpired by Is, not only by its text.
  EXPECT_TRUE(ctl->Login(stop_, "expired@x", "p").Is(ErrSessionExpired));
  EXPECT_EQ(changes_, 0);
  // The token of the first sign-in survives every failure.
  EXPECT_EQ(store_->Current()->Token, "tok-first");

  // Nothing listens on loopback port 1, so the connection fails and Login returns the unreachable
  // message.
  auto offline = Make("https://127.0.0.1:1");
  EXPECT_EQ(offline->Login(stop_, "ok@x", "pw").Text(),
            "could not reach the Kestavo server \u2014 check your connection");
  EXPECT_EQ(AllLog().find("secret-pw-123"), std::string::npos);
  // Neither the tried password nor the stored token is logged.
  EXPECT_EQ(AllLog().find("tok-first"), std::string::npos);
}

// A controller aimed at a dead port still signs out at once: the account and the shared file go,
// and onChange fires for the second time.
TEST_F(AuthControllerTest, SignOutWorksWithoutTheServer) {
  ASSERT_FALSE(Make()->Login(stop_, "ok@x", "pw"));
  auto offline = Make("https://127.0.0.1:1");
  auto notice = offline->Logout();
  ASSERT_FALSE(notice.err) << notice.err.Text();
  EXPECT_FALSE(store_->IsLoggedIn());
  EXPECT_EQ(changes_, 2);
  struct stat st{};
  EXPECT_NE(::stat(SharedFile().c_str(), &st), 0);
  // A notice is still returned, since a token was stored when Logout ran.
  ASSERT_TRUE(notice.value);
  notice.value(stop_);  // unreachable: nothing to report, nothing changes
  EXPECT_FALSE(store_->IsLoggedIn());
  EXPECT_EQ(changes_, 2);
}

// An account API that accepts connections and never answers.
class SilentServer {
 public:
  // Binds an ephemeral loopback port and accepts in a background thread, keeping every accepted
  // socket open so clients stay connected and get no reply.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    th_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms poll timeout lets the loop see done_; a blocking accept would keep the
        // destructor's join waiting.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // conns_ is also read by Accepted on the test thread, hence the lock.
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
      }
    });
  }
  // The thread is joined before the sockets close, so none is added after the close loop.
  ~SilentServer() {
    done_ = true;
    th_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  // The scheme is https while the server never writes a byte, so a client's TLS handshake waits
  // for an answer that never comes.
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::size_t Accepted() const {
    std::lock_guard<std::mutex> l(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::atomic<bool> done_{false};
  // Mutable so the const Accepted can lock it.
  mutable std::mutex mu_;
  std::vector<int> conns_;
};

// Signing out touches no network and waits for nothing that does: a sign-in and an update check
// held by a server that never answers are still waiting when the sign-out has cleared everything.
TEST_F(AuthControllerTest, SignOutDoesNotWaitForAStalledServer) {
  // A first sign-in through the fake leaves an account for the later sign-out to clear.
  ASSERT_FALSE(Make()->Login(stop_, "ok@x", "pw"));
  SilentServer silent;
  // Only the test's stop ends these requests.
  auto stalled = Make(silent.URL(), std::chrono::hours(1));
  // A child of stop_, so firing it ends only the two stalled requests.
  base::Stop held = stop_.Child();
  std::atomic<bool> loginDone{false}, updateDone{false};
  base::Error loginErr;
  std::thread login([&] {
    loginErr = stalled->Login(held, "ok@x", "other");
    loginDone = true;
  });
  std::thread update([&] {
    (void)stalled->CheckUpdate(held);
    updateDone = true;
  });
  // Fires held and joins both threads; the joinable checks make a second call harmless.
  auto release = [&] {
    held.Fire();
    if (login.joinable()) login.join();
    if (update.joinable()) update.join();
  };
  // Runs release when the test body leaves by any path, an early ASSERT return included, so no
  // joinable std::thread is destroyed, which would call std::terminate.
  struct atExit {
    std::function<void()> fn;
    ~atExit() { fn(); }
  } releaseAtExit{release};
  // Two accepted connections mean the sign-in and the update check are both waiting on the server.
  ASSERT_TRUE(testutil::WaitUntil([&] { return silent.Accepted() == 2; }));

  // Called while both requests are stalled, it must return without them finishing.
  auto notice = stalled->Logout();
  ASSERT_FALSE(notice.err) << notice.err.Text();
  EXPECT_TRUE(notice.value);
  EXPECT_FALSE(store_->IsLoggedIn());
  EXPECT_EQ(changes_, 2);
  struct stat st{};
  EXPECT_NE(::stat(SharedFile().c_str(), &st), 0);
  // Nobody was dialled for it, and both requests are still held.
  EXPECT_EQ(silent.Accepted(), 2u);
  EXPECT_FALSE(loginDone.load());
  EXPECT_FALSE(updateDone.load());

  release();
  // The sign-in that was under way failed, so the account stays signed out.
  EXPECT_TRUE(loginErr.Is(apiclient::ErrUnreachable)) << loginErr.Text();
  EXPECT_FALSE(store_->IsLoggedIn());
}

// The whole service, with an account API that never answers: a plug-in's update checks take every
// place an account request can have (the bus's eight, every blocking thread), a ninth is refused,
// and the plug-in's sign-out still clears the account and comes back as auth_changed while the
// eight wait.
TEST(SignOutServiceTest, GoesThroughStalledUpdateChecks) {
  testutil::TempDir tmp;
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  testutil::EnvGuard keys("OVELIS_KEY_DIR", tmp.Join("keys"));
  // Passing nullopt removes the variable for the test's duration.
  testutil::EnvGuard noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const std::string data = tmp.Join("Ovelis");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  {
    auth::VaultOptions v;
    v.keyDir = tmp.Join("keys");
    auto store = auth::Load(data, {}, v);
    ASSERT_FALSE(store.err) << store.err.Text();
    auth::Credentials c;
    c.User.ID = "7";
    c.User.Email = "u@x";
    c.Token = "tok-7";
    ASSERT_FALSE(store.value->SetCredentials(c));
    ASSERT_FALSE(auth::MirrorShared(c));
  }
  SilentServer silent;

  // The test configuration, with the account API swapped for the silent server.
  RunConfig c =
      RunningService::Config(logging::Logger(std::make_shared<logging::MemoryWriter>(), logging::Level::kDebug));
  c.accountAPIURL = silent.URL();
  RunningService service(std::move(c));
  ASSERT_TRUE(service.WaitRunning());
  tools::PluginClient plugin;
  tools::PluginConfig pc;
  pc.build = "";  // no heartbeats
  // The bus is found through the data folder, waiting up to 20 s.
  auto connected = ConnectPlugin(data, plugin, pc, std::chrono::seconds(20));
  ASSERT_FALSE(connected) << connected.Text();
  EXPECT_EQ(plugin.Ready()["auth"]["isLoggedIn"], true);

  // Eight update checks with ids c0 to c7; the wait on Accepted shows each reached the server and
  // is now held.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(plugin.Send("check_update", tools::json::object(), "c" + std::to_string(i)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return silent.Accepted() == 8; })) << silent.Accepted();
  // The ninth gets an immediate error, matched to it by its id c8.
  ASSERT_FALSE(plugin.Send("check_update", tools::json::object(), "c8"));
  auto refused = plugin.WaitFor("update_result", std::chrono::seconds(20));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["id"], "c8");
  EXPECT_EQ((*refused)["payload"]["error"], "too many pending requests");

  // Sign-out must still be handled while the eight block, answered by auth_changed with the
  // signed-out state and both files removed.
  ASSERT_FALSE(plugin.Send("logout", tools::json::object()));
  auto changed = plugin.WaitFor("auth_changed", std::chrono::seconds(20));
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["payload"], (tools::json{{"isLoggedIn", false}}));
  struct stat st{};
  EXPECT_NE(::stat((data + "/auth.json").c_str(), &st), 0);
  EXPECT_NE(::stat(tmp.Join("kestavo/user.json").c_str(), &st), 0);
  // The eight are still waiting on the server, and nothing else has dialled it.
  EXPECT_EQ(silent.Accepted(), 8u);
  // A zero timeout checks only that no update_result is already queued.
  EXPECT_FALSE(plugin.WaitFor("update_result", std::chrono::milliseconds(0)));
}

// The fake offers 4.1.0 to the client version 4.0.25 set in Make; an expired token stored directly
// then turns the check into ErrSessionExpired.
TEST_F(AuthControllerTest, UpdateCheck) {
  auto ctl = Make();
  auto u = ctl->CheckUpdate(stop_);
  ASSERT_FALSE(u.err) << u.err.Text();
  EXPECT_TRUE(u.value.available);
  EXPECT_EQ(u.value.version, "4.1.0");
  EXPECT_EQ(u.value.descriptionEn, "fixes");

  auth::Credentials c;
  c.User.ID = "1";
  c.Token = "expired-token";
  ASSERT_FALSE(store_->SetCredentials(c));
  EXPECT_TRUE(ctl->CheckUpdate(stop_).err.Is(ErrSessionExpired));
}

// Signed out, the upload body starts with an empty meta block; the hook is asked first with the
// value listed below, then, after sign-in, with user ID 10086.
TEST_F(AuthControllerTest, LogUploadNamesTheDevice) {
  testutil::WriteFile(data_ + "/logs/helper.log", "line\n");
  auto ctl = Make();
  std::vector<std::string> devices;
  // Records the argument each upload passes and returns a fixed token.
  ctl->signalingToken = [&devices](const std::string& d) {
    devices.push_back(d);
    return std::string("sig");
  };
  auto r = ctl->UploadLogs(stop_, "");
  ASSERT_FALSE(r.err) << r.err.Text();
  auto req = api_->Requests().back();
  EXPECT_EQ(req["body"].get<std::string>().rfind("==== meta ====\n{}\n==== /meta ====\n\n", 0), 0u);

  ASSERT_FALSE(ctl->Login(stop_, "ok@x", "pw"));
  ASSERT_FALSE(ctl->UploadLogs(stop_, "note").err);
  EXPECT_EQ(devices, (std::vector<std::string>{"frxi-tzka-9", "10086"}));
}

}  // namespace
}  // namespace ovelis::helper

namespace ovelis::helper {
namespace {

// propagateAuthChanges runs on its own thread; the first round is held inside broadcastToPlugins
// while five more pokes arrive, and exactly one more round must follow them, then a later poke
// makes a third.
TEST(AuthPropagationTest, ChangesDuringARoundCauseExactlyOneMore) {
  base::SignalQueue changes;
  base::Stop stop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool holdFirst = true, inFirst = false;
  AuthPropagation steps;
  // Appends under mu and wakes waiters so the test can follow the order of calls.
  auto record = [&](const char* name) {
    std::unique_lock<std::mutex> l(mu);
    calls.push_back(name);
    cv.notify_all();
  };
  steps.refreshSignaling = [&] { record("signaling"); };
  steps.refreshQRPayload = [&] { record("qr"); };
  // Only the first round blocks here; once holdFirst is cleared every later call passes straight
  // through.
  steps.broadcastToPlugins = [&] {
    std::unique_lock<std::mutex> l(mu);
    calls.push_back("plugins");
    inFirst = true;
    cv.notify_all();
    cv.wait(l, [&] { return !holdFirst; });  // the first round is busy until released
  };
  std::thread task([&] { propagateAuthChanges(stop, changes, steps); });
  auto rounds = [&] {
    std::lock_guard<std::mutex> l(mu);
    return std::count(calls.begin(), calls.end(), std::string("plugins"));
  };

  changes.Poke();
  {
    std::unique_lock<std::mutex> l(mu);
    // Waits for the first round to be inside broadcastToPlugins, so the pokes below land while it
    // is busy.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return inFirst; }));
  }
  for (int i = 0; i < 5; ++i) changes.Poke();  // sign-ins and sign-outs while busy
  {
    std::lock_guard<std::mutex> l(mu);
    holdFirst = false;
    cv.notify_all();
  }
  // Two rounds in all: the five pokes merged into one.
  ASSERT_TRUE(testutil::WaitUntil([&] { return rounds() == 2; }));
  // A later change is the third round: nothing else was queued in between.
  changes.Poke();
  ASSERT_TRUE(testutil::WaitUntil([&] { return rounds() == 3; }));
  // Firing the stop ends the loop so the thread can be joined.
  stop.Fire();
  task.join();
  std::lock_guard<std::mutex> l(mu);
  // Every round calls signaling, then QR, then plugins, in that order, three rounds in all.
  EXPECT_EQ(calls, (std::vector<std::string>{"signaling", "qr", "plugins", "signaling", "qr", "plugins", "signaling",
                                             "qr", "plugins"}));
}

}  // namespace
}  // namespace ovelis::helper
