/*
 * Checks the connection payload put in the QR code, the owner fingerprint and the two QR
 * renderers. BuildQRPayload's output feeds QRTerminal and QRSVG, and both return an empty string
 * for an empty payload or one too long for any symbol.
 */
#include "discovery/qr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/qr_render.h"

namespace ovelis::discovery {
namespace {

TEST(QRPayloadTest, Payloads) {
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    int port;
    std::string uid, email;
    std::string want;
  };
  // uid and email appear only together. Escaping is form style: a space becomes '+', while '+',
  // '@', '/' and UTF-8 bytes are percent-encoded and "~_.-" is left alone. Port 0 or an empty
  // address list gives no payload at all.
  const Case cases[] = {
      {"two addresses, nobody signed in", {"192.168.1.23", "10.0.0.5"}, 9527, "", "",
       "ovelis://connect?h=192.168.1.23,10.0.0.5&p=9527&v=4"},
      {"signed in", {"192.168.1.23"}, 9527, "u-42", "ann+qr@example.com",
       "ovelis://connect?h=192.168.1.23&p=9527&v=4&uid=u-42&email=ann%2Bqr%40example.com"},
      {"escaping", {"10.0.0.5"}, 1, "a b/é", "x y~_.-", "ovelis://connect?h=10.0.0.5&p=1&v=4&uid=a+b%2F%C3%A9&email=x+y~_.-"},
      {"uid without e-mail", {"10.0.0.5"}, 9527, "u-42", "", "ovelis://connect?h=10.0.0.5&p=9527&v=4"},
      {"e-mail without uid", {"10.0.0.5"}, 9527, "", "a@b.c", "ovelis://connect?h=10.0.0.5&p=9527&v=4"},
      {"port 0", {"10.0.0.5"}, 0, "u", "e", ""},
      {"no address", {}, 9527, "u", "e", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildQRPayload(c.ips, c.port, c.uid, c.email), c.want) << c.name;
}

TEST(OwnerFingerprintTest, Fingerprints) {
  // Some inputs, the empty ID among them, have no fingerprint.
  EXPECT_EQ(OwnerFingerprint(""), "");
  EXPECT_EQ(OwnerFingerprint("frxi-tzka-9"), "");
  std::string a = OwnerFingerprint("user-1");
  // Eight hex digits, from four bytes of the hash.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, OwnerFingerprint("user-1"));
  EXPECT_NE(a, OwnerFingerprint("user-2"));
  // The first 4 bytes of SHA-256("p:" + "abc"), computed independently with sha256sum.
  EXPECT_EQ(OwnerFingerprint("abc", "p:"), "fcc8b865");
  // The default prefix differs from "p:", so the same ID fingerprints differently.
  EXPECT_NE(OwnerFingerprint("abc"), OwnerFingerprint("abc", "p:"));
}

TEST(QRRenderTest, TerminalAndSVG) {
  std::string payload = BuildQRPayload({"192.168.1.23"}, 9527, "", "");
  std::string term = QRTerminal(payload);
  ASSERT_FALSE(term.empty());
  // A version-3 or so symbol: 29 modules plus the quiet zone, two rows per line.
  std::size_t lines = std::count(term.begin(), term.end(), '\n');
  // The bounds allow for some variation in symbol size instead of fixing one version.
  EXPECT_GE(lines, 12u);
  EXPECT_LE(lines, 30u);
  // Dark modules are drawn with the full block character.
  EXPECT_NE(term.find("\u2588"), std::string::npos);
  std::string svg = QRSVG(payload);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  // "h1v1h-1z" is the SVG path of one unit square, one dark module.
  EXPECT_NE(svg.find("h1v1h-1z"), std::string::npos);
  EXPECT_EQ(QRTerminal(""), "");
  EXPECT_EQ(QRSVG(""), "");
  // 8000 bytes is more than the largest QR symbol holds, so there is nothing to render.
  EXPECT_EQ(QRSVG(std::string(8000, 'x')), "") << "beyond the largest symbol";
}

}  // namespace
}  // namespace ovelis::discovery
