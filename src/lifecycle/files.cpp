/*
 * Keeps the small files that let other processes find and check the service: the port file,
 * written atomically and read back strictly, and a random 64-hex-digit token stored in the data
 * folder. pluginBusPortNow resolves the plug-in bus port from that file. Token::Matches compares
 * text against the token, visiting every byte.
 */
#include "lifecycle/files.h"

#include <cctype>

#include "base/fs.h"
#include "lifecycle/paths.h"
#include "platform/random.h"

namespace ovelis::lifecycle {

base::Error WritePortFile(const std::string& dataDir, int port) {
  return base::WriteFileAtomic(base::JoinPath(dataDir, kPortFile), std::to_string(port), "port");
}

int ReadPortFile(const std::string& dataDir) {
  auto content = base::ReadFile(base::JoinPath(dataDir, kPortFile));
  if (!content.Ok()) return 0;
  std::string_view s = content.value;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // At most six characters, so "+65535" fits and the digits can never overflow an int. Examples: "
  // 8080" with a trailing newline reads as 8080; "70000" and "80a" read as 0.
  if (s.empty() || s.size() > 6) return 0;
  std::size_t i = (s[0] == '+') ? 1 : 0;
  if (i == s.size()) return 0;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
  }
  return (v >= 1 && v <= 65535) ? v : 0;
}

// The file is read on every call. With no data folder, or a missing or invalid file, the default
// port is used.
int pluginBusPortNow() {
  auto dir = DataDir();
  if (!dir.Ok()) return kDefaultPluginPort;
  int p = ReadPortFile(dir.value);
  return p != 0 ? p : kDefaultPluginPort;
}

bool Token::Matches(std::string_view text) const {
  if (text.size() != value_.size()) return false;
  // Every byte is visited wherever the first difference lies, so the time taken depends only on
  // the length.
  unsigned char acc = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    acc |= static_cast<unsigned char>(value_[i] ^ text[i]);
  }
  return acc == 0;
}

base::Result<Token> NewToken(const std::string& dataDir) {
  unsigned char raw[32];
  if (auto ec = platform::RandomBytes(raw, sizeof raw)) {
    return base::Error::Wrap("read random", base::Error::FromCode(ec));
  }
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned char b : raw) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0xF]);
  }
  // The token is returned only after its file was written; a failed write returns the error
  // instead.
  if (auto err = base::WriteFileAtomic(base::JoinPath(dataDir, kTokenFile), text, "token")) return err;
  return Token(std::move(text));
}

}  // namespace ovelis::lifecycle
