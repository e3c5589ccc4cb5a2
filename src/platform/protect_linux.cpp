/*
 * Implements the secret-protection calls on Linux with OpenSSL. Per-user protection is reported
 * absent, and both of its calls return operation_not_supported. Sealing and opening run
 * AES-256-GCM through an EVP cipher context that a unique_ptr frees on every return. Both
 * directions check the key and nonce sizes first, then chain the OpenSSL steps with && so the
 * first failing step skips the rest, and they leave the output empty on failure.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/protect.h"

namespace ovelis::platform {

namespace {

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool validSizes(std::string_view key, std::string_view nonce) {
  return key.size() == kAesGcmKeyBytes && nonce.size() == kAesGcmNonceBytes;
}

}  // namespace

bool HasUserProtection() { return false; }

std::error_code ProtectForUser(std::string_view, std::string_view, std::string&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code UnprotectForUser(std::string_view, std::string_view, std::string&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain,
                           std::string& sealed) {
  if (!validSizes(key, nonce)) return std::make_error_code(std::errc::invalid_argument);
  // The output is sized up front because GCM ciphertext is as long as the plaintext: a 5-byte
  // plain gives 21 bytes, with the tag at offsets 5 to 20.
  sealed.assign(plain.size() + kAesGcmTagBytes, '\0');
  auto* ct = reinterpret_cast<unsigned char*>(sealed.data());
  cipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  // The cipher is chosen first with no key so the nonce length can be set before the key and nonce
  // are loaded. The AAD pass has a null output and only feeds authentication.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes, ct + plain.size()) == 1;
  if (!ok) {
    sealed.clear();
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

std::error_code AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view sealed,
                           std::string& plain) {
  if (!validSizes(key, nonce) || sealed.size() < kAesGcmTagBytes) return std::make_error_code(std::errc::invalid_argument);
  std::size_t n = sealed.size() - kAesGcmTagBytes;
  plain.assign(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // This is a writable copy of the trailing tag, handed to OpenSSL before the final step, which
  // checks it.
  std::string tag(sealed.substr(n));
  cipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, bytes(sealed), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  if (!ok) {
    // The buffer is wiped before clear, because clear drops the size to zero and the partly
    // decrypted bytes would stay in the buffer. Every failed step here, not only a tag mismatch,
    // is reported as permission_denied.
    Wipe(plain);
    plain.clear();
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

void Wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace ovelis::platform
