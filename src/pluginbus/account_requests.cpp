// Account requests of plug-ins: begin_login (opens the sign-in page), auth_login, logout,
// check_update, upload_logs, and the auth_changed broadcast. The operations are network calls:
// they run on the blocking pool, never on a connection's strand. Signing out is the exception: it
// needs no network and runs on the local lane.
#include "pluginbus/session.h"
#include "platform/random.h"

namespace ovelis::pluginbus {

namespace {

// Draws 16 random bytes and writes each one as two lowercase hex digits, high nibble first, so a
// nonce is always 32 characters; byte 0x3f becomes "3f". If the random source fails, the error is
// returned wrapped and no nonce is made.
base::Result<std::string> newNonce() {
  unsigned char b[16];
  if (auto ec = platform::RandomBytes(b, sizeof b)) return base::Error::Wrap("random", base::Error::FromCode(ec));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

// Uses timing.now when one is set, so the nonce lifetime can follow a supplied clock; otherwise it
// uses the real clock.
base::Clock::time_point Server::clockNow() const { return timing.now ? timing.now() : base::Clock::now(); }

// Each call replaces any earlier nonce, so a login page opened before it can no longer be
// submitted. The address is copied under the lock, and the browser is started only after the lock
// is dropped, so a slow opener holds no one else up.
void Server::beginLogin() {
  if (!authCtl || !openBrowser) {
    log_.Warn("begin_login ignored: login not configured");
    return;
  }
  auto nonce = newNonce();
  if (nonce.err) {
    log_.Warn("open login page failed", {{"err", nonce.err}});
    return;
  }
  std::string addr;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    loginNonce_ = nonce.value;
    loginNonceExp_ = clockNow() + timing.loginNonceLifetime;
    addr = addr_;
  }
  if (auto err = openBrowser("http://" + addr + "/login?nonce=" + nonce.value)) {
    log_.Warn("open login page failed", {{"err", err}});
  }
}

bool Server::validNonce(const std::string& nonce) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return !nonce.empty() && nonce == loginNonce_ && clockNow() < loginNonceExp_;
}

// Takes the nonce for one submission. On a match it is cleared under the exclusive lock, so a
// second post with the same value fails until releaseNonce puts it back. The empty check matters
// because a cleared nonce is itself empty. exp receives the expiry so that a release can restore
// the same deadline rather than a fresh one.
bool Server::claimNonce(const std::string& nonce, base::Clock::time_point& exp) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (nonce.empty() || nonce != loginNonce_ || clockNow() >= loginNonceExp_) return false;
  exp = loginNonceExp_;
  loginNonce_.clear();
  return true;
}

// Restores a claimed nonce after a failed attempt, with its original expiry, so a retry from the
// same page works only within the first lifetime.
void Server::releaseNonce(const std::string& nonce, base::Clock::time_point exp) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (!loginNonce_.empty()) return;  // a newer begin_login replaced it
  loginNonce_ = nonce;
  loginNonceExp_ = exp;
}

// With no auth store, or no current user, the broadcast reports signed out.
void Server::BroadcastAuthChanged() {
  std::optional<auth::User> user;
  if (authStore_) user = authStore_->CurrentUser();
  broadcast(AuthChangedMessage(user));
}

// fetch_add returns the count before this call. With a limit of 4 and four ops pending, the fifth
// sees 4, undoes its increment and is refused. The count drops only after fn has finished on the
// blocking pool.
bool Server::runtime::runAccountOp(std::function<void()> fn) {
  if (pendingAccountOps.fetch_add(1) >= srv.limits.maxPendingAccountOps) {
    pendingAccountOps.fetch_sub(1);
    return false;
  }
  jobs.Post(srv.ex_.blocking, [this, fn = std::move(fn)] {
    fn();
    pendingAccountOps.fetch_sub(1);
  });
  return true;
}

void Server::runtime::signOut(std::shared_ptr<AuthController> ctl, logging::Logger log) {
  // Sign-outs waiting to start collapse into one: it does the same, after all of them.
  if (signOutQueued.exchange(true)) return;
  jobs.Post(srv.ex_.local, [this, ctl = std::move(ctl), log] {
    // Cleared before Logout runs, so a sign-out asked for while this one is in progress queues one
    // more rather than being lost.
    signOutQueued = false;
    auto notice = ctl->Logout();
    if (notice.err) {
      log.Warn("logout failed", {{"err", notice.err}});
      return;
    }
    // Nothing is sent when nobody was signed in or when the runtime is stopping.
    if (!notice.value || stop.Fired()) return;
    // Its time limit starts when a thread is free: behind stalled requests it would otherwise
    // expire unsent.
    jobs.Post(srv.ex_.blocking, [this, send = std::move(notice.value)] {
      send(stop.WithTimeout(srv.timing.logoutDeadline));
    });
  });
}

void session::OnBeginLogin() { bus_.beginLogin(); }

void session::OnAuthLogin(const std::string& id, const AuthLogin& req) {
  // The reply keeps the session alive until the pooled job answers; an empty error string means
  // success.
  auto reply = [self = shared_from_this(), id](const std::string& error) {
    self->writeMessage(AuthResultMessage(id, error));
  };
  auto ctl = bus_.authCtl;
  if (!ctl) {
    reply("login is not available");
    return;
  }
  const auto& email = req.email;
  const auto& password = req.password;
  if (email.empty() || password.empty()) {
    reply("enter your email and password");
    return;
  }
  // This deadline starts now, so time spent queued on the pool counts against it.
  auto ctx = rt_.stop.WithTimeout(bus_.timing.authLoginDeadline);
  if (!rt_.runAccountOp([ctl, ctx, email, password, reply] {
        auto err = ctl->Login(ctx, email, password);
        reply(err ? err.Text() : "");
      })) {
    reply("too many pending requests");
  }
}

void session::OnLogout() {
  // No reply message is written; without an auth controller the request does nothing.
  if (auto ctl = bus_.authCtl) rt_.signOut(std::move(ctl), Log);
}

void session::OnCheckUpdate(const std::string& id) {
  auto ctl = bus_.acctCtl;
  if (!ctl) {
    writeMessage(UpdateResultMessage(id, base::Error::New("update check unavailable")));
    return;
  }
  auto ctx = rt_.stop.WithTimeout(bus_.timing.checkUpdateDeadline);
  if (!rt_.runAccountOp([self = shared_from_this(), id, ctl, ctx] {
        self->writeMessage(UpdateResultMessage(id, ctl->CheckUpdate(ctx)));
      })) {
    writeMessage(UpdateResultMessage(id, base::Error::New("too many pending requests")));
  }
}

void session::OnUploadLogs(const std::string& id, const UploadLogs& req) {
  auto ctl = bus_.acctCtl;
  if (!ctl) {
    writeMessage(UploadLogsResultMessage(id, base::Error::New("log upload unavailable")));
    return;
  }
  auto ctx = rt_.stop.WithTimeout(bus_.timing.uploadLogsDeadline);
  if (!rt_.runAccountOp([self = shared_from_this(), id, ctl, ctx, meta = req.meta] {
        self->writeMessage(UploadLogsResultMessage(id, ctl->UploadLogs(ctx, meta)));
      })) {
    writeMessage(UploadLogsResultMessage(id, base::Error::New("too many pending requests")));
  }
}

}  // namespace ovelis::pluginbus
