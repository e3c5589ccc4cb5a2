// The signed-in account: auth.json in the data folder, and the sign-in shared with the maker's
// other desktop applications through kestavo/user.json beside the data folder.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/credentials.h"
#include "auth/token_vault.h"
#include "base/error.h"
#include "logging/logger.h"

namespace ovelis::auth {

inline constexpr char kFileName[] = "auth.json";

class Store {
 public:
  // Use Load; public only for std::make_shared.
  Store(std::string path, VaultOptions vault, logging::Logger log);

  bool IsLoggedIn() const;
  std::optional<User> CurrentUser() const;
  std::optional<Credentials> Current() const;
  // Saves, and only when the save succeeded makes them current. Errors: "marshal auth: %w",
  // "write tmp auth: %w", "rename auth: %w".
  base::Error SetCredentials(const Credentials& c);
  // Removes auth.json (a missing one is fine), then signs out. Error: "remove auth: %w".
  base::Error Clear();
  // Adopts the shared sign-in when none is stored; see the .cpp for the rules.
  std::pair<bool, base::Error> ImportShared();
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir, logging::Logger log, VaultOptions vault);
  base::Error save(const Credentials& c, std::vector<std::string>& created);
  base::Error setLocked(const Credentials& c);

  mutable std::shared_mutex mu_;  // guards current_, handles_ and the writes of auth.json
  std::optional<Credentials> current_;
  std::vector<std::string> handles_;  // Secret Service entries the current auth.json refers to
  const std::string path_;
  TokenVault vault_;
  logging::Logger log_;
};

// Loads <dataDir>/auth.json. Missing: signed out. Unreadable: "read auth: %w". Damaged (not a
// JSON object, or a protected token that no longer opens): renamed to auth.json.bak, signed out.
base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir, logging::Logger log = {},
                                          VaultOptions vault = DefaultVaultOptions());

// Writes the sign-in to the shared file, or deletes it for a sign-out (nullopt). Nothing to do
// without a shared path.
base::Error MirrorShared(const std::optional<Credentials>& c);

// The parent of the data folder and of "kestavo": $OVELIS_APPDATA, else $APPDATA, else
// $XDG_DATA_HOME, else ~/.local/share; empty when none is known.
std::string roamingDir();
std::string sharedDir();
std::string sharedUserPath();
// A raw JSON value as text: strings decoded, numbers exactly as written, null or nothing empty,
// anything else the trimmed raw text.
std::string scalarString(std::string_view raw);
// The raw text of a top-level member of a JSON object (the last one when repeated), or nullopt.
std::optional<std::string> rawMember(std::string_view objectText, std::string_view key);

}  // namespace ovelis::auth
