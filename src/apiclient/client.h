// The client of the vendor's account API: sign-in, sign-out and the update check, JSON over
// HTTPS POST.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"

namespace ovelis::apiclient {

struct Product {
  std::string AppID;
  std::string VCName;
  std::string VCCode;
};

// The product every call names; the same for every tool.
Product ProductFor(std::string_view tool);

struct Account {
  std::string UID;
  std::string Email;
  std::string Name;
  std::string AccessToken;
};

struct Update {
  bool Available = false;
  std::string Version;
  std::string URL;
  std::string DescriptionZh;
  std::string DescriptionEn;
};

// Compared by identity (Is), also when wrapped.
extern const base::Error ErrAccountNotVerified;  // "account not verified"
extern const base::Error ErrInvalidCredentials;  // "invalid email or password"
extern const base::Error ErrTokenInvalid;        // "token invalid or expired"
extern const base::Error ErrUnreachable;         // "could not reach server"

// The HTTP side of a client. The defaults are the product's; tests shorten and point them.
struct HTTPOptions {
  std::chrono::milliseconds timeout{20000};  // per request, the whole exchange
  std::size_t maxBody = 1 << 20;
  std::string caFile;  // trusted CAs instead of the system's; TLS is verified either way
};

// Holds no mutable state after set-up; any number of threads may call it at once.
class Client {
 public:
  std::string BaseURL;  // https, no trailing slash
  std::string Locale;
  HTTPOptions http;
  std::string AppVersion;

  base::Result<Account> Login(const base::Stop& ctx, const std::string& email, const std::string& password) const;
  // Nothing to do (and no error) without an account.
  base::Error Logout(const base::Stop& ctx, const std::optional<Account>& account) const;
  base::Result<Update> AppInfo(const base::Stop& ctx, const std::optional<Account>& account) const;

  // The raw exchange: the answer's body, or the errors described in the .cpp.
  base::Result<std::string> postRaw(const base::Stop& ctx, const Product& product, std::string_view path,
                                    const std::string& email, const std::string& token,
                                    const std::string& requestJSON) const;
  std::string commonQuery(const Product& product, const std::string& email, const std::string& token) const;
};

// An empty locale becomes "en".
Client New(std::string baseURL, std::string locale);

std::optional<std::array<long long, 3>> parseVersion(std::string_view v);
bool versionLess(const std::array<long long, 3>& a, const std::array<long long, 3>& b);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// A raw JSON value as text: strings decoded, numbers as written, null empty, a quoted literal
// unquoted, anything else trimmed.
std::string jsonScalarString(std::string_view raw);

}  // namespace ovelis::apiclient
