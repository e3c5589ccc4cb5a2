// The token the service presents to the signaling server and its log endpoint: a compact JWS
// (HS256) signed with a key shared with that server.
#pragma once

#include <chrono>
#include <cstddef>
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

// A token for sub (the anonymous subject when empty), issued at now and valid for one day.
std::string SignalingJWT(std::string_view key, std::string_view sub,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The signing key from where it is set: the environment value when present, else the build's.
// An empty result with no error means none is set; a value of the wrong size is an error (whose
// text never contains the value).
base::Result<std::string> SigningKeyFrom(const char* environmentValue, std::string_view buildValue);

}  // namespace ovelis::signaling
