// The signed-in account as the credential store keeps it and plug-in messages show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovelis::auth {

struct User {
  std::string ID;
  std::string Phone;
  std::string Email;
  std::string DisplayName;

  bool operator==(const User&) const = default;
};

struct Credentials {
  struct User User;
  std::string Token;
  std::int64_t TokenExpiresAt = 0;
  std::string RefreshToken;
  std::int64_t RefreshTokenExpiresAt = 0;

  bool operator==(const Credentials&) const = default;
};

// "id" always, then "phone", "email", "displayName" when not empty.
nlohmann::ordered_json ToJSON(const User& u);
// Tolerant: a missing or mistyped member stays empty, other members are ignored.
User UserFromJSON(const nlohmann::json& j);

// The keys of Credentials in field order with the token values exactly as given (the store puts
// protected values in them before writing).
nlohmann::ordered_json ToJSON(const Credentials& c);
// Tolerant like UserFromJSON; the token values are taken as they stand.
Credentials CredentialsFromJSON(const nlohmann::json& j);
// True when the object carries any key of Credentials.
bool HasCredentialKeys(const nlohmann::json& j);

}  // namespace ovelis::auth
