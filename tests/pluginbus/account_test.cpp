// The sign-in page and the account requests of the plug-in bus, over real loopback sockets, with
// the account side played by recording controllers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "pluginbus/server.h"
#include "testutil/sockets.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"

namespace ovelis::pluginbus {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// The bus token, given both to the fixture's Server as its lifecycle token and to every Plugin
// client's config, so plug-ins connect as authenticated.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Serves as both controllers the server consults (the fixture assigns it to authCtl and acctCtl).
// It records each sign-in, sign-out and log upload, and returns whatever error a test placed in
// loginErr, logoutErr or updateErr.
class RecordingAuth final : public AuthController, public AccountController {
 public:
  // Records "email|password" so tests can check how the form fields were decoded. It also keeps
  // the stop's deadline, so a test can assert that the sign-in ran under a time limit.
  base::Error Login(const base::Stop& ctx, const std::string& email, const std::string& password) override {
    std::lock_guard<std::mutex> l(mu);
    logins.push_back(email + "|" + password);
    deadline = ctx.Deadline();
    return loginErr;
  }
  // Counts every call, even a failing one. With logoutErr set it returns before onLogout runs and
  // before a notice exists, so notices stays put (PluginAccountRequests expects logouts 2, notices
  // 1). The returned notice records the deadline of whatever stop the server later runs it with.
  base::Result<SignOutNotice> Logout() override {
    ++logouts;
    if (logoutErr) return logoutErr;
    if (onLogout) onLogout();
    return SignOutNotice([this](const base::Stop& ctx) {
      std::lock_guard<std::mutex> l(mu);
      noticeDeadline = ctx.Deadline();
      ++notices;
    });
  }
  // With stallUpdates set, parks the calling thread on cv until Release sets released or the
  // request's stop fires through the OnFire callback. A fired stop alone yields "no answer";
  // otherwise it falls through to updateErr or the fixed UpdateInfo.
  base::Result<UpdateInfo> CheckUpdate(const base::Stop& ctx) override {
    if (stallUpdates) {
      // A vendor that does not answer: held until Release, or until the request's stop fires.
      auto gone = std::make_shared<std::atomic<bool>>(false);
      auto reg = ctx.OnFire([this, gone] {
        std::lock_guard<std::mutex> l(mu);
        *gone = true;
        cv.notify_all();
      });
      // stalled changes only under mu, so Stalled() lets a test wait until exactly eight checks
      // are parked here.
      std::unique_lock<std::mutex> l(mu);
      ++stalled;
      // The predicate form re-checks after spurious wake-ups. Both Release and the stop callback
      // change their flag under mu before notifying.
      cv.wait(l, [&] { return released || *gone; });
      --stalled;
      // released is tested rather than gone, so when both are set the release wins and the check
      // answers normally.
      if (!released) return base::Error::New("no answer");
    }
    if (updateErr) return updateErr;
    // SignInPageFlow is not involved here; PluginAccountRequests expects these in the raw frame as
    // available, version, url, descriptionZh "zh" and descriptionEn "en", in that order.
    return UpdateInfo{true, "4.1.0", "https://u", "zh", "en"};
  }
  int Stalled() {
    std::lock_guard<std::mutex> l(mu);
    return stalled;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  base::Result<std::string> UploadLogs(const base::Stop&, const std::string& meta) override {
    std::lock_guard<std::mutex> l(mu);
    metas.push_back(meta);
    return std::string("logs/1.txt");
  }
  std::vector<std::string> Logins() {
    std::lock_guard<std::mutex> l(mu);
    return logins;
  }

  // mu guards the vectors, the deadlines, stalled and released, and cv is signalled by Release and
  // the stop callback. logouts and notices are atomics because tests poll them without the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logins, metas;
  std::optional<base::Clock::time_point> deadline, noticeDeadline;
  base::Error loginErr, updateErr, logoutErr;
  std::atomic<int> logouts{0}, notices{0};
  // What the wiring does on a sign-out (clear the store, announce); set before Start.
  std::function<void()> onLogout;
  // Read by CheckUpdate without mu, so it must be set before Start, while no server thread exists.
  bool stallUpdates = false;  // set before Start
  int stalled = 0;
  bool released = false;
};

// Status code, body and header fields of one HTTP response.
struct Answer {
  int status = 0;
  std::string body;
  http::fields fields;
};

// One HTTP request to the bus with the Host header given.
Answer request(int port, http::verb verb, const std::string& target, const std::string& host,
               const std::string& body = "") {
  // Each call uses its own io_context and socket, and Connection: close makes the read end when
  // the server closes. The receive timeout keeps a silent server from hanging the test.
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  testutil::SetReceiveTimeout(s, 20s);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::connection, "close");
  // Only a non-empty body gets the form content type and a Content-Length from prepare_payload;
  // bodiless GET, PUT and DELETE are sent bare.
  if (!body.empty()) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = body;
    req.prepare_payload();
  }
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, b, res, ec);
  Answer a;
  a.status = static_cast<int>(res.result_int());
  a.body = res.body();
  a.fields = res.base();
  return a;
}

