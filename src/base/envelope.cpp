#include "base/envelope.h"

#include "base/json_fields.h"

namespace ovelis::base {

Result<Envelope> ParseEnvelope(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("malformed envelope: invalid json");
  if (!j.is_object()) return Error::New("malformed envelope: not a json object");
  Envelope e;
  e.type = StringMember(j, "type");
  e.id = StringMember(j, "id");
  e.ts = IntegralMember<std::int64_t>(j, "ts");
  if (auto it = j.find("payload"); it != j.end()) e.payload = std::move(*it);
  return e;
}

}  // namespace ovelis::base
