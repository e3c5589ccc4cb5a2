// The diagnostics button of a plug-in panel: the running service bundles its logs and posts them to
// the signaling host, authorised by a token signed with the key it was given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "signaling/jwt.h"
#include "testutil/fake_vendor.h"
#include "tools/plugin_client.h"

namespace ovelis {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Decodes unpadded base64url six bits at a time, emitting a byte whenever eight are gathered. For
// example, "eyJ" gives 30, 50 and 9, producing '{' and then '"' with two bits left over. Any
// character outside the alphabet, '=' padding included, makes the whole result empty.
std::string FromBase64URL(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    auto k = kAlphabet.find(c);
    if (k == std::string::npos) return "";
    v = v << 6 | static_cast<unsigned>(k);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xff);
    }
  }
  return out;
}

// Splits on '&' and returns the raw value of the first part beginning with "name=". For
// "device=x&token=a.b.c" and the name "token", that is "a.b.c". Values are not percent-decoded,
// and a missing name gives "".
std::string QueryValue(const std::string& query, const std::string& name) {
  for (std::size_t at = 0; at <= query.size();) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    auto part = query.substr(at, end - at);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

class LogUpload : public e2e::Service {
 protected:
  // Twenty-four characters, the same length as the other key the signature is checked against
  // below.
  const std::string key = "k3y-for-the-log-endpoint";
  // Each call connects a new plug-in, sends one upload_logs request with the given id, and returns
  // its payload, or null if no result arrives within 60 s. EXPECT is used rather than ASSERT
  // because gtest's ASSERT macros need a void function.
  tools::json upload(const std::string& id) {
    tools::PluginClient plugin;
    EXPECT_FALSE(plugin.Connect(pluginConfig()));
    EXPECT_FALSE(plugin.Send("upload_logs", {{"meta", "{\"panel\":\"diagnostics\"}"}}, id));
    auto r = plugin.WaitFor("upload_logs_result", 60s);
    return r ? (*r)["payload"] : tools::json();
  }
};

TEST_F(LogUpload, PluginButtonPostsTheBundleWithASignedToken) {
  testutil::FakeVendor vendor(false);
  serviceEnv["OVELIS_SIGNALING_KEY"] = key;
  startHelper({"-signaling-url=ws://127.0.0.1:" + std::to_string(vendor.Port()) + "/ws"});

  auto r = upload("u1");
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r.value("url", "").rfind("logs/", 0), 0u) << r.dump();

  json req;
  for (const auto& q : vendor.Requests()) {
    // If several requests went to /logs, the last one is kept.
    if (q.value("path", "") == "/logs") req = q;
  }
  ASSERT_TRUE(req.is_object()) << vendor.RecordText();
  EXPECT_EQ(QueryValue(req["query"], "device"), "helper-windows");
  EXPECT_EQ(req["contentType"], "text/plain; charset=utf-8");
  const std::string body = req.value("body", "");
  // The body begins with the meta section holding the panel's JSON, followed by the helper.log
  // section.
  EXPECT_EQ(body.rfind("==== meta ====\n{\"panel\":\"diagnostics\"}\n==== /meta ====\n\n==== helper.log ====\n", 0), 0u)
      << body.substr(0, 200);

  // Nobody is signed in: the anonymous subject, one day, and a signature made with the given key.
  const std::string token = QueryValue(req["query"], "token");
  // The token has three dot-separated parts; the middle one, the claims, is decoded and parsed.
  auto dot = token.find('.');
  auto dot2 = token.find('.', dot + 1);
  ASSERT_NE(dot2, std::string::npos) << token;
  auto claims = json::parse(FromBase64URL(token.substr(dot + 1, dot2 - dot - 1)), nullptr, false);
  ASSERT_TRUE(claims.is_object()) << token;
  EXPECT_EQ(claims["sub"], "frxi-tzka-9");
  // 86400 seconds is one day between issue and expiry.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 86400);
  auto iat = std::chrono::system_clock::time_point(std::chrono::seconds(claims["iat"].get<std::int64_t>()));
  // Signing again with the same key, subject and issue time must reproduce the token exactly,
  // while a different key of the same length must not.
  EXPECT_EQ(token, signaling::SignalingJWT(key, "frxi-tzka-9", iat));
  EXPECT_NE(token, signaling::SignalingJWT("some-other-key-of-24-byt", "frxi-tzka-9", iat));

  // Neither the key nor the token is ever written to the log.
  const std::string log = helper->Stdout() + testutil::ReadFile(data + "/logs/helper.log");
  EXPECT_EQ(log.find(key), std::string::npos);
  // Only the part after the second dot, the signature, is searched for.
  EXPECT_EQ(log.find(token.substr(dot2 + 1)), std::string::npos);
}

TEST_F(LogUpload, WithoutAKeyThePluginIsToldAndNothingIsSent) {
  testutil::FakeVendor vendor(false);
  // This key is ignored: the plug-in gets an error mentioning signaling, the vendor receives no
  // request, and the log says the key was ignored without printing it.
  serviceEnv["OVELIS_SIGNALING_KEY"] = "too-short";
  startHelper({"-signaling-url=ws://127.0.0.1:" + std::to_string(vendor.Port()) + "/ws"});
  auto r = upload("u2");
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_NE(r.value("error", "").find("signaling"), std::string::npos) << r.dump();
  EXPECT_TRUE(vendor.Requests().empty()) << vendor.RecordText();
  EXPECT_NE(helper->Stdout().find("signaling key ignored"), std::string::npos);
  EXPECT_EQ(helper->Stdout().find("too-short"), std::string::npos);
}

}  // namespace
}  // namespace ovelis