// A plug-in played by the tools' client; envelopes cross as plain JSON in the cases below.
class Plugin {
 public:
  // Connects as the given tool with the shared token; a failed connect within 20 s marks the test
  // failed without aborting it.
  explicit Plugin(int port, const std::string& tool = "photoshop") {
    tools::PluginConfig pc;
    pc.port = port;
    pc.token = kToken;
    pc.tool = tool;
    pc.build = "";  // no heartbeats
    auto err = client_.Connect(pc, 20s);
    EXPECT_FALSE(err) << err.Text();
  }
  void Send(const std::string& type, const std::string& id, const json& payload) {
    // The nlohmann payload crosses to the client's tools::json by its dump text, so values of the
    // two JSON types never mix directly.
    auto err = client_.Send(type, tools::json::parse(payload.dump()), id);
    EXPECT_FALSE(err) << err.Text();
  }
  // The raw text of the next frame of the type (key order intact), "" on failure.
  std::string ReadRawType(const std::string& type) { return client_.WaitForText(type, 20s).value_or(""); }
  // A failed or timed-out read gives a null json rather than a parse error, so the caller's EXPECT
  // fails instead of throwing.
  json ReadType(const std::string& type) {
    auto t = ReadRawType(type);
    return t.empty() ? json() : json::parse(t);
  }
  // The payload of "ready".
  json Ready() const { return json::parse(client_.Ready().dump()); }

 private:
  tools::PluginClient client_;
};

