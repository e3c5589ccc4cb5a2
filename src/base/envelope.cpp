#include "base/envelope.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json_fields.h"

namespace ovelis::base {

namespace {

using json = nlohmann::json;

// Builds the document as nlohmann's own parser does, but moves each string out of the lexer
// instead of copying it: an envelope that carries a large image is then held once, not twice,
// while it is parsed.
class movingDOM {
 public:
  explicit movingDOM(json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    key_ = &(*open_.back())[std::move(k)];  // a repeated key keeps the last value, as parse does
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  template <class V>
  json* place(V&& v) {
    if (open_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(v));
      return &top.back();
    }
    *key_ = json(std::forward<V>(v));
    return key_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t t) {
    open_.push_back(place(t));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  // The containers being filled, innermost last. Only the innermost grows, so the pointers to
  // the outer ones stay valid.
  std::vector<json*> open_;
  json* key_ = nullptr;
};

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view text) {
  json j;
  movingDOM dom(j);
  if (!json::sax_parse(text, &dom)) return Error::New("malformed envelope: invalid json");
  if (!j.is_object()) return Error::New("malformed envelope: not a json object");
  Envelope e;
  e.type = StringMember(j, "type");
  e.id = StringMember(j, "id");
  e.ts = IntegralMember<std::int64_t>(j, "ts");
  if (auto it = j.find("payload"); it != j.end()) e.payload = std::move(*it);
  return e;
}

}  // namespace ovelis::base
