#include "signaling/jwt.h"

#include <gtest/gtest.h>

namespace ovelis::signaling {
namespace {

using namespace std::chrono_literals;

TEST(SignalingJWTTest, Base64URLWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg"},   {"fooba", "Zm9vYmE"},
      {"\xff\xfe\xfd\xfc", "__79_A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URL(in), want) << in;
}

// Reference tokens made with Python's hmac module from the same key, subject and time.
TEST(SignalingJWTTest, MatchesAnIndependentlyMadeToken) {
  const std::string key = "0123456789abcdef01234567";
  const auto at = std::chrono::system_clock::time_point(1700000000s);
  EXPECT_EQ(SignalingJWT(key, "10086", at),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMDA4NiIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDg2NDAwfQ."
            "lfAvIX5LWvUJSngMteJvyaEfIwb6U_gwkdCIFTfI0-g");
  // Nobody signed in: the anonymous subject.
  EXPECT_EQ(SignalingJWT(key, "", at),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJmcnhpLXR6a2EtOSIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDg2NDAwfQ."
            "J9LECi1ZWlQ5cQ0zRcWgjS7NpWiQJCBh7W1zidk4LxQ");
  EXPECT_NE(SignalingJWT("x23456789abcdef01234567x", "10086", at), SignalingJWT(key, "10086", at));
}

TEST(SignalingJWTTest, KeySetting) {
  const std::string good = "0123456789abcdef01234567";
  EXPECT_EQ(SigningKeyFrom(good.c_str(), "").value, good);
  EXPECT_EQ(SigningKeyFrom(nullptr, good).value, good);
  // The environment wins over the build, even when it is empty (switched off on purpose).
  EXPECT_EQ(SigningKeyFrom("", good).value, "");
  EXPECT_FALSE(SigningKeyFrom(nullptr, "").err);
  auto bad = SigningKeyFrom("secret-but-short", "");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ovelis::signaling
