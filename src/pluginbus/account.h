// What the plug-in bus needs from the account side of the helper: sign-in and sign-out, the
// update check and the log upload. The wiring implements these; the bus only carries requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"

namespace ovelis::pluginbus {

struct UpdateInfo {
  bool available = false;
  std::string version;
  std::string url;
  std::string descriptionZh;
  std::string descriptionEn;
};

// Tells the account server of a sign-out already done here; best effort, within the stop's
// deadline.
using SignOutNotice = std::function<void(const base::Stop& ctx)>;

// Every operation honours the stop's deadline. Error texts are shown to the user unchanged.
class AuthController {
 public:
  virtual ~AuthController() = default;
  virtual base::Error Login(const base::Stop& ctx, const std::string& email, const std::string& password) = 0;
  // Signs out on this machine (credentials, shared file, the change announced) without touching
  // the network, so nothing waiting on the server holds it up. What is left for the server comes
  // back for the caller to send when it can; empty when nobody was signed in. An error leaves the
  // account signed in and nothing to send.
  virtual base::Result<SignOutNotice> Logout() = 0;
};

class AccountController {
 public:
  virtual ~AccountController() = default;
  virtual base::Result<UpdateInfo> CheckUpdate(const base::Stop& ctx) = 0;
  // Where the logs went.
  virtual base::Result<std::string> UploadLogs(const base::Stop& ctx, const std::string& meta) = 0;
};

// Opens a page in the user's browser; returns once the opener is started.
using BrowserOpener = std::function<base::Error(const std::string& url)>;

}  // namespace ovelis::pluginbus

namespace ovelis::pluginbus {
// &, <, >, " and ' as entities, in one pass.
std::string htmlEscape(std::string_view s);
}  // namespace ovelis::pluginbus
