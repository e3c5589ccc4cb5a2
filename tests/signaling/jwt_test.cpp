/*
 * Tests the signaling token helpers: unpadded base64url encoding and its strict decoder, token
 * minting compared against reference strings, verification against a key and a clock, and choosing
 * the signing key from an environment value or a build value. The Verify test builds its tampered
 * tokens in two ways. It slices a freshly minted token at its two dots, or it signs arbitrary
 * header and claims text with the real key. Each failure case is therefore reached past the
 * signature check only where that is intended.
 */
#include "signaling/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

namespace ovelis::signaling {
namespace {

using namespace std::chrono_literals;

// Each input byte adds one or two characters and no '=' is ever appended, as in "f" giving "Zg"
// where padded base64 adds two; the last case reaches '_' where the standard alphabet uses '/'.
TEST(SignalingJWTTest, Base64URLWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg"},   {"fooba", "Zm9vYmE"},
      {"\xff\xfe\xfd\xfc", "__79_A"},
  };
  // Streaming the input into the assertion makes a failure name its case.
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URL(in), want) << in;
}

// Reference tokens made with Python's hmac module from the same key, subject and time.
TEST(SignalingJWTTest, MatchesAnIndependentlyMadeToken) {
  const std::string key = "0123456789abcdef01234567";
  // A fixed issue time keeps the claims, and so the whole signed token, deterministic.
  const auto at = std::chrono::system_clock::time_point(1700000000s);
  // The token must equal the reference byte for byte. Header and claim key order, spacing and the
  // 86400 s gap between iat and exp all count.
  EXPECT_EQ(SignalingJWT(key, "10086", at),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMDA4NiIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDg2NDAwfQ."
            "lfAvIX5LWvUJSngMteJvyaEfIwb6U_gwkdCIFTfI0-g");
  // Nobody signed in: the anonymous subject.
  EXPECT_EQ(SignalingJWT(key, "", at),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJmcnhpLXR6a2EtOSIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDg2NDAwfQ."
            "J9LECi1ZWlQ5cQ0zRcWgjS7NpWiQJCBh7W1zidk4LxQ");
  // Changing only the key must change the token, showing the signature depends on it.
  EXPECT_NE(SignalingJWT("x23456789abcdef01234567x", "10086", at), SignalingJWT(key, "10086", at));
}

TEST(SignalingJWTTest, Base64URLDecodesOnlyCanonicalText) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd\xfc", "\x00\x01"}) {
    auto back = DecodeBase64URL(Base64URL(bytes));
    EXPECT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value, bytes);
  }
  // Padding, the standard alphabet's + and /, a length no encoding has, and "Zh" (which has a
  // bit set that "Zg", the encoding of "f", leaves clear).
  for (std::string bad : {"Zg==", "a+b/", "Zm9vY", "Zh", "Zm 9"}) EXPECT_TRUE(DecodeBase64URL(bad).err) << bad;
}

