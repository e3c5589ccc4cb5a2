/*
 * Tests base64 in both directions, using the RFC 4648 texts, round trips over all 256 byte values
 * and a table of inputs the decoder must refuse. DecodeBase64 is called with both a std::string
 * and a byte vector as its output, and when decoding fails that output must stay empty.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovelis::base {
namespace {

TEST(Base64, KnownTextsBothWays) {
  // RFC 4648's vectors: every padding length.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(EncodeBase64(plain), text) << plain;
    std::string back;
    ASSERT_TRUE(DecodeBase64(text, back)) << text;
    EXPECT_EQ(back, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths leave remainders 0, 1 and 2 when divided by 3 (255 % 3 == 0, 256 % 3 == 1, 2 % 3
  // == 2), so every padding form is decoded with arbitrary bytes.
  for (std::size_t n : {0u, 1u, 2u, 255u, 256u}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(all.substr(0, n)), back));
    EXPECT_EQ(back, all.substr(0, n)) << n << " bytes, every byte value";
  }
}

TEST(Base64, RejectsAnythingElse) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"aGVsbG8=", true, "hello"}, {"aGk=", true, "hi"},    {"aGVs", true, "hel"}, {"", true, ""},
      {"aGVsbG8", false, ""},      {"aGV=bG8=", false, ""}, {"a!==", false, ""},   {"aGVs\r\nbG8=", true, "hello"},
      {"aG=k", false, ""},         {"====", false, ""},     {"aGk=\n", true, "hi"},
  };
  // CR LF inside the text and a trailing newline are skipped. Missing padding ("aGVsbG8", 7
  // characters) and '=' before the end fail.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(DecodeBase64(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.in;
    } else {
      EXPECT_TRUE(out.empty()) << c.in;
    }
  }
}

}  // namespace
}  // namespace ovelis::base
