// The port file and the plug-in access token: how plug-ins outside the service find it and prove
// they may use it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelis::lifecycle {

// Writes the port in decimal, atomically. Errors: "write tmp port: %w", "rename port: %w".
base::Error WritePortFile(const std::string& dataDir, int port);
// The port from helper.port when it is a number in 1..65535, otherwise 0.
int ReadPortFile(const std::string& dataDir);
// The plug-in bus port the service published, or 9528.
int pluginBusPortNow();

class Token {
 public:
  Token() = default;
  explicit Token(std::string value) : value_(std::move(value)) {}
  // Constant time for a given length; false for an absent token.
  bool Matches(std::string_view text) const;
  const std::string& String() const { return value_; }
  bool Empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// 32 random bytes as 64 lowercase hex characters, written atomically to helper.token (0600).
// Errors: "read random: %w", "write tmp token: %w", "rename token: %w".
base::Result<Token> NewToken(const std::string& dataDir);

}  // namespace ovelis::lifecycle
