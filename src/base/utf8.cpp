/*
 * Byte-level UTF-8 helpers. UTF8SequenceLength checks one sequence against the well-formed ranges
 * and reads past the end as byte 0, so a cut sequence fails. CapText steps through whole sequences
 * with it to cut on a boundary.
 */
#include "base/utf8.h"

namespace ovelis::base {

std::size_t UTF8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  unsigned c = at(0);
  if (i < s.size() && c < 0x80) return 1;
  if (in(c, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    // After E0 the second byte must be at least A0 (no overlong forms); after ED it must be at
    // most 9F (no surrogates).
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string CapText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = 0;
  while (end < max) {
    std::size_t n = UTF8SequenceLength(s, end);
    // An invalid byte counts as one, so the loop always advances. With max 5 over "ab" plus a
    // 4-byte character, it stops at 2, since 2 + 4 > 5.
    if (n == 0) n = 1;
    if (end + n > max) break;
    end += n;
  }
  return std::string(s.substr(0, end)) + "…";
}

std::string TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace ovelis::base
