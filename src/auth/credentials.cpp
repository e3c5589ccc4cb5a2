/*
 * Converts User and Credentials to and from JSON for the credential store. The writers emit
 * ordered objects with a fixed key order, and the readers take each member that is present with
 * the right type, leaving the others at their defaults. HasCredentialKeys lets the loader tell an
 * object holding credentials from one that has none.
 */
#include "auth/credentials.h"

#include "base/json_fields.h"

namespace ovelis::auth {

namespace {

// These are the keys ToJSON(Credentials) writes; HasCredentialKeys tests for them.
const char* const kCredentialKeys[] = {"user", "token", "tokenExpiresAt", "refreshToken", "refreshTokenExpiresAt"};

}  // namespace

nlohmann::ordered_json ToJSON(const User& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = u.ID;
  if (!u.Phone.empty()) j["phone"] = u.Phone;
  if (!u.Email.empty()) j["email"] = u.Email;
  if (!u.DisplayName.empty()) j["displayName"] = u.DisplayName;
  return j;
}

User UserFromJSON(const nlohmann::json& j) {
  User u;
  // A non-object gives an empty User instead of an error.
  if (!j.is_object()) return u;
  u.ID = base::StringMember(j, "id");
  u.Phone = base::StringMember(j, "phone");
  u.Email = base::StringMember(j, "email");
  u.DisplayName = base::StringMember(j, "displayName");
  return u;
}

nlohmann::ordered_json ToJSON(const Credentials& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user"] = ToJSON(c.User);
  j["token"] = c.Token;
  j["tokenExpiresAt"] = c.TokenExpiresAt;
  j["refreshToken"] = c.RefreshToken;
  j["refreshTokenExpiresAt"] = c.RefreshTokenExpiresAt;
  return j;
}

Credentials CredentialsFromJSON(const nlohmann::json& j) {
  Credentials c;
  if (!j.is_object()) return c;
  // "user" is read only when present; UserFromJSON handles a value that is not an object.
  if (auto it = j.find("user"); it != j.end()) c.User = UserFromJSON(*it);
  c.Token = base::StringMember(j, "token");
  c.TokenExpiresAt = base::IntegralMember<std::int64_t>(j, "tokenExpiresAt", true);
  c.RefreshToken = base::StringMember(j, "refreshToken");
  c.RefreshTokenExpiresAt = base::IntegralMember<std::int64_t>(j, "refreshTokenExpiresAt", true);
  return c;
}

// A single key is enough, so {"token":""} counts as carrying credentials.
bool HasCredentialKeys(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  for (const char* k : kCredentialKeys) {
    if (j.contains(k)) return true;
  }
  return false;
}

}  // namespace ovelis::auth
