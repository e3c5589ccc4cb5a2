/*
 * Tests ParseOptions, which reads the helper's command line into options plus an exit code and a
 * message. An exitCode of -1 lets start-up continue, 2 reports bad input with the error followed
 * by the usage text, and 0 answers -h with the usage text alone. Usage text is returned in `err`
 * rather than printed.
 */
#include "helper/options.h"

#include <gtest/gtest.h>

namespace ovelis::helper {
namespace {

const std::string kDefaultURL = "wss://signal.example.invalid/ws";

// Prepends a program path as argument zero; the usage text names it "helper".
ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/ovelis/helper");
  return ParseOptions(args, kDefaultURL);
}

TEST(Options, DefaultsAndEveryAcceptedForm) {
  auto d = parse({});
  // -1 means no exit was requested.
  EXPECT_EQ(d.exitCode, -1);
  EXPECT_EQ(d.options.pluginPort, 9528);
  EXPECT_EQ(d.options.mobilePort, 9527);
  EXPECT_EQ(d.options.signalingURL, kDefaultURL);
  EXPECT_EQ(d.options.mobileAddr, "0.0.0.0");
  EXPECT_FALSE(d.options.disableMDNS || d.options.usbConnect || d.options.verbose);

  // Mixes single and double dashes, "=value" and separate values; "-signaling-url=" sets an empty
  // URL.
  auto r = parse({"-plugin-port", "9530", "--mobile-port=9600", "-signaling-url=", "-disable-mdns", "-usb-connect=true",
                  "-v=1", "-mobile-addr", "127.0.0.1"});
  ASSERT_EQ(r.exitCode, -1) << r.err;
  EXPECT_EQ(r.options.pluginPort, 9530);
  EXPECT_EQ(r.options.mobilePort, 9600);
  EXPECT_EQ(r.options.signalingURL, "");
  EXPECT_EQ(r.options.mobileAddr, "127.0.0.1");
  EXPECT_TRUE(r.options.disableMDNS && r.options.usbConnect && r.options.verbose);

  // Hex is accepted: 0x2540 is 9536.
  EXPECT_EQ(parse({"-plugin-port", "0x2540"}).options.pluginPort, 9536);
  EXPECT_FALSE(parse({"-v=false"}).options.verbose);
  // Options end at the first plain argument.
  EXPECT_EQ(parse({"extra", "-plugin-port", "1"}).options.pluginPort, 9528);
}

TEST(Options, BadInputExitsTwoWithUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  // Each case gives the first line of err; the usage text follows it. 99999999999 does not fit an
  // int.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-plugin-port", "abc"}, "invalid value \"abc\" for flag -plugin-port: parse error"},
      {{"-mobile-port"}, "flag needs an argument: -mobile-port"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-plugin-port", "99999999999"}, "invalid value \"99999999999\" for flag -plugin-port: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.first;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first);
    EXPECT_NE(r.err.find("Usage of helper:"), std::string::npos);
  }
}

TEST(Options, HelpExitsZeroAndUsageListsEveryOptionWithDefaults) {
  auto r = parse({"-h"});
  EXPECT_EQ(r.exitCode, 0);
  // Flags are listed by name; boolean flags show no type word, and -v's description sits on its
  // own line after a tab.
  EXPECT_EQ(r.err,
            "Usage of helper:\n"
            "  -disable-mdns\n    \tDisable mDNS publishing\n"
            "  -mobile-addr string\n    \tAddress the mobile WebSocket server listens on (default \"0.0.0.0\")\n"
            "  -mobile-port int\n    \tTCP port for mobile WebSocket server (default 9527)\n"
            "  -plugin-port int\n    \tTCP port for plugin WebSocket server (default 9528)\n"
            "  -signaling-url string\n    \tSignaling server WebSocket URL (empty = disabled) (default \"" +
                kDefaultURL +
                "\")\n"
                "  -usb-connect\n    \tDebug: auto-connect the first USB device on startup\n"
                "  -v\tEnable debug logging\n");
}

}  // namespace
}  // namespace ovelis::helper
