/*
 * Makes and checks the signaling tokens as compact HS256 JWS strings. SignalingJWT encodes a fixed
 * header and the sub/iat/exp claims with Base64URL and appends an HMAC of the "header.claims"
 * text. VerifySignalingJWT reverses this: it splits on the two dots, decodes each part with
 * DecodeBase64URL, accepts only the HS256 header, and compares the recomputed HMAC in constant
 * time. Only then does it parse the claims and check expiry. SigningKeyFrom chooses the key that
 * both functions take.
 */
#include "signaling/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include <nlohmann/json.hpp>

namespace ovelis::signaling {

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Returns the raw MAC bytes, 32 for SHA-256, not text; callers base64url-encode it or compare it
// byte for byte.
std::string hmacSHA256(std::string_view key, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &macLen);
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

// A whole number member, or nullopt when it is missing or of another kind.
std::optional<std::int64_t> integerMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Every 3 bytes become 4 characters, rounded up; for 5 bytes, (20+2)/3 = 7: four from the full
  // group and three from the two-byte rest.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  // Each full group packs 24 bits and emits four 6-bit indices, highest first.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives 2 characters and two give 3; no '=' padding is ever written.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

base::Result<std::string> DecodeBase64URL(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A remainder of one character holds only 6 bits, less than a byte; remainders of 2 and 3 are
  // the unpadded tails the encoder writes.
  if (text.size() % 4 == 1) return base::Error::New("base64url text of impossible length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return base::Error::New("not base64url text");
    // The mask keeps acc at 24 bits; after each output fewer than 8 bits stay pending, so no bit
    // still needed is lost.
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // "QQ" gives 12 bits, one byte 0x41 and four zero bits left, so it is accepted; "QR" leaves
      // 0001 and is refused below.
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Left-over bits must be zero, or several texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base::Error::New("not canonical base64url");
  return out;
}

std::string SignalingJWT(std::string_view key, std::string_view sub, std::chrono::system_clock::time_point now) {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // ordered_json keeps sub, iat, exp in insertion order, so the signed text is the same for the
  // same inputs.
  nlohmann::ordered_json claims;
  claims["sub"] = sub.empty() ? std::string(kAnonymousSubject) : std::string(sub);
  claims["iat"] = iat;
  claims["exp"] = iat + kTokenLifetime.count();
  std::string input = Base64URL(kHeader) + "." + Base64URL(claims.dump());
  return input + "." + Base64URL(hmacSHA256(key, input));
}

base::Result<SignalingClaims> VerifySignalingJWT(std::string_view key, std::string_view token,
                                                 std::chrono::system_clock::time_point now) {
  if (key.empty()) return base::Error::New("no signing key to verify the token with");
  auto dot1 = token.find('.');
  // Exactly two dots: a missing second dot or any third one is refused.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return base::Error::New("malformed token: not three parts");
  auto headerPart = token.substr(0, dot1);
  auto claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  auto sigPart = token.substr(dot2 + 1);
  auto header = DecodeBase64URL(headerPart);
  auto claimsText = DecodeBase64URL(claimsPart);
  auto sig = DecodeBase64URL(sigPart);
  // An empty signature decodes cleanly but fails the length check below.
  if (headerPart.empty() || claimsPart.empty() || header.err || claimsText.err || sig.err)
    return base::Error::New("malformed token: a part is not base64url");
  auto h = nlohmann::json::parse(header.value, nullptr, false);
  if (!h.is_object()) return base::Error::New("malformed token header");
  auto alg = h.find("alg");
  auto typ = h.find("typ");
  // Only what SignalingJWT makes: an "alg" of none or another algorithm is never let through.
  if (alg == h.end() || *alg != "HS256" || (typ != h.end() && *typ != "JWT"))
    return base::Error::New("unsupported token header");
  // The MAC covers the received text up to the second dot, not a re-serialised form, so any
  // changed byte fails.
  auto want = hmacSHA256(key, token.substr(0, dot2));
  // The length check comes first because CRYPTO_memcmp compares a fixed count; the compare takes
  // the same time wherever the bytes differ.
  if (sig.value.size() != want.size() || CRYPTO_memcmp(sig.value.data(), want.data(), want.size()) != 0)
    return base::Error::New("bad token signature");
  // Claims are parsed only after the signature holds.
  auto c = nlohmann::json::parse(claimsText.value, nullptr, false);
  if (!c.is_object()) return base::Error::New("malformed token claims");
  SignalingClaims out;
  auto sub = c.find("sub");
  auto iat = integerMember(c, "iat");
  auto exp = integerMember(c, "exp");
  if (sub == c.end() || !sub->is_string() || !iat || !exp) return base::Error::New("malformed token claims");
  out.sub = sub->get<std::string>();
  out.iat = *iat;
  out.exp = *exp;
  // A token expires at the very second equal to exp, not after it.
  if (std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() >= out.exp)
    return base::Error::New("token expired");
  return out;
}

base::Result<std::string> SigningKeyFrom(const char* environmentValue, std::string_view buildValue) {
  // A set but empty environment value gives no key and no error, even when the build has one.
  std::string key = environmentValue ? std::string(environmentValue) : std::string(buildValue);
  if (key.empty()) return std::string();
  if (key.size() != kSigningKeySize) {
    return base::Error::New("signaling signing key must be " + std::to_string(kSigningKeySize) + " bytes, not " +
                            std::to_string(key.size()));
  }
  return key;
}

}  // namespace ovelis::signaling
