/*
 * Checks that IntegralMember and StringMember return a member's value only when the JSON value
 * fits the requested type, and zero or an empty string otherwise. They must also return these
 * defaults from a document that is not an object, without throwing.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ovelis::base {
namespace {

TEST(JsonFields, ReadWhatFitsAndZeroTheRest) {
  const auto j = nlohmann::json::parse(R"({
    "s": "text", "n": 7, "neg": -3, "big": 4294967296, "huge": 18446744073709551615,
    "f": 12.0, "frac": 1.5, "fneg": -2.0, "fbig": 1e300, "b": true, "null": null
  })");
  struct Case {
    const char* key;
    int asInt;
    std::int64_t asInt64;
    std::int64_t integersOnly;
  };
  // "big" is 2^32: too large for int, so 0 there, but it fits int64. "huge" exceeds int64, so it
  // is 0 in every column. "f" (12.0) reads as 12 unless the third argument demands integers, which
  // gives 0. "frac" (1.5) is not whole. "fbig" (1e300) overflows both types.
  const Case cases[] = {
      {"n", 7, 7, 7},          {"neg", -3, -3, -3},    {"big", 0, 4294967296, 4294967296},
      {"huge", 0, 0, 0},       {"f", 12, 12, 0},       {"frac", 0, 0, 0},
      {"fneg", -2, -2, 0},     {"fbig", 0, 0, 0},      {"s", 0, 0, 0},
      {"b", 0, 0, 0},          {"null", 0, 0, 0},      {"missing", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntegralMember<int>(j, c.key), c.asInt) << c.key;
    EXPECT_EQ(IntegralMember<std::int64_t>(j, c.key), c.asInt64) << c.key;
    EXPECT_EQ(IntegralMember<std::int64_t>(j, c.key, true), c.integersOnly) << c.key;
  }
  EXPECT_EQ(StringMember(j, "s"), "text");
  EXPECT_EQ(StringMember(j, "n"), "");
  EXPECT_EQ(StringMember(j, "missing"), "");
  // Not an object at all: nothing to read, nothing thrown.
  for (const char* text : {"[1,2]", "\"s\"", "3", "null"}) {
    // Parsed as ordered_json, so both document types are exercised.
    const auto other = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(StringMember(other, "s"), "") << text;
    EXPECT_EQ(IntegralMember<int>(other, "n"), 0) << text;
  }
}

}  // namespace
}  // namespace ovelis::base