// Runs a real Server against a temporary APPDATA and key vault, with a settable clock,
// RecordingAuth as both controllers, and a browser opener that only records URLs. Start runs the
// server on its own thread.
class AccountBusTest : public ::testing::Test {
 protected:
  // dir_ is declared before appdata_ and the store, so the directory exists when APPDATA is
  // pointed at it and auth::Load reads it.
  AccountBusTest() : appdata_("APPDATA", dir_.Path()) {
    auth::VaultOptions vault;
    vault.keyDir = dir_.Join("keys");
    auto au = auth::Load(dir_.Path(), {}, vault);
    EXPECT_FALSE(au.err) << au.err.Text();
    auth_ = au.value;
    // Port 0 with no fallbacks lets the system pick a free port; the bound-port callback stores it
    // in port_, which Start polls.
    server_ = std::make_unique<Server>("4.0.25", "b", 0, std::vector<int>{}, [this](int p) { port_ = p; },
                                       lifecycle::Token(kToken), auth_, nullptr, state_,
                                       logging::Logger(log_, logging::Level::kDebug), rt_.Exec());
    // The server's clock reads now_, which only Advance moves, so nonce expiry is tested without
    // sleeping.
    server_->timing.now = [this] { return base::Clock::time_point(base::Clock::duration(now_.load())); };
    server_->timing.shutdownGrace = 3s;
    server_->authCtl = ctl_;
    server_->acctCtl = ctl_;
    // Nothing is launched: each URL the server would open is kept, so BeginLogin can take the
    // nonce from it.
    server_->openBrowser = [this](const std::string& url) {
      std::lock_guard<std::mutex> l(mu_);
      opened_.push_back(url);
      return base::Error();
    };
  }
  // stop_ is fired before the join because server_->Start runs on that thread until the stop
  // fires.
  ~AccountBusTest() override {
    stop_.Fire();
    if (thread_.joinable()) thread_.join();
  }
  // The ASSERT in this void helper returns only from Start, not from the calling test.
  void Start() {
    thread_ = std::thread([this] { server_->Start(stop_); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return port_.load() != 0; }));
  }
  // Exactly this Host text is accepted: PageRefusals shows that "localhost:port" or the bare
  // address gets 421.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_.load()); }
  // begin_login from a plug-in; the nonce of the page the browser was sent to.
  std::string BeginLogin(Plugin& p) {
    // Counting URLs first lets a second begin_login be told apart from the first; the nonce is the
    // URL's tail after the prefix and must be 32 lowercase hex digits.
    std::size_t before = Opened().size();
    p.Send("begin_login", "", json::object());
    EXPECT_TRUE(testutil::WaitUntil([&] { return Opened().size() > before; }));
    auto url = Opened().back();
    std::string prefix = "http://" + Host() + "/login?nonce=";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    std::string nonce = url.substr(prefix.size());
    EXPECT_TRUE(nonce.size() == 32 && std::all_of(nonce.begin(), nonce.end(), [](char ch) {
                  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                })) << nonce;
    return nonce;
  }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> l(mu_);
    return opened_;
  }
  Answer Post(const std::string& form) { return request(port_, http::verb::post, "/login", Host(), form); }
  static std::string NonceField(const std::string& page) {
    const std::string field = "name=\"nonce\" value=\"";
    auto at = page.find(field);
    if (at == std::string::npos) return "<none>";
    at += field.size();
    return page.substr(at, page.find('"', at) - at);
  }
  // now_ holds clock ticks, so seconds are converted to the clock's duration first; Advance(301s)
  // is enough for a nonce to be refused.
  void Advance(std::chrono::seconds d) { now_ += std::chrono::duration_cast<base::Clock::duration>(d).count(); }

  testutil::TempDir dir_;
  testutil::EnvGuard appdata_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  sync::State state_;
  std::shared_ptr<auth::Store> auth_;
  std::shared_ptr<RecordingAuth> ctl_ = std::make_shared<RecordingAuth>();
  base::Runtime rt_{{2, 2, 8}};
  std::unique_ptr<Server> server_;
  // Starts at the real current time, kept as a raw tick count so it can be atomic.
  std::atomic<base::Clock::rep> now_{base::Clock::now().time_since_epoch().count()};
  std::atomic<int> port_{0};
  std::mutex mu_;
  std::vector<std::string> opened_;
  base::Stop stop_;
  std::thread thread_;
};

const char kExpired[] = "Session expired \u2014 reopen Sign in from the plugin.";

