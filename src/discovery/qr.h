// The connect URL a plug-in shows as a QR code, and the owner fingerprint of the TXT record.
#pragma once

#include <string>
#include <vector>

namespace ovelis::discovery {

// Shared with the viewer apps, which compute the same fingerprint for their own user.
inline constexpr char kOwnerFingerprintPrefix[] = "ovelis-owner-v1:";

// "" when nobody (or the anonymous id) is signed in; else 8 lowercase hex digits.
std::string OwnerFingerprint(const std::string& uid, const std::string& prefix = kOwnerFingerprintPrefix);

// "ovelis://connect?h=<ips>&p=<port>&v=4[&uid=..&email=..]"; "" without addresses or port.
std::string BuildQRPayload(const std::vector<std::string>& ips, int port, const std::string& uid,
                           const std::string& email);

// Query-component escaping: space as "+", everything but letters, digits and "-_.~" as %XX.
std::string queryEscape(const std::string& s);

}  // namespace ovelis::discovery
