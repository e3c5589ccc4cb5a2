// Secrets at rest: the system's own per-user data protection where it has one, AES-256-GCM for
// the rest, and wiping a secret from memory.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace ovelis::platform {

// Whether this system protects data for the signed-in user (DPAPI on Windows; Linux has none
// that works without a desktop session).
bool HasUserProtection();
// Sealed for the user this process runs as; `entropy` must be given again to open it.
std::error_code ProtectForUser(std::string_view plain, std::string_view entropy, std::string& sealed);
std::error_code UnprotectForUser(std::string_view sealed, std::string_view entropy, std::string& plain);

inline constexpr std::size_t kAesGcmKeyBytes = 32, kAesGcmNonceBytes = 12, kAesGcmTagBytes = 16;
// AES-256-GCM; `sealed` is the ciphertext followed by the tag. Opening fails with
// permission_denied when the key, the nonce, `aad` or a byte of `sealed` is not the one sealed.
std::error_code AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain,
                           std::string& sealed);
std::error_code AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view sealed,
                           std::string& plain);

// Overwritten in a way the compiler may not leave out.
void Wipe(std::string& secret);

}  // namespace ovelis::platform
