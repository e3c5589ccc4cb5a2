// The envelope both peer protocols wrap a text message in: a JSON object with a "type", a
// "payload" and, from plug-ins, an "id" and a "ts". Members a protocol does not use stay empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ovelis::base {

// Received envelope; the payload stays undecoded until its handler reads it.
struct Envelope {
  std::string type;
  std::string id;
  std::int64_t ts = 0;
  nlohmann::json payload;  // null when absent
};

// Anything but a JSON object is "malformed envelope: <why>"; mistyped members stay empty.
Result<Envelope> ParseEnvelope(std::string_view text);

}  // namespace ovelis::base
