/*
 * Creates a self-signed ECDSA P-256 certificate with GnuTLS and loads it, with its key, into the
 * credentials a server session uses. The fingerprint is the lower-case hex SHA-256 of the DER
 * bytes. Certificate owns the credentials handle and frees it when destroyed, so the shared_ptr
 * that SelfSigned returns decides how long sessions can use it.
 */
#include "p2p/cert.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>

namespace ovelis::p2p {

namespace {

// Joins the step name with GnuTLS's text for the negative code rv.
base::Error gnutlsError(const char* what, int rv) {
  return base::Error::New(std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

Certificate::Certificate(gnutls_certificate_credentials_t creds, std::vector<std::uint8_t> der, std::string fingerprint)
    : creds_(creds), der_(std::move(der)), fp_(std::move(fingerprint)) {}

Certificate::~Certificate() { gnutls_certificate_free_credentials(creds_); }

// Each of the 32 digest bytes becomes two hex digits, high nibble first: 0xa7 gives "a7", so the
// result is always 64 characters.
std::string FingerprintOf(std::span<const std::uint8_t> der) {
  std::array<unsigned char, 32> sum{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), sum.data());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Result<std::shared_ptr<const Certificate>> SelfSigned(std::chrono::system_clock::time_point now) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // On every return, success included, this deinitializes whichever of crt and key was created.
  struct cleanup {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~cleanup() {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } guard{key, crt};

  int rv = gnutls_x509_privkey_init(&key);
  // Each step runs only when the one before it returned 0, so the first negative code is the one
  // reported.
  if (rv == 0) rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return gnutlsError("p2p: generate key", rv);

  std::array<unsigned char, 8> serial{};
  rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  if (rv < 0) return gnutlsError("p2p: serial", rv);
  // Clearing the top two bits of the big-endian first byte keeps the serial below 2^62 and
  // positive as a DER integer: a first byte of 0xff becomes 0x3f.
  serial[0] &= 0x3f;  // below 2^62

  const auto t = std::chrono::system_clock::to_time_t(now);
  rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  // Valid from 3600 s before now until 30 * 24 * 3600 = 2,592,000 s after it.
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, t - 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, t + 30 * 24 * 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt, key);
  if (rv == 0) rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rv == 0) rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rv == 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return gnutlsError("p2p: make certificate", rv);

  gnutls_datum_t der{};
  rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  if (rv < 0) return gnutlsError("p2p: export certificate", rv);
  std::vector<std::uint8_t> bytes(der.data, der.data + der.size);
  gnutls_free(der.data);

  gnutls_certificate_credentials_t creds = nullptr;
  rv = gnutls_certificate_allocate_credentials(&creds);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(creds, &crt, 1, key);
  // Credentials are released here on failure; key and crt are left to the guard.
  if (rv < 0) {
    if (creds) gnutls_certificate_free_credentials(creds);
    return gnutlsError("p2p: certificate credentials", rv);
  }
  auto fp = FingerprintOf(bytes);
  return std::shared_ptr<const Certificate>(std::make_shared<Certificate>(creds, std::move(bytes), std::move(fp)));
}

}  // namespace ovelis::p2p
