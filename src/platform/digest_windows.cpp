#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "platform/digest.h"

namespace ovelis::platform {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
            BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
            BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()),
                           0) >= 0 &&
            BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  // Only a system without SHA-256 fails here, and a digest that is silently wrong would be worse.
  if (!ok) std::abort();
  return out;
}

}  // namespace ovelis::platform
