// Standard base64 (RFC 4648, with padding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovelis::base {

std::string EncodeBase64(std::string_view in);
// False on a character outside the alphabet, bad padding or a length that is not a multiple of
// four. Line breaks are skipped, as MIME-style senders insert them.
bool DecodeBase64(std::string_view in, std::vector<std::uint8_t>& out);
bool DecodeBase64(std::string_view in, std::string& out);

}  // namespace ovelis::base
