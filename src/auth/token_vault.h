// Protection of token values at rest. A protected value is text with a scheme prefix, so a value
// without one is a plain token written by an older version and is taken as it stands.
//   "ovelis-secret:v1:<handle>"  the token lives in the desktop's Secret Service under <handle>
//   "ovelis-aesgcm:v1:<base64>"  AES-256-GCM (12-byte nonce, ciphertext, 16-byte tag) with a
//                                per-user key kept outside the data folder
//   "ovelis-dpapi:v1:<base64>"   sealed by the system for this user (Windows data protection),
//                                with the field name as the extra entropy
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelis::auth {

struct VaultOptions {
  // Folder of the key file "token.key"; $OVELIS_KEY_DIR, else $XDG_CONFIG_HOME/ovelis, else
  // ~/.config/ovelis. Empty: no key can be kept, so saving a token fails.
  std::string keyDir;
  // Whether to try the Secret Service at all; off without a D-Bus session bus address.
  bool secretService = false;
  // Upper bound on any one Secret Service call, the first probe included: a bus that accepts
  // but never answers must not hold up start-up or a sign-in.
  std::chrono::milliseconds secretServiceLimit{2000};
};

VaultOptions DefaultVaultOptions();

class TokenVault {
 public:
  explicit TokenVault(VaultOptions opts);
  ~TokenVault();

  // Protects one non-empty value; `field` ("token", "refreshToken") is bound into the result so
  // values cannot be swapped. A Secret Service handle created for it is appended to `created`.
  base::Result<std::string> Protect(std::string_view field, std::string_view plain, std::vector<std::string>& created);
  // The plain value of a stored one; a value without a known prefix is returned unchanged. A
  // Secret Service handle it references is appended to `referenced`.
  base::Result<std::string> Unprotect(std::string_view field, std::string_view stored, std::vector<std::string>& referenced);
  // Deletes Secret Service entries that no stored file references any more; failures are ignored.
  void Forget(const std::vector<std::string>& handles);

  // True when the Secret Service answered the probe (made at most once per vault).
  bool SecretServiceAvailable();
  std::string KeyPath() const;

 private:
  base::Result<std::string> key(bool create);
  base::Result<std::string> sealAesGcm(std::string_view field, std::string_view plain);
  base::Result<std::string> openAesGcm(std::string_view field, std::string_view body);
  base::Result<std::string> sealForUser(std::string_view field, std::string_view plain);
  base::Result<std::string> openForUser(std::string_view field, std::string_view body);

  VaultOptions opts_;
  std::mutex mu_;  // guards probed_, available_
  bool probed_ = false;
  bool available_ = false;
};

}  // namespace ovelis::auth