TEST_F(AccountBusTest, SignInPageFlow) {
  Start();
  Plugin p(port_);
  std::string nonce = BeginLogin(p);

  auto get = request(port_, http::verb::get, "/login?nonce=" + nonce, Host());
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.fields[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get.fields[http::field::cache_control], "no-store");
  EXPECT_EQ(NonceField(get.body), nonce);
  EXPECT_NE(get.body.find("<title>Sign in — Ovelis</title>"), std::string::npos);
  EXPECT_EQ(get.body.find("class=\"err\""), std::string::npos);

  struct Case {
    std::string form;
    std::string message;
    std::string nonceShown;
  };
  // The first two forms carry a wrong nonce or none and get the expired message with an empty
  // nonce field. The last two carry the live nonce but a blank email (three '+' decode to spaces)
  // or an empty password, so the nonce is shown again for a retry; none reaches Login.
  const std::vector<Case> cases = {
      {"nonce=0000&email=a%40b&password=x", kExpired, ""},
      {"email=a%40b&password=x", kExpired, ""},
      {"nonce=" + nonce + "&email=+++&password=x", "Enter your email and password.", nonce},
      {"nonce=" + nonce + "&email=a%40b&password=", "Enter your email and password.", nonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto a = Post(c.form);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<div class=\"err\">" + c.message + "</div>"), std::string::npos) << a.body;
    EXPECT_EQ(NonceField(a.body), c.nonceShown);
  }
  EXPECT_TRUE(ctl_->Logins().empty());

  // A failed sign-in keeps the nonce for a retry; what the server said is shown escaped.
  ctl_->loginErr = base::Error::New("bad <b>\"pw\"</b> & 'x'");
  // '+' decodes to a space and %40 to '@'. The email's outer spaces are trimmed while the password
  // keeps its inner space, so Login sees "a@b|p w".
  auto failed = Post("nonce=" + nonce + "&email=+a%40b+&password=p+w");
  EXPECT_NE(failed.body.find("Sign in failed: bad &lt;b&gt;&quot;pw&quot;&lt;/b&gt; &amp; &#39;x&#39;"),
            std::string::npos);
  EXPECT_EQ(NonceField(failed.body), nonce);
  EXPECT_EQ(ctl_->Logins(), std::vector<std::string>{"a@b|p w"});
  ASSERT_TRUE(ctl_->deadline);

  ctl_->loginErr = {};
  auto ok = Post("nonce=" + nonce + "&email=a%40b&password=pw");
  EXPECT_NE(ok.body.find("Signed in"), std::string::npos) << ok.body;
  // Used once only.
  auto replay = Post("nonce=" + nonce + "&email=a%40b&password=pw");
  EXPECT_NE(replay.body.find(kExpired), std::string::npos);
  EXPECT_EQ(ctl_->Logins().size(), 2u);
}

TEST_F(AccountBusTest, NoncesAreReplacedAndExpire) {
  Start();
  Plugin p(port_);
  std::string first = BeginLogin(p);
  std::string second = BeginLogin(p);
  EXPECT_NE(first, second);
  // A second begin_login replaces the first nonce, so the first is refused; 301 s on the fake
  // clock then expires the second.
  EXPECT_NE(Post("nonce=" + first + "&email=a&password=b").body.find(kExpired), std::string::npos);
  Advance(301s);
  EXPECT_NE(Post("nonce=" + second + "&email=a&password=b").body.find(kExpired), std::string::npos);
  EXPECT_TRUE(ctl_->Logins().empty());
}

TEST_F(AccountBusTest, PageRefusals) {
  Start();
  Plugin p(port_);
  std::string nonce = BeginLogin(p);
  const std::string port = std::to_string(port_.load());
  struct Case {
    http::verb verb;
    std::string host, body;
    int status;
    std::string text;
  };
  // Any Host other than the exact address and port gets 421, PUT and DELETE get 405, and a
  // 9000-byte password gets 413; none of these reaches Login.
  const std::vector<Case> cases = {
      {http::verb::get, "attacker.example:" + port, "", 421, "misdirected request"},
      {http::verb::get, "localhost:" + port, "", 421, "misdirected request"},
      {http::verb::get, "127.0.0.1", "", 421, "misdirected request"},
      {http::verb::put, Host(), "", 405, "method not allowed"},
      {http::verb::delete_, Host(), "", 405, "method not allowed"},
      {http::verb::post, Host(), "nonce=" + nonce + "&email=a&password=" + std::string(9000, 'p'), 413,
       "request too large"},
  };
  for (const auto& c : cases) {
    auto a = request(port_, c.verb, "/login?nonce=" + nonce, c.host, c.body);
    EXPECT_EQ(a.status, c.status) << c.host;
    EXPECT_EQ(a.body, c.text);
  }
  EXPECT_TRUE(ctl_->Logins().empty());
  // A nonce from the query is echoed HTML-escaped into the hidden field.
  auto escaped = request(port_, http::verb::get, "/login?nonce=%22%3E%3Cscript%3E", Host());
  EXPECT_EQ(NonceField(escaped.body), "&quot;&gt;&lt;script&gt;");
}

