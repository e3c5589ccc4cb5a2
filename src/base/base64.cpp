/*
 * Encodes and decodes standard padded base64. Both DecodeBase64 overloads size their output for
 * the longest possible result, let decodeInto write into it and cut it to the count returned. Line
 * breaks anywhere in the input are ignored.
 */
#include "base/base64.h"

#include <cstring>

namespace ovelis::base {

namespace {

// Decodes into `o` (room for in.size() / 4 * 3 bytes); the count written, or -1.
template <class Byte>
long decodeInto(std::string_view in, Byte* o) {
  // Line breaks are skipped in place: an upload's text is large, and a copy without them would
  // hold it twice.
  std::size_t n = in.size();
  // The count of non-break characters is only worked out when a break is present at all.
  if (std::memchr(in.data(), '\r', n) != nullptr || std::memchr(in.data(), '\n', n) != nullptr) {
    n = 0;
    for (char c : in) n += c != '\r' && c != '\n';
  }
  // The length check applies to the characters left after breaks are removed.
  if (n % 4 != 0) return -1;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const char* p = in.data();
  int pad = 0;
  for (std::size_t group = 0, groups = n / 4; group < groups; ++group) {
    char q[4];
    for (char& c : q) {
      while (*p == '\r' || *p == '\n') ++p;  // there are n other characters, so this stops
      c = *p++;
    }
    // Padding is honoured only in the last group and only when q[3] is '='; an '=' anywhere else
    // fails val. E.g. "TWE=" gives pad 1 and decodes to the two bytes "Ma".
    if (group + 1 == groups && q[3] == '=') pad = q[2] == '=' ? 2 : 1;
    int a = val(q[0]), b = val(q[1]);
    int c = pad >= 2 ? 0 : val(q[2]);
    int d = pad >= 1 ? 0 : val(q[3]);
    if (a < 0 || b < 0 || c < 0 || d < 0) return -1;
    std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    // All three bytes are written even for a padded group; the buffer has room, and the returned
    // count drops the padded ones.
    o[0] = static_cast<Byte>(v >> 16);
    o[1] = static_cast<Byte>(v >> 8);
    o[2] = static_cast<Byte>(v);
    o += 3;
  }
  // The buffer of in.size() / 4 * 3 bytes is at least n / 4 * 3, so every group fits.
  return static_cast<long>(n / 4 * 3) - pad;
}

}  // namespace

std::string EncodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  // Whole three-byte groups become four characters each; the one or two bytes left over are
  // handled below.
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "="; e.g. "M" encodes as
  // "TQ==".
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool DecodeBase64(std::string_view in, std::vector<std::uint8_t>& out) {
  out.resize(in.size() / 4 * 3);
  long n = decodeInto(in, out.data());
  // On failure the output is left empty rather than holding partly decoded bytes.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return n >= 0;
}

bool DecodeBase64(std::string_view in, std::string& out) {
  out.resize(in.size() / 4 * 3);
  long n = decodeInto(in, out.data());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return n >= 0;
}

}  // namespace ovelis::base
