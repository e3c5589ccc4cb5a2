/*
 * Unit tests for the protocol helpers the plug-in bus relies on: tool-id checks, export-scale and
 * device-IP parsing, envelope encoding and parsing, per-member payload decoding, and device
 * serialisation. Most tests are tables of inputs and expected results. Exact strings pin key
 * order, and the cases fix the leniency rules: mistyped members fall back to defaults, while
 * inputs that are not objects are errors.
 */
#include "pluginbus/protocol.h"

#include <gtest/gtest.h>

namespace ovelis::pluginbus {
namespace {

using nlohmann::json;

// Matching is exact and case-sensitive, with no trimming, so a capitalised id, an empty string or
// a trailing space is invalid. Sandboxed implies valid.
TEST(ToolTest, IdsAreExactAndSandboxedOnesKnown) {
  struct Case {
    const char* tool;
    bool valid, sandboxed;
  } cases[] = {
      {"photoshop", true, false}, {"sketch", true, false},  {"illustrator", true, false}, {"xd", true, true},
      {"figma", true, true},      {"jsdesign", true, true}, {"mastergo", true, true},     {"Photoshop", false, false},
      {"FIGMA", false, false},    {"", false, false},       {"figma ", false, false},     {"gimp", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTool(c.tool), c.valid) << c.tool;
    EXPECT_EQ(IsSandboxedTool(c.tool), c.sandboxed) << c.tool;
  }
}

// Both numbers and numeric strings are accepted, and a result is kept only in 0..4. A float is
// accepted only when integral (3.0 gives 3, 2.5 none). A string may carry a leading '+' but no
// spaces or decimal point. Booleans, null, arrays, the largest unsigned 64-bit value and an
// overflowing digit string all give nullopt.
TEST(ExportScaleTest, AcceptsIntegralZeroToFourOnly) {
  struct Case {
    json value;
    std::optional<int> want;
  } cases[] = {
      {json("3"), 3},   {json(3), 3},          {json(0), 0},          {json(4), 4},         {json(3.0), 3},
      {json("+2"), 2},  {json(2.5), std::nullopt}, {json(5), std::nullopt}, {json(-1), std::nullopt},
      {json("x"), std::nullopt}, {json("3.0"), std::nullopt}, {json(" 3"), std::nullopt}, {json(""), std::nullopt},
      {json(true), std::nullopt}, {json(nullptr), std::nullopt}, {json::array({3}), std::nullopt},
      {json(18446744073709551615ull), std::nullopt}, {json("99999999999999999999"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExportScaleFrom(c.value), c.want) << c.value.dump();
}

// Surrounding whitespace is trimmed and IPv4-mapped IPv6 is unwrapped, in dotted or hex form. Pure
// IPv6, zone ids, ports, brackets, hostnames, short forms, octets over 255 and octets with a
// leading zero are refused.
TEST(DeviceIPTest, OnlyIPv4IncludingMappedIsAccepted) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},   {"192.168.1.20 ", "192.168.1.20"}, {"\t10.0.0.1\n", "10.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},    {"::ffff:a01:203", "10.1.2.3"},    {"::1", std::nullopt},
      {"fe80::1", std::nullopt},          {"fe80::1%eth0", std::nullopt},    {"", std::nullopt},
      {"   ", std::nullopt},              {"host.local", std::nullopt},      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},        {"1.2.3.4:80", std::nullopt},      {"010.1.1.1", std::nullopt},
      {"[::ffff:1.2.3.4]:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeviceIPv4(c.in), c.want) << c.in;
}

// The output keys come in the order type, id, ts, payload, and the payload keeps its own insertion
// order (b before a).
TEST(EnvelopeTest, EncodesKeysInOrderAndLeavesOutEmptyID) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["b"] = 1;
  p["a"] = 2;
  EXPECT_EQ(EncodeEnvelope("pong", "r1", 1700000000123, p),
            R"({"type":"pong","id":"r1","ts":1700000000123,"payload":{"b":1,"a":2}})");
  // An empty id leaves the "id" key out, and a null payload is written as an empty object.
  EXPECT_EQ(EncodeEnvelope("ping", "", 5, nullptr), R"({"type":"ping","ts":5,"payload":{}})");
  // Invalid UTF-8 from a relayed text is replaced, not thrown.
  nlohmann::ordered_json bad = nlohmann::ordered_json::object();
  bad["msg"] = std::string("a\xff");
  // Only the presence of the key is checked, not what replaced the invalid byte.
  EXPECT_NE(EncodeEnvelope("x", "", 1, bad).find("\"msg\""), std::string::npos);
}

TEST(EnvelopeTest, ParsesTolerantlyButRejectsNonObjects) {
  // Unknown top-level keys such as "extra" are ignored.
  auto e = ParseEnvelope(R"({"type":"ping","id":"7","ts":12,"payload":{"k":1},"extra":true})");
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.value.type, "ping");
  EXPECT_EQ(e.value.id, "7");
  EXPECT_EQ(e.value.ts, 12);
  EXPECT_EQ(e.value.payload["k"], 1);