// Without controllers, the page answers 503 and each plug-in request gets an error reply, while
// begin_login gets no reply and is only logged; no browser is opened.
TEST_F(AccountBusTest, WithoutControllers) {
  server_->authCtl = nullptr;
  server_->acctCtl = nullptr;
  Start();
  EXPECT_EQ(request(port_, http::verb::get, "/login", Host()).body, "login not available");
  EXPECT_EQ(request(port_, http::verb::get, "/login", Host()).status, 503);
  Plugin p(port_);
  p.Send("begin_login", "", json::object());
  p.Send("auth_login", "1", {{"email", "a"}, {"password", "b"}});
  // Searches the raw frame so the exact payload text is checked.
  EXPECT_EQ(p.ReadRawType("auth_result").find(R"("payload":{"error":"login is not available","ok":false})") !=
                std::string::npos,
            true);
  p.Send("check_update", "2", json::object());
  EXPECT_EQ(p.ReadType("update_result")["payload"], (json{{"error", "update check unavailable"}, {"ok", false}}));
  p.Send("upload_logs", "3", {{"meta", "m"}});
  EXPECT_EQ(p.ReadType("upload_logs_result")["payload"], (json{{"error", "log upload unavailable"}, {"ok", false}}));
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& r : log_->Records())
      if (r.value("msg", "") == "begin_login ignored: login not configured") return true;
    return false;
  }));
}

TEST_F(AccountBusTest, PluginAccountRequests) {
  Start();
  Plugin p(port_);
  // An empty password is refused by the bus itself, so Login is never called; a success reports an
  // empty error with ok true.
  p.Send("auth_login", "a1", {{"email", "x@y"}, {"password", ""}});
  auto r = p.ReadType("auth_result");
  EXPECT_EQ(r["id"], "a1");
  EXPECT_EQ(r["payload"], (json{{"error", "enter your email and password"}, {"ok", false}}));
  EXPECT_TRUE(ctl_->Logins().empty());

  p.Send("auth_login", "a2", {{"email", "x@y"}, {"password", "pw"}});
  EXPECT_EQ(p.ReadType("auth_result")["payload"], (json{{"error", ""}, {"ok", true}}));
  ctl_->loginErr = base::Error::New("invalid email or password");
  p.Send("auth_login", "a3", {{"email", "x@y"}, {"password", "pw"}});
  EXPECT_EQ(p.ReadType("auth_result")["payload"], (json{{"error", "invalid email or password"}, {"ok", false}}));

  p.Send("check_update", "c1", json::object());
  // Compared as raw text because a parsed nlohmann::json keeps keys sorted, which would hide the
  // order the update fields were sent in.
  std::string raw = p.ReadRawType("update_result");
  EXPECT_NE(raw.find(R"("id":"c1")"), std::string::npos);
  EXPECT_NE(raw.find(R"("payload":{"ok":true,"update":{"available":true,"version":"4.1.0","url":"https://u",)"
                     R"("descriptionZh":"zh","descriptionEn":"en"}})"),
            std::string::npos)
      << raw;
  ctl_->updateErr = base::Error::New("session expired, please sign in again");
  p.Send("check_update", "c2", json::object());
  EXPECT_EQ(p.ReadType("update_result")["payload"],
            (json{{"error", "session expired, please sign in again"}, {"ok", false}}));

  p.Send("upload_logs", "u1", {{"meta", "{\"v\":1}"}});
  EXPECT_EQ(p.ReadType("upload_logs_result")["payload"], (json{{"ok", true}, {"url", "logs/1.txt"}}));
  // A payload that is not an object still uploads, with an empty meta, as metas then shows.
  p.Send("upload_logs", "u2", "not an object");
  EXPECT_EQ(p.ReadType("upload_logs_result")["payload"]["ok"], true);
  EXPECT_EQ(ctl_->metas, (std::vector<std::string>{"{\"v\":1}", ""}));

  p.Send("logout", "l1", json::object());
  // notices is polled, since the notice is not guaranteed to have run when the request is handled.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ctl_->notices.load() == 1; }));
  EXPECT_EQ(ctl_->logouts.load(), 1);
  {
    std::lock_guard<std::mutex> l(ctl_->mu);
    EXPECT_TRUE(ctl_->noticeDeadline);  // the server is told within a limit
  }
  // A sign-out that fails here is logged, and the server is not told.
  ctl_->logoutErr = base::Error::New("remove auth: read-only file system");
  p.Send("logout", "l2", json::object());
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& r : log_->Records()) {
      if (r.value("msg", "") == "logout failed" && r.value("err", "") == "remove auth: read-only file system") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(ctl_->logouts.load(), 2);
  EXPECT_EQ(ctl_->notices.load(), 1);
}

