// The JSON envelope of device control messages: tolerant reading, and writing with the keys of
// every object the service builds in lexicographic order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovelis::transport {

struct envelope {
  std::string type;
  nlohmann::json payload;  // null when absent
};

// Nothing for malformed JSON, a non-object, or a missing or non-text "type".
std::optional<envelope> ParseEnvelope(std::string_view text);

// {"payload":<payload>,"type":<type>}; the payload's own keys must already be in order.
std::string Envelope(const std::string& type, nlohmann::ordered_json payload);

// Members of an object payload; a missing or mistyped member (or a payload that is not an
// object) reads as zero.
std::string StringMember(const nlohmann::json& obj, const char* key);
int IntMember(const nlohmann::json& obj, const char* key);
double NumberMember(const nlohmann::json& obj, const char* key);
bool BoolMember(const nlohmann::json& obj, const char* key);

}  // namespace ovelis::transport