  // Members of the wrong type are read as empty, with no error. A missing payload stays JSON null.
  auto mistyped = ParseEnvelope(R"({"type":5,"id":["x"],"ts":"now"})");
  ASSERT_FALSE(mistyped.err);
  EXPECT_EQ(mistyped.value.type, "");
  EXPECT_EQ(mistyped.value.id, "");
  EXPECT_TRUE(mistyped.value.payload.is_null());

  // Empty input, truncated JSON and any top-level value other than an object are errors.
  for (const char* bad : {"", "{", "[1,2]", "\"ping\"", "42", "null"}) {
    auto r = ParseEnvelope(bad);
    ASSERT_TRUE(r.err) << bad;
    // rfind with position 0 is a prefix test: every envelope error must start with this text.
    EXPECT_EQ(r.err.Text().rfind("malformed envelope: ", 0), 0u) << r.err.Text();
  }
}

// Each member is read on its own, so one mistyped member does not spoil the others.
TEST(PayloadTest, PixmapMetaAndHelloAckReadMembersOneByOne) {
  auto m = DecodePixmapMeta(json::parse(
      R"({"seq":4,"artboardId":"a1","width":640,"height":"480","scale":2,"format":"png","byteLength":1000})"));
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.value.seq, 4);
  EXPECT_EQ(m.value.artboardId, "a1");
  EXPECT_EQ(m.value.width, 640);
  EXPECT_EQ(m.value.height, 0);  // mistyped stays zero
  EXPECT_EQ(m.value.format, "png");
  EXPECT_EQ(m.value.byteLength, 1000);
  // A string or array payload is an error, while null decodes to all defaults.
  EXPECT_TRUE(DecodePixmapMeta(json("text")).err);
  EXPECT_TRUE(DecodePixmapMeta(json::array()).err);
  EXPECT_FALSE(DecodePixmapMeta(json(nullptr)).err);

  auto a = DecodeHelloAck(json::parse(
      R"({"pluginVersion":"2.1","build":"b7","pid":42,"host":{"tool":"figma","toolVersion":"116","os":"mac","osVersion":"14"}})"));
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.build, "b7");
  EXPECT_EQ(a.value.pid, 42);
  // toolVersion and os come from the nested "host" object but are stored flat in HelloAck.
  EXPECT_EQ(a.value.toolVersion, "116");
  EXPECT_EQ(a.value.os, "mac");
  EXPECT_TRUE(DecodeHelloAck(json(3)).err);
}

TEST(DeviceTest, OptionalKeysAreLeftOutWhenEmpty) {
  // The aggregate order is id, name, platform, transport, resolution, status, pixelRatio. Empty
  // strings and a zero ratio are left out of the JSON.
  Device d{"d1", "Phone", "ios", "lan", "", "", 0};
  EXPECT_EQ(DeviceToJSON(d).dump(), R"({"id":"d1","name":"Phone","platform":"ios","transport":"lan"})");
  d.Resolution = "1170x2532";
  d.Status = "streaming";
  d.PixelRatio = 3;
  // The optional keys follow the required ones, and pixelRatio is written as a floating-point
  // number (3.0).
  EXPECT_EQ(DeviceToJSON(d).dump(),
            R"({"id":"d1","name":"Phone","platform":"ios","transport":"lan","resolution":"1170x2532",)"
            R"("status":"streaming","pixelRatio":3.0})");
  // An empty list serialises as an empty array, not null.
  EXPECT_EQ(DevicesToJSON({}).dump(), "[]");
}

}  // namespace
}  // namespace ovelis::pluginbus
