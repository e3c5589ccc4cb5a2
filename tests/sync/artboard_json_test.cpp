/*
 * Tests conversion of artboard records to and from JSON. Writing emits keys in a fixed order and
 * leaves out empty document fields. Reading takes whatever well-typed members it finds and leaves
 * the rest empty or zero. Lists skip entries that are not objects, and malformed text comes back
 * as an error result holding a default artboard.
 */
#include "sync/artboard_json.h"

#include <gtest/gtest.h>

namespace ovelis::sync {
namespace {

// Builds an artboard positionally as id, name, width, height, docId, docName, baseName; omitted
// trailing arguments leave those fields empty or zero.
Artboard ab(std::string id, std::string name = "", int w = 0, int h = 0, std::string docId = "",
            std::string docName = "", std::string base = "") {
  return Artboard{std::move(id), std::move(name), w, h, std::move(docId), std::move(docName), std::move(base)};
}

// id, name, width and height are always written; docId, docName and baseName appear only when
// non-empty, as the third case shows with docName alone.
TEST(ArtboardJSONTest, WritesKeysInDeclaredOrderAndOmitsEmptyDocFields) {
  struct Case {
    Artboard a;
    const char* want;
  };
  const Case cases[] = {
      {ab("1:2", "Home", 375, 812), R"({"id":"1:2","name":"Home","width":375,"height":812})"},
      {ab("a", "A", 1, 2, "d1", "Doc", "base"),
       R"({"id":"a","name":"A","width":1,"height":2,"docId":"d1","docName":"Doc","baseName":"base"})"},
      {ab("a", "", 0, 0, "", "Doc", ""), R"({"id":"a","name":"","width":0,"height":0,"docName":"Doc"})"},
      {{}, R"({"id":"","name":"","width":0,"height":0})"},
  };
  for (const auto& c : cases) {
    // The explicit converter and the implicit conversion must produce identical text.
    EXPECT_EQ(ArtboardToJSON(c.a).dump(), c.want);
    nlohmann::ordered_json j = c.a;  // the to_json hook used when building messages
    EXPECT_EQ(j.dump(), c.want);
  }
  EXPECT_EQ(ArtboardsToJSON({}).dump(), "[]");
  EXPECT_EQ(ArtboardsToJSON({ab("a", "A", 1, 2), ab("b", "B", 3, 4)}).dump(),
            R"([{"id":"a","name":"A","width":1,"height":2},{"id":"b","name":"B","width":3,"height":4}])");
}

TEST(ArtboardJSONTest, ReadsTolerantly) {
  struct Case {
    const char* name;
    const char* json;
    Artboard want;
  };
  // Width 4294967296 is 2^32, beyond int, so it reads as zero like 1e300. 1920.0 and 1e3 are whole
  // numbers and convert, while 375.5 does not.
  const Case cases[] = {
      {"all fields", R"({"id":"a","name":"A","width":10,"height":20,"docId":"d","docName":"D","baseName":"b"})",
       ab("a", "A", 10, 20, "d", "D", "b")},
      {"any order, extras ignored", R"({"height":2,"x":[1,2],"id":"a","width":1,"extra":{"id":"no"}})",
       ab("a", "", 1, 2)},
      {"mistyped members stay zero", R"({"id":5,"name":null,"width":"10","height":true,"docId":["d"]})", {}},
      {"integral float accepted", R"({"id":"a","width":1920.0,"height":1e3})", ab("a", "", 1920, 1000)},
      {"fractional width is mistyped", R"({"id":"a","width":375.5,"height":10})", ab("a", "", 0, 10)},
      {"out of int range", R"({"id":"a","width":4294967296,"height":-4294967296})", ab("a")},
      {"negative kept", R"({"id":"a","width":-5})", ab("a", "", -5, 0)},
      {"huge float", R"({"id":"a","width":1e300})", ab("a")},
      {"not an object", R"(["id","a"])", {}},
      {"null", "null", {}},
      {"unicode", R"({"id":"\u00e9","name":"\ud83d\ude00"})", ab("\xc3\xa9", "\xf0\x9f\x98\x80")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must give the same result through both JSON flavours and through parsing from
    // text.
    EXPECT_EQ(ArtboardFromJSON(nlohmann::json::parse(c.json)), c.want);
    EXPECT_EQ(ArtboardFromJSON(nlohmann::ordered_json::parse(c.json)), c.want);
    auto parsed = ParseArtboard(c.json);
    ASSERT_TRUE(parsed.Ok());
    EXPECT_EQ(parsed.value, c.want);
  }
}

TEST(ArtboardJSONTest, ReadsLists) {
  // Of five entries, the number, string and null are dropped, leaving the two objects in their
  // order.
  auto list = ArtboardsFromJSON(nlohmann::json::parse(R"([{"id":"a"}, 7, "x", null, {"id":"b","width":3}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[1], ab("b", "", 3, 0));
  // A lone object or a null value is not a list, so nothing is read from it.
  EXPECT_TRUE(ArtboardsFromJSON(nlohmann::json::parse(R"({"id":"a"})")).empty());
  EXPECT_TRUE(ArtboardsFromJSON(nlohmann::ordered_json()).empty());
}

TEST(ArtboardJSONTest, RoundTrip) {
  // The escaped quote checks that names survive writing and reading back unchanged.
  const std::vector<Artboard> in = {ab("1", "One", 1, 2, "d", "", "b"), ab("2", "Two \"q\"", 3, 4)};
  auto text = ArtboardsToJSON(in).dump();
  EXPECT_EQ(ArtboardsFromJSON(nlohmann::json::parse(text)), in);
}

TEST(ArtboardJSONTest, MalformedTextIsAnErrorNotAnException) {
  // Empty text, an unclosed brace, a trailing comma and a byte that is not valid UTF-8 each yield
  // a failed result instead of throwing.
  for (const char* text : {"", "{", R"({"id":"a",})", "\xff"}) {
    auto r = ParseArtboard(text);
    EXPECT_FALSE(r.Ok()) << text;
    EXPECT_EQ(r.value, Artboard{});
  }
}

}  // namespace
}  // namespace ovelis::sync
