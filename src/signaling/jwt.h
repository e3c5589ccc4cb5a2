// The token the service presents to the signaling server and its log endpoint: a compact JWS
// (HS256) signed with a key shared with that server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelis::signaling {

inline constexpr std::size_t kSigningKeySize = 24;
// The subject when nobody is signed in.
inline constexpr char kAnonymousSubject[] = "frxi-tzka-9";
inline constexpr std::chrono::seconds kTokenLifetime{86400};

// Base64url without padding.
std::string Base64URL(std::string_view bytes);
// Its inverse; refuses padding, other characters and encodings that are not the canonical one.
base::Result<std::string> DecodeBase64URL(std::string_view text);

// A token for sub (the anonymous subject when empty), issued at now and valid for one day.
std::string SignalingJWT(std::string_view key, std::string_view sub,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct SignalingClaims {
  std::string sub;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

// The claims of a token SignalingJWT made with `key`, once its form, header ("alg" HS256),
// signature and expiry ("exp" after now) hold. Error texts never contain the key or the token.
base::Result<SignalingClaims> VerifySignalingJWT(
    std::string_view key, std::string_view token,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The signing key from where it is set: the environment value when present, else the build's.
// An empty result with no error means none is set; a value of the wrong size is an error (whose
// text never contains the value).
base::Result<std::string> SigningKeyFrom(const char* environmentValue, std::string_view buildValue);

}  // namespace ovelis::signaling
