// The account controller: sign-in and sign-out against the account API, kept in the credential
// store and the shared sign-in file; the update check and the log upload for plug-ins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "auth/store.h"
#include "base/signal_queue.h"
#include "helper/logupload.h"
#include "logging/logger.h"
#include "pluginbus/account.h"

namespace ovelis::helper {

// "session expired, please sign in again"; compared by identity.
extern const base::Error ErrSessionExpired;

// Device id of log uploads when nobody (or an account without id) is signed in.
inline constexpr char kAnonymousDevice[] = "frxi-tzka-9";

class authController final : public pluginbus::AuthController, public pluginbus::AccountController {
 public:
  authController(apiclient::Client api, std::shared_ptr<auth::Store> store, logging::Logger log, std::string dataDir,
                 std::string signalingURL);

  // Set once by the wiring before the bus starts. onChange runs with the account lock held and
  // must not block; it follows every successful sign-in and sign-out.
  std::function<void()> onChange;
  SignalingTokenFn signalingToken;
  LogUploadOptions uploadOptions;

  base::Error Login(const base::Stop& ctx, const std::string& email, const std::string& password) override;
  base::Result<pluginbus::SignOutNotice> Logout() override;
  base::Result<pluginbus::UpdateInfo> CheckUpdate(const base::Stop& ctx) override;
  base::Result<std::string> UploadLogs(const base::Stop& ctx, const std::string& note) override;

  // The signed-in account as the API wants it (e-mail and token only), or none.
  std::optional<apiclient::Account> account() const;

 private:
  void fire();

  const apiclient::Client api_;
  const std::shared_ptr<auth::Store> store_;
  const logging::Logger log_;
  const std::string dataDir_;
  const std::string signalingURL_;
  // Serialises the store and shared-file updates of Login and Logout, so their announcements follow
  // the order of the updates. Never held across a network call: a sign-out must not wait for one.
  std::mutex accountMu_;
};

std::unique_ptr<authController> newAuthController(apiclient::Client api, std::shared_ptr<auth::Store> store,
                                                  logging::Logger log, std::string dataDir,
                                                  std::string signalingURL);

// Who hears of a sign-in change, in this order; an empty step is skipped (its component is not
// running in this configuration).
struct AuthPropagation {
  std::function<void()> refreshSignaling;
  std::function<void()> refreshMDNSOwner;
  std::function<void()> refreshQRPayload;
  std::function<void()> broadcastToPlugins;
};

// The sign-in change propagation task: one round per signal of the queue until the stop fires.
// Changes made during a round leave one signal, so they cause exactly one more round.
void propagateAuthChanges(const base::Stop& stop, base::SignalQueue& changes, const AuthPropagation& steps);

// The API's errors as the user should read them.
base::Error friendlyAuthError(const base::Error& err);

// Starts `xdg-open url` (an argument list, no shell), does not wait for it and reaps it later.
// Only http and https addresses are opened.
base::Error openBrowser(const std::string& url);

}  // namespace ovelis::helper
