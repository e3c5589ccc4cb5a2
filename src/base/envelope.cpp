#include "base/envelope.h"

#include "base/utf8.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_fields.h"

namespace ovelis::base {

namespace {

using json = nlohmann::json;

// Strings at least this long are read outside the library's lexer: besides the text, it keeps two
// copies of the token it is reading (the value and the raw token for its error messages), so an
// envelope carrying a 20 MiB image would be held three times while it is parsed, and it reads
// one character per call.
constexpr std::size_t kLongString = 64 * 1024;

// A long string token of the text, already decoded; `ordinal` counts the text's string tokens
// (keys and values) before it.
struct longString {
  std::size_t ordinal;
  std::string value;
};

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Four hex digits at s[i]; nothing when they are not.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// The value of a string token's contents (between its quotes), checked as the library checks
// it; nothing when it is not a valid JSON string.
std::optional<std::string> decodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain characters are copied a run at a time.
    std::size_t run = i;
    while (run < s.size() && bytes[run] != '\\' && bytes[run] >= 0x20 && bytes[run] < 0x80) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      std::size_t n = UTF8SequenceLength(s, i);
      if (n == 0) return std::nullopt;
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = hex4(s, i);
        if (!cp) return std::nullopt;
        i += 4;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
          auto low = hex4(s, i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUTF8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Takes the long string tokens out of `text`: they are decoded into `longs`, and `skeleton` is
// the text with each of them replaced by "" (left empty when there is none). Outside a string,
// JSON has no other use for a double quote, so this finds the same tokens as the library's
// lexer does, and any text it cannot tokenize is not JSON. False when a long token is not a
// valid string or a string is not closed.
bool takeLongStrings(std::string_view text, std::string& skeleton, std::vector<longString>& longs) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  auto quote = [end](const char* from) {
    return static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
  };
  std::size_t ordinal = 0, copied = 0;
  for (const char* at = begin;;) {
    const char* open = quote(at);
    if (open == nullptr) break;
    // The string ends at the first quote after it that an odd run of backslashes does not escape.
    const char* close = open;
    for (;;) {
      close = quote(close + 1);
      if (close == nullptr) return false;
      const char* b = close;
      while (b > open + 1 && b[-1] == '\\') --b;
      if ((close - b) % 2 == 0) break;
    }
    std::size_t len = static_cast<std::size_t>(close - open - 1);
    if (len >= kLongString) {
      auto v = decodeString(std::string_view(open + 1, len));
      if (!v) return false;
      skeleton.append(begin + copied, static_cast<std::size_t>(open - begin) - copied);
      skeleton += "\"\"";
      copied = static_cast<std::size_t>(close + 1 - begin);
      longs.push_back({ordinal, std::move(*v)});
    }
    ++ordinal;
    at = close + 1;
  }
  if (!longs.empty()) skeleton.append(text.data() + copied, text.size() - copied);
  return true;
}

// Builds the document as the library's own parser does, but moves each string out of the lexer
// instead of copying it, and puts the long strings taken out beforehand back in their places.
class movingDOM {
 public:
  movingDOM(json& root, std::vector<longString>& longs) : root_(root), longs_(longs) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(restore(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    key_ = &(*open_.back())[std::move(restore(k))];  // a repeated key keeps the last value, as parse does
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
  // Every key and string value is one string token of the text, in the same order.
  json::string_t& restore(json::string_t& s) {
    if (next_ < longs_.size() && longs_[next_].ordinal == strings_) s = std::move(longs_[next_++].value);
    ++strings_;
    return s;
  }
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
  std::vector<longString>& longs_;
  std::size_t next_ = 0;     // the next of longs_ to put back
  std::size_t strings_ = 0;  // string tokens seen
  // The containers being filled, innermost last. Only the innermost grows, so the pointers to
  // the outer ones stay valid.
  std::vector<json*> open_;
  json* key_ = nullptr;
};

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view text) {
  std::string skeleton;
  std::vector<longString> longs;
  if (text.size() >= kLongString && !takeLongStrings(text, skeleton, longs)) {
    return Error::New("malformed envelope: invalid json");
  }
  json j;
  movingDOM dom(j, longs);
  if (!json::sax_parse(longs.empty() ? text : std::string_view(skeleton), &dom)) {
    return Error::New("malformed envelope: invalid json");
  }
  if (!j.is_object()) return Error::New("malformed envelope: not a json object");
  Envelope e;
  e.type = StringMember(j, "type");
  e.id = StringMember(j, "id");
  e.ts = IntegralMember<std::int64_t>(j, "ts");
  if (auto it = j.find("payload"); it != j.end()) e.payload = std::move(*it);
  return e;
}

}  // namespace ovelis::base
