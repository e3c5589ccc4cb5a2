/*
 * SHA-256 of a byte range in one OpenSSL call, written into a 32-byte array.
 */
#include <openssl/sha.h>

#include "platform/digest.h"

namespace ovelis::platform {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

}  // namespace ovelis::platform
