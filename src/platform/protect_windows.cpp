/*
 * Implements the same interface on Windows. Per-user protection goes through the system
 * data-protection calls, and AES-256-GCM goes through CNG: gcmKey validates sizes and builds a key
 * object, and gcmInfo points a mode-info block at the nonce, AAD and tag. Sealing has the tag
 * written straight into the tail of the output, while opening copies the tag out and lets the
 * decrypt call check it. The mode info only borrows caller memory for the span of one call, and
 * failures leave the output empty.
 */
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <memory>

#include "platform/protect.h"

namespace ovelis::platform {

namespace {

constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

DATA_BLOB blob(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

struct algCloser {
  void operator()(void* h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct keyCloser {
  void operator()(void* h) const { BCryptDestroyKey(h); }
};

// An AES-GCM key object, or null with `ec` set.
std::unique_ptr<void, keyCloser> gcmKey(std::string_view key, std::string_view nonce, std::error_code& ec) {
  // ec is cleared first so that, when a key comes back, an error code reused by the caller reads
  // as success.
  ec.clear();
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  BCRYPT_ALG_HANDLE rawAlg = nullptr;
  if (BCryptOpenAlgorithmProvider(&rawAlg, BCRYPT_AES_ALGORITHM, nullptr, 0) < 0) {
    ec = std::make_error_code(std::errc::function_not_supported);
    return nullptr;
  }
  // The provider handle is closed when this returns, on every path, including after the key is
  // made.
  std::unique_ptr<void, algCloser> alg(rawAlg);
  BCRYPT_KEY_HANDLE rawKey = nullptr;
  if (BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                        sizeof(BCRYPT_CHAIN_MODE_GCM), 0) < 0 ||
      BCryptGenerateSymmetricKey(alg.get(), &rawKey, nullptr, 0, bytes(key), static_cast<ULONG>(key.size()), 0) < 0) {
    ec = std::make_error_code(std::errc::function_not_supported);
    return nullptr;
  }
  // The key object keeps what it needs of the provider.
  return std::unique_ptr<void, keyCloser>(rawKey);
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, std::string_view aad, char* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  // Empty AAD is passed as a null pointer with zero length.
  info.pbAuthData = aad.empty() ? nullptr : bytes(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = reinterpret_cast<PUCHAR>(tag);
  info.cbTag = kAesGcmTagBytes;
  return info;
}

}  // namespace

bool HasUserProtection() { return true; }

std::error_code ProtectForUser(std::string_view plain, std::string_view entropy, std::string& sealed) {
  // Empty entropy is sent as no entropy at all, so sealing and opening both with empty entropy
  // agree. The UI-forbidden flag keeps the call from prompting.
  DATA_BLOB in = blob(plain), extra = blob(entropy), out{};
  if (!CryptProtectData(&in, L"Ovelis", entropy.empty() ? nullptr : &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return lastError();
  }
  // The system allocates the output, which is copied and then freed with LocalFree.
  sealed.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return {};
}

std::error_code UnprotectForUser(std::string_view sealed, std::string_view entropy, std::string& plain) {
  DATA_BLOB in = blob(sealed), extra = blob(entropy), out{};
  if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return lastError();
  }
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system's copy of the plaintext is zeroed before it is freed, so only the caller's string
  // keeps it.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return {};
}

std::error_code AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain,
                           std::string& sealed) {
  std::error_code ec;
  auto k = gcmKey(key, nonce, ec);
  if (ec) return ec;
  // The 16 extra bytes hold the tag, which gcmInfo points at from offset plain.size(), since the
  // ciphertext is exactly as long as the plaintext.
  sealed.assign(plain.size() + kAesGcmTagBytes, '\0');
  auto info = gcmInfo(nonce, aad, sealed.data() + plain.size());
  ULONG done = 0;
  if (BCryptEncrypt(k.get(), bytes(plain), static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                    reinterpret_cast<PUCHAR>(sealed.data()), static_cast<ULONG>(plain.size()), &done, 0) < 0) {
    sealed.clear();
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

std::error_code AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view sealed,
                           std::string& plain) {
  // This is checked before gcmKey so that a short input fails as invalid_argument without opening
  // a provider.
  if (sealed.size() < kAesGcmTagBytes) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  auto k = gcmKey(key, nonce, ec);
  if (ec) return ec;
  std::size_t n = sealed.size() - kAesGcmTagBytes;
  // The tag is the last 16 bytes and the ciphertext the first n; for example, 40 sealed bytes give
  // n = 24.
  std::string tag(sealed.substr(n));
  plain.assign(n, '\0');
  auto info = gcmInfo(nonce, aad, tag.data());
  ULONG done = 0;
  NTSTATUS st = BCryptDecrypt(k.get(), bytes(sealed), static_cast<ULONG>(n), &info, nullptr, 0,
                              reinterpret_cast<PUCHAR>(plain.data()), static_cast<ULONG>(n), &done, 0);
  if (st < 0) {
    // The buffer is wiped before clear, since clear would leave a size of zero to wipe.
    Wipe(plain);
    plain.clear();
    // Only the kAuthTagMismatch status reads as permission_denied; any other decrypt failure reads
    // as io_error.
    return std::make_error_code(st == kAuthTagMismatch ? std::errc::permission_denied : std::errc::io_error);
  }
  return {};
}

void Wipe(std::string& secret) { SecureZeroMemory(secret.data(), secret.size()); }

}  // namespace ovelis::platform
