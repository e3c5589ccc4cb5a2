/*
 * Checks ParseEnvelope against nlohmann::json::parse. Each payload is wrapped in an envelope with
 * type, id and ts, and all four members must come back equal to the library's reading. Non-JSON
 * and non-object input must fail with fixed error texts. The second test pads strings to 70 KiB.
 * Valid escapes, surrogate pairs, raw UTF-8 and long keys must read identically, and each
 * malformed string must give "invalid json".
 */
#include "base/envelope.h"

#include <gtest/gtest.h>

namespace ovelis::base {
namespace {

// The envelope parser builds its own document (it moves strings instead of copying them); it
// must read every payload exactly as nlohmann's parser does, and refuse what that refuses.
TEST(EnvelopeParse, PayloadReadsAsTheLibraryParserReadsIt) {
  // Covers each JSON value kind, the largest uint64, escapes with a surrogate pair, deep nesting
  // and a duplicated key whose later value must win as it does in the library.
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
    // The payload is the last member, closed by the final brace added here.
    std::string text = std::string(R"({"type":"t","id":"i","ts":7,"payload":)") + p + "}";
    auto e = ParseEnvelope(text);
    ASSERT_FALSE(e.err) << text;
    EXPECT_EQ(e.value.type, "t");
    EXPECT_EQ(e.value.id, "i");
    EXPECT_EQ(e.value.ts, 7);
    // Compared by value with the library's own parse of the same payload text.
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
    // An empty string stands for success, so an input that parses when it should not shows up as a
    // text mismatch.
    EXPECT_EQ(e.err ? e.err.Text() : "", b.err) << b.text;
  }
  // No payload member: null.
  auto e = ParseEnvelope(R"({"type":"ping"})");
  ASSERT_FALSE(e.err);
  EXPECT_TRUE(e.value.payload.is_null());
}

// Strings of 64 KiB and more (an uploaded image) are read apart from the rest; what they hold,
// where they stand and what makes them invalid must not change.
TEST(EnvelopeParse, LongStringsReadAsTheLibraryReadsThem) {
  // 70 KiB is above the 64 KiB mark. The "<short>" strings hold 64 * 1024 - 1 bytes, one under it,
  // to test the boundary from below.
  const std::string pad(70 * 1024, 'A');
  struct Case {
    std::string name, payload;  // "<pad>" stands for 70 KiB of 'A'
  } valid[] = {
      {"plain", R"({"data":"<pad>"})"},
      {"escapes", R"({"data":"\"\\\/\b\f\n\r\t<pad>\u0000"})"},
      {"unicode escapes", R"({"data":"\u00e9\u20AC<pad>\ud83d\ude00"})"},
      {"raw UTF-8", "{\"data\":\"\xc3\xa9\xe2\x82\xac<pad>\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"}"},
      {"a long key", R"({"<pad>":1,"k":"<pad>"})"},
      {"among short strings, in arrays and objects",
       R"({"a":"x","list":["<pad>","y",{"z":"<pad>","w":["v"]}],"b":"<pad>","c":"q"})"},
      {"just below the cut", R"({"data":"<short>","more":"<short>"})"},
  };
  // Loops until find misses, so every placeholder is replaced; 5 and 7 are the lengths of "<pad>"
  // and "<short>".
  auto fill = [&](std::string t) {
    for (std::size_t at; (at = t.find("<pad>")) != std::string::npos;) t.replace(at, 5, pad);
    for (std::size_t at; (at = t.find("<short>")) != std::string::npos;) t.replace(at, 7, std::string(64 * 1024 - 1, 'B'));
    return t;
  };
  for (const auto& c : valid) {
    std::string payload = fill(c.payload);
    auto e = ParseEnvelope(R"({"type":"image_upload","payload":)" + payload + "}");
    ASSERT_FALSE(e.err) << c.name << ": " << e.err.Text();
    EXPECT_EQ(e.value.type, "image_upload") << c.name;
    // EXPECT_TRUE on == instead of EXPECT_EQ, so a failure prints the case name rather than 70 KiB
    // of text.
    EXPECT_TRUE(e.value.payload == nlohmann::json::parse(payload)) << c.name;
  }
  Case invalid[] = {
      {"a control character", "{\"data\":\"<pad>\x01\"}"},
      {"an unknown escape", R"({"data":"<pad>\x"})"},
      {"a lone high surrogate", R"({"data":"<pad>\ud800"})"},
      {"a high surrogate before another letter", R"({"data":"<pad>\ud800\u0041"})"},
      {"a lone low surrogate", R"({"data":"<pad>\udc00"})"},
      {"short hex", R"({"data":"<pad>\u12"})"},
      {"an overlong UTF-8 form", "{\"data\":\"<pad>\xc0\x80\"}"},
      {"a surrogate in UTF-8", "{\"data\":\"<pad>\xed\xa0\x80\"}"},
      {"a cut UTF-8 sequence", "{\"data\":\"<pad>\xe2\x82\"}"},
      {"beyond U+10FFFF", "{\"data\":\"<pad>\xf4\x90\x80\x80\"}"},
      {"an unclosed string", R"({"data":"<pad>)"},
      {"an escape at the very end", R"({"data":"<pad>\)"},
      {"bad JSON after it", R"({"data":"<pad>",})"},
  };
  for (const auto& c : invalid) {
    std::string text = R"({"type":"image_upload","payload":)" + fill(c.payload) + "}";
    // Parsing with exceptions off returns a discarded value on error. Each case is confirmed
    // invalid to the library first, so a case that is in fact valid is reported rather than
    // passing unnoticed.
    EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << c.name << " is valid after all";
    auto e = ParseEnvelope(text);
    EXPECT_EQ(e.err ? e.err.Text() : "", "malformed envelope: invalid json") << c.name;
  }
}

}  // namespace
}  // namespace ovelis::base
