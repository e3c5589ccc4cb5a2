// The link's server certificate: ECDSA P-256, self-signed, made once per process. A phone pins it
// by the fingerprint it receives through signaling, so no authority is involved.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovelis::p2p {

class Certificate {
 public:
  Certificate(gnutls_certificate_credentials_t creds, std::vector<std::uint8_t> der, std::string fingerprint);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // Certificate and key, for a server session.
  gnutls_certificate_credentials_t Credentials() const { return creds_; }
  const std::vector<std::uint8_t>& DER() const { return der_; }
  // SHA-256 of the DER certificate, 64 lower-case hexadecimal characters.
  const std::string& Fingerprint() const { return fp_; }

 private:
  gnutls_certificate_credentials_t creds_;
  std::vector<std::uint8_t> der_;
  std::string fp_;
};

// A fresh key and certificate: serial in [0, 2^62), empty subject and issuer, valid from an hour
// before `now` for 30 days, digital signature, server authentication.
base::Result<std::shared_ptr<const Certificate>> SelfSigned(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

std::string FingerprintOf(std::span<const std::uint8_t> der);

}  // namespace ovelis::p2p
