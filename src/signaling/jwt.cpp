#include "signaling/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace ovelis::signaling {

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string SignalingJWT(std::string_view key, std::string_view sub, std::chrono::system_clock::time_point now) {
  static constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::ordered_json claims;
  claims["sub"] = sub.empty() ? std::string(kAnonymousSubject) : std::string(sub);
  claims["iat"] = iat;
  claims["exp"] = iat + kTokenLifetime.count();
  std::string input = Base64URL(kHeader) + "." + Base64URL(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &macLen);
  return input + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

base::Result<std::string> SigningKeyFrom(const char* environmentValue, std::string_view buildValue) {
  std::string key = environmentValue ? std::string(environmentValue) : std::string(buildValue);
  if (key.empty()) return std::string();
  if (key.size() != kSigningKeySize) {
    return base::Error::New("signaling signing key must be " + std::to_string(kSigningKeySize) + " bytes, not " +
                            std::to_string(key.size()));
  }
  return key;
}

}  // namespace ovelis::signaling
