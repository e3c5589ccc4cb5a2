#include "auth/credentials.h"

namespace ovelis::auth {

namespace {

const char* const kCredentialKeys[] = {"user", "token", "tokenExpiresAt", "refreshToken", "refreshTokenExpiresAt"};

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t int64(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  return 0;
}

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
  if (!j.is_object()) return u;
  u.ID = str(j, "id");
  u.Phone = str(j, "phone");
  u.Email = str(j, "email");
  u.DisplayName = str(j, "displayName");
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
  if (auto it = j.find("user"); it != j.end()) c.User = UserFromJSON(*it);
  c.Token = str(j, "token");
  c.TokenExpiresAt = int64(j, "tokenExpiresAt");
  c.RefreshToken = str(j, "refreshToken");
  c.RefreshTokenExpiresAt = int64(j, "refreshTokenExpiresAt");
  return c;
}

bool HasCredentialKeys(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  for (const char* k : kCredentialKeys) {
    if (j.contains(k)) return true;
  }
  return false;
}

}  // namespace ovelis::auth
