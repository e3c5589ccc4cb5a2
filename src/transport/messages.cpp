/*
 * Reads and writes the JSON envelope of device control messages. Parsing never throws and yields a
 * type plus any payload. Writing puts the payload before the type. The member readers fall back to
 * an empty string, zero or false when a member is missing or mistyped.
 */
#include "transport/messages.h"

#include "base/json_fields.h"

namespace ovelis::transport {

std::optional<envelope> ParseEnvelope(std::string_view text) {
  // The final false turns off exceptions, so malformed text comes back as a discarded value, which
  // the next line rejects.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  envelope e;
  e.type = t->get<std::string>();
  // A payload of any JSON kind is moved in; without one the field keeps its default null.
  if (auto p = j.find("payload"); p != j.end()) e.payload = std::move(*p);
  return e;
}

std::string Envelope(const std::string& type, nlohmann::ordered_json payload) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Inserting payload before type gives the ordered object the lexicographic key order the header
  // promises.
  j["payload"] = std::move(payload);
  j["type"] = type;
  // Invalid UTF-8 in any string is replaced rather than thrown, so one bad device name cannot stop
  // a message from being serialized.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::string StringMember(const nlohmann::json& obj, const char* key) { return base::StringMember(obj, key); }

int IntMember(const nlohmann::json& obj, const char* key) { return base::IntegralMember<int>(obj, key); }

double NumberMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  // Integers count as numbers too and convert to double; any other kind reads as 0.0.
  return m && m->is_number() ? m->get<double>() : 0.0;
}

bool BoolMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  return m && m->is_boolean() ? m->get<bool>() : false;
}

}  // namespace ovelis::transport
