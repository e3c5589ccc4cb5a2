/*
 * Signs users in and out through the API client and keeps the credential store and the shared
 * sign-in file in step, announcing each change through onChange. It also runs the update check and
 * the log upload for plug-ins. Network calls run outside accountMu_ and store writes inside it, so
 * a sign-out never waits on the server. propagateAuthChanges drains a signal queue and runs the
 * refresh steps in a fixed order.
 */
#include "helper/authctl.h"

#include "base/process.h"

#include <cstring>
#include <thread>

namespace ovelis::helper {

const base::Error ErrSessionExpired = base::Error::New("session expired, please sign in again");

namespace {

// Error texts can echo what the server was sent; a password never reaches the log.
std::string redacted(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes just past the 10-character replacement. The password "abc" in "xabcyabc"
  // becomes "x[redacted]y[redacted]", and a password found inside "[redacted]" is not matched
  // again.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

}  // namespace

authController::authController(apiclient::Client api, std::shared_ptr<auth::Store> store, logging::Logger log,
                               std::string dataDir, std::string signalingURL)
    : api_(std::move(api)),
      store_(std::move(store)),
      log_(log.With({{"component", "auth"}})),
      dataDir_(std::move(dataDir)),
      signalingURL_(std::move(signalingURL)) {}

std::unique_ptr<authController> newAuthController(apiclient::Client api, std::shared_ptr<auth::Store> store,
                                                  logging::Logger log, std::string dataDir,
                                                  std::string signalingURL) {
  return std::make_unique<authController>(std::move(api), std::move(store), std::move(log), std::move(dataDir),
                                          std::move(signalingURL));
}

base::Error friendlyAuthError(const base::Error& err) {
  if (!err) return err;
  if (err.Is(apiclient::ErrAccountNotVerified))
    return base::Error::WithCause("account not verified \u2014 check your email for the verification link", err);
  if (err.Is(apiclient::ErrInvalidCredentials)) return base::Error::WithCause("invalid email or password", err);
  // A bad token maps to the shared ErrSessionExpired value without its cause, so callers can
  // compare it by identity. Errors that match none of these checks pass through unchanged.
  if (err.Is(apiclient::ErrTokenInvalid)) return ErrSessionExpired;
  if (err.Is(apiclient::ErrUnreachable))
    return base::Error::WithCause("could not reach the Kestavo server \u2014 check your connection", err);
  return err;
}

std::optional<apiclient::Account> authController::account() const {
  auto c = store_->Current();
  if (!c) return std::nullopt;
  // Only e-mail and token are filled in; every other Account field keeps its default.
  apiclient::Account a;
  a.Email = c->User.Email;
  a.AccessToken = c->Token;
  return a;
}

void authController::fire() {
  if (onChange) onChange();
}

base::Error authController::Login(const base::Stop& ctx, const std::string& email, const std::string& password) {
  auto acct = api_.Login(ctx, email, password);
  if (acct.err) {
    log_.Warn("login failed", {{"email", email}, {"err", redacted(acct.err.Text(), password)}});
    return friendlyAuthError(acct.err);
  }
  auth::Credentials c;
  c.User.ID = acct.value.UID;
  c.User.Email = acct.value.Email;
  c.User.DisplayName = acct.value.Name;
  c.Token = acct.value.AccessToken;

  // The lock is taken after the network call, so a slow sign-in never holds up a sign-out. A
  // failed store write returns before onChange fires; a failed mirror only logs.
  std::lock_guard<std::mutex> l(accountMu_);
  if (auto err = store_->SetCredentials(c)) return base::Error::Wrap("save credentials", err);
  if (auto err = auth::MirrorShared(c)) log_.Warn("mirror shared user.json failed", {{"err", err}});
  log_.Info("signed in", {{"uid", acct.value.UID}, {"email", acct.value.Email}});
  fire();
  return {};
}

base::Result<pluginbus::SignOutNotice> authController::Logout() {
  std::optional<apiclient::Account> was;
  {
    std::lock_guard<std::mutex> l(accountMu_);
    // The account is read under the lock, so the one captured is the one that Clear removes.
    was = account();
    if (auto err = store_->Clear()) return err;
    if (auto err = auth::MirrorShared(std::nullopt)) log_.Warn("clear shared user.json failed", {{"err", err}});
    log_.Info("signed out");
    fire();
  }
  // With nobody signed in, the notice carries no server call.
  if (!was) return pluginbus::SignOutNotice();
  // The token is gone from the store by now; the notice keeps its own copy. Its outcome does not
  // matter: signing out here never depends on the server.
  return pluginbus::SignOutNotice(
      [api = api_, a = std::move(*was)](const base::Stop& ctx) { (void)api.Logout(ctx, a); });
}

base::Result<pluginbus::UpdateInfo> authController::CheckUpdate(const base::Stop& ctx) {
  auto u = api_.AppInfo(ctx, account());
  if (u.err) return friendlyAuthError(u.err);
  return pluginbus::UpdateInfo{u.value.Available, u.value.Version, u.value.URL, u.value.DescriptionZh,
                               u.value.DescriptionEn};
}

base::Result<std::string> authController::UploadLogs(const base::Stop& ctx, const std::string& note) {
  std::string device = kAnonymousDevice;
  // kAnonymousDevice stays when nobody is signed in or the user has an empty id. An empty note is
  // sent as "{}".
  if (auto u = store_->CurrentUser(); u && !u->ID.empty()) device = u->ID;
  return uploadHelperLogs(ctx, dataDir_, signalingURL_, device, note.empty() ? "{}" : note, signalingToken,
                          uploadOptions);
}

void propagateAuthChanges(const base::Stop& stop, base::SignalQueue& changes, const AuthPropagation& steps) {
  // Wait returns false once the stop fires. Each signal runs every step that is set, in this
  // order.
  while (changes.Wait(stop)) {
    for (const auto* step : {&steps.refreshSignaling, &steps.refreshMDNSOwner, &steps.refreshQRPayload,
                             &steps.broadcastToPlugins}) {
      if (*step) (*step)();
    }
  }
}

base::Error openBrowser(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return base::Error::New("open browser: not a web address");
  // Our sockets (the plug-in bus's listeners among them) must not live on in the browser, and
  // nothing of ours reaches it through a shell.
  return base::StartDetached({"xdg-open", url});
}

}  // namespace ovelis::helper