// Every way a token can fail, and the one that passes.
TEST(SignalingJWTTest, Verify) {
  const std::string key = "0123456789abcdef01234567";
  const std::string otherKey = "76543210fedcba9876543210";
  const auto at = std::chrono::system_clock::time_point(1700000000s);
  const std::string good = SignalingJWT(key, "10086", at);
  // Slicing at the first and last dots yields the header and signature segments, which the cases
  // below splice into tampered tokens.
  const auto dot1 = good.find('.');
  const auto dot2 = good.rfind('.');
  const std::string header = good.substr(0, dot1);
  const std::string sig = good.substr(dot2 + 1);
  // HMAC-SHA256 gives 32 bytes; the cases with a short or zeroed signature rely on that length.
  const std::string rawSig = DecodeBase64URL(sig).value;
  ASSERT_EQ(rawSig.size(), 32u);
  // A token of any header and claims, signed with the right key: what only the key's holder makes.
  auto signedToken = [&](const std::string& h, const std::string& c) {
    // The signing input is the two encoded segments joined by a dot, the same text a verifier
    // recomputes the MAC over.
    std::string input = Base64URL(h) + "." + Base64URL(c);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Signing with the real key means these tokens pass the signature check, so they fail, if at
    // all, on header or claims content.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &n);
    return input + "." + Base64URL(std::string(reinterpret_cast<const char*>(mac), n));
  };
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string claims = R"({"sub":"10086","iat":1700000000,"exp":1700086400})";
  // Only the claims segment is replaced, so the kept signature no longer matches its signing
  // input.
  const std::string otherClaims = Base64URL(R"({"sub":"10087","iat":1700000000,"exp":1700086400})");
  struct Case {
    const char* name;
    std::string token;
    std::chrono::system_clock::time_point now;
    std::string wantErr;  // empty: valid
  };
  // Expiry is exclusive at exp. iat 1700000000 plus 86399 s still verifies, while plus 86400 s
  // equals exp 1700086400 and is rejected.
  const Case cases[] = {
      {"good", good, at, ""},
      {"good to the last second", good, at + 86399s, ""},
      {"expired at exp", good, at + 86400s, "token expired"},
      {"wrong key", SignalingJWT(otherKey, "10086", at), at, "bad token signature"},
      {"claims swapped under a kept signature", header + "." + otherClaims + "." + sig, at, "bad token signature"},
      {"signature a byte short", good.substr(0, dot2 + 1) + Base64URL(rawSig.substr(0, 31)), at, "bad token signature"},
      {"signature of zeros", good.substr(0, dot2 + 1) + Base64URL(std::string(32, '\0')), at, "bad token signature"},
      {"signature missing", good.substr(0, dot2 + 1), at, "bad token signature"},
      {"empty", "", at, "malformed token"},
      {"two parts", good.substr(0, dot2), at, "malformed token"},
      {"four parts", good + ".x", at, "malformed token"},
      {"not base64url", header + ".e30=." + sig, at, "malformed token"},
      {"empty header", good.substr(dot1), at, "malformed token"},
      {"same token made here", signedToken(hs256, claims), at, ""},
      {"alg none", signedToken(R"({"alg":"none","typ":"JWT"})", claims), at, "unsupported token header"},
      {"alg HS512", signedToken(R"({"alg":"HS512"})", claims), at, "unsupported token header"},
      {"header not JSON", signedToken("HS256", claims), at, "malformed token header"},
      {"claims not JSON", signedToken(hs256, "sub=10086"), at, "malformed token claims"},
      {"exp as text", signedToken(hs256, R"({"sub":"10086","iat":1700000000,"exp":"1700086400"})"), at,
       "malformed token claims"},
      {"no sub", signedToken(hs256, R"({"iat":1700000000,"exp":1700086400})"), at, "malformed token claims"},
  };
  for (const auto& c : cases) {
    auto r = VerifySignalingJWT(key, c.token, c.now);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.value.sub, "10086") << c.name;
      EXPECT_EQ(r.value.iat, 1700000000) << c.name;
      EXPECT_EQ(r.value.exp, 1700086400) << c.name;
      continue;
    }
    ASSERT_TRUE(r.err) << c.name;
    // Errors are matched by substring, so they may carry extra detail around the expected phrase.
    EXPECT_NE(r.err.Text().find(c.wantErr), std::string::npos) << c.name << ": " << r.err.Text();
    // Neither the key nor the whole token may appear in the error text.
    EXPECT_EQ(r.err.Text().find(key), std::string::npos) << c.name;
    // An empty token is skipped because an empty string is found in any text.
    if (!c.token.empty()) {
      EXPECT_EQ(r.err.Text().find(c.token), std::string::npos) << c.name;
    }
  }
  // No key verifies nothing, not even a token made without one.
  EXPECT_TRUE(VerifySignalingJWT("", SignalingJWT("", "10086", at), at).err);
}

TEST(SignalingJWTTest, KeySetting) {
  const std::string good = "0123456789abcdef01234567";
  EXPECT_EQ(SigningKeyFrom(good.c_str(), "").value, good);
  // With no environment value, the build value is used.
  EXPECT_EQ(SigningKeyFrom(nullptr, good).value, good);
  // The environment wins over the build, even when it is empty (switched off on purpose).
  EXPECT_EQ(SigningKeyFrom("", good).value, "");
  // Having neither source set is not an error.
  EXPECT_FALSE(SigningKeyFrom(nullptr, "").err);
  auto bad = SigningKeyFrom("secret-but-short", "");
  ASSERT_TRUE(bad.err);
  // The refusal must not echo the rejected key's text.
  EXPECT_EQ(bad.err.Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ovelis::signaling