// Signing out needs no network, so it goes through whatever else is pending. Eight update checks
// held by a vendor that does not answer fill the bus's count of pending account operations and
// every thread of the blocking pool (eight, as in the service): a ninth check is still refused,
// but a sign-out happens at once, and the server hears of it once a thread is free.
TEST_F(AccountBusTest, SignOutGoesThroughStalledRequests) {
  // Signed in before Start so that ready reports isLoggedIn true and the sign-out has something to
  // clear.
  auth::Credentials c;
  c.User.ID = "7";
  c.User.Email = "u@x";
  c.Token = "secret-token";
  ASSERT_FALSE(auth_->SetCredentials(c));
  ctl_->stallUpdates = true;
  ctl_->onLogout = [this] {
    EXPECT_FALSE(auth_->Clear());
    server_->BroadcastAuthChanged();
  };
  Start();
  Plugin p(port_);
  EXPECT_EQ(p.Ready()["auth"]["isLoggedIn"], true);
  // Eight checks fill the pending limit and are all parked in CheckUpdate; the ninth is refused at
  // once under its own id.
  for (int i = 0; i < 8; ++i) p.Send("check_update", "c" + std::to_string(i), json::object());
  ASSERT_TRUE(testutil::WaitUntil([&] { return ctl_->Stalled() == 8; }));
  p.Send("check_update", "c8", json::object());
  auto refused = p.ReadType("update_result");
  EXPECT_EQ(refused["id"], "c8");
  EXPECT_EQ(refused["payload"], (json{{"error", "too many pending requests"}, {"ok", false}}));

  // The sign-out clears the store and broadcasts while all eight checks stay parked; its notice
  // has not run, as no blocking thread is free.
  p.Send("logout", "", json::object());
  EXPECT_EQ(p.ReadType("auth_changed")["payload"], (json{{"isLoggedIn", false}}));
  EXPECT_FALSE(auth_->IsLoggedIn());
  EXPECT_EQ(ctl_->Stalled(), 8);
  EXPECT_EQ(ctl_->notices.load(), 0);  // every blocking thread is still taken

  // Once released, all eight checks answer ok under distinct ids, and a freed thread then runs the
  // one notice.
  ctl_->Release();
  std::set<std::string> answered;
  for (int i = 0; i < 8; ++i) {
    auto r = p.ReadType("update_result");
    EXPECT_EQ(r["payload"]["ok"], true);
    answered.insert(r.value("id", ""));
  }
  EXPECT_EQ(answered.size(), 8u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return ctl_->notices.load() == 1; }));
}

TEST_F(AccountBusTest, AuthChangedReachesEveryPlugin) {
  Start();
  Plugin a(port_), b(port_, "sketch");
  // Both sessions must be registered before the broadcast, or one of them could miss it.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server_->SessionCount() == 2; }));
  EXPECT_EQ(a.Ready()["auth"], (json{{"isLoggedIn", false}}));
  auth::Credentials c;
  c.User.ID = "7";
  c.User.Email = "u@x";
  c.Token = "secret-token";
  ASSERT_FALSE(auth_->SetCredentials(c));
  server_->BroadcastAuthChanged();
  for (Plugin* p : {&a, &b}) {
    std::string raw = p->ReadRawType("auth_changed");
    // The frame carries the user's id and email; the next line checks that the token is not in it.
    EXPECT_NE(raw.find(R"("payload":{"isLoggedIn":true,"user":{"id":"7","email":"u@x"}})"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("secret-token"), std::string::npos);
  }
  ASSERT_FALSE(auth_->Clear());
  server_->BroadcastAuthChanged();
  // After Clear, only isLoggedIn false is sent, with no user.
  EXPECT_EQ(a.ReadType("auth_changed")["payload"], (json{{"isLoggedIn", false}}));
}

}  // namespace
}  // namespace ovelis::pluginbus
