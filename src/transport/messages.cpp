#include "transport/messages.h"

#include <cmath>
#include <limits>

namespace ovelis::transport {

std::optional<envelope> ParseEnvelope(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  envelope e;
  e.type = t->get<std::string>();
  if (auto p = j.find("payload"); p != j.end()) e.payload = std::move(*p);
  return e;
}

std::string Envelope(const std::string& type, nlohmann::ordered_json payload) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["payload"] = std::move(payload);
  j["type"] = type;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

int IntMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  if (!m || !m->is_number()) return 0;
  if (m->is_number_unsigned()) {
    auto v = m->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(v);
  }
  if (m->is_number_integer()) {
    auto v = m->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(v);
  }
  double d = m->get<double>();
  if (std::trunc(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(d);
}

double NumberMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

bool BoolMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  return m && m->is_boolean() ? m->get<bool>() : false;
}

}  // namespace ovelis::transport
