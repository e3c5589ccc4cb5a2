/*
 * Builds the connect URL that is shown as a QR code, and the short owner fingerprint.
 * BuildQRPayload escapes only the account fields with queryEscape; the addresses and port go in as
 * given.
 */
#include "discovery/qr.h"

#include <cstdio>

#include "platform/digest.h"

namespace ovelis::discovery {

namespace {
constexpr char kAnonymousUID[] = "frxi-tzka-9";
}

std::string OwnerFingerprint(const std::string& uid, const std::string& prefix) {
  if (uid.empty() || uid == kAnonymousUID) return "";
  std::string data = prefix + uid;
  auto digest = platform::Sha256(data);
  char hex[9];
  // Only the first four of the 32 digest bytes are used, two hex digits each; hex has room for
  // those eight digits plus the terminating NUL.
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return hex;
}

std::string queryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low nibble, in upper case: "/" (0x2F) becomes "%2F", so "a b/" yields
      // "a+b%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BuildQRPayload(const std::vector<std::string>& ips, int port, const std::string& uid,
                           const std::string& email) {
  if (ips.empty() || port == 0) return "";
  std::string hosts;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) hosts += ',';
    hosts += ips[i];
  }
  std::string out = "ovelis://connect?h=" + hosts + "&p=" + std::to_string(port) + "&v=4";
  // Both account fields or neither: a uid without an email, or an email without a uid, leaves both
  // out.
  if (!uid.empty() && !email.empty()) out += "&uid=" + queryEscape(uid) + "&email=" + queryEscape(email);
  return out;
}

}  // namespace ovelis::discovery
