#include "base/envelope.h"

#include <gtest/gtest.h>

namespace ovelis::base {
namespace {

// The envelope parser builds its own document (it moves strings instead of copying them); it
// must read every payload exactly as nlohmann's parser does, and refuse what that refuses.
TEST(EnvelopeTest, PayloadReadsAsTheLibraryParserReadsIt) {
  const char* payloads[] = {
      R"({})",
      R"([])",
      R"(null)",
      R"("text with \"quotes\", \\, \/ and \u00e9\ud83d\ude00")",
      R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5e-3,"e":true,"f":false,"g":null})",
      R"({"nested":{"list":[1,[2,[3,{"deep":"x"}]],{"k":[]}],"after":"y"},"tail":[{},{}]})",
      R"({"dup":1,"dup":"last wins"})",
      R"([{"a":[1,2]},{"b":{"c":[3]}},"s",4])",
  };
  for (const char* p : payloads) {
    std::string text = std::string(R"({"type":"t","id":"i","ts":7,"payload":)") + p + "}";
    auto e = ParseEnvelope(text);
    ASSERT_FALSE(e.err) << text;
    EXPECT_EQ(e.value.type, "t");
    EXPECT_EQ(e.value.id, "i");
    EXPECT_EQ(e.value.ts, 7);
    EXPECT_EQ(e.value.payload, nlohmann::json::parse(p)) << p;
  }
  struct Bad {
    std::string text, err;
  } bad[] = {
      {"", "malformed envelope: invalid json"},
      {R"({"type":"t")", "malformed envelope: invalid json"},
      {R"({"type":"t"} trailing)", "malformed envelope: invalid json"},
      {R"({"payload":[1,2,]})", "malformed envelope: invalid json"},
      {R"("just text")", "malformed envelope: not a json object"},
      {R"([{"type":"t"}])", "malformed envelope: not a json object"},
  };
  for (const auto& b : bad) {
    auto e = ParseEnvelope(b.text);
    EXPECT_EQ(e.err ? e.err.Text() : "", b.err) << b.text;
  }
  // No payload member: null.
  auto e = ParseEnvelope(R"({"type":"ping"})");
  ASSERT_FALSE(e.err);
  EXPECT_TRUE(e.value.payload.is_null());
}

}  // namespace
}  // namespace ovelis::base
