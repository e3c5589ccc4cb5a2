// The service's command line, in the usual single-dash form: "-name value", "-name=value", and a
// bool option alone to turn it on.
#pragma once

#include <string>
#include <vector>

namespace ovelis::helper {

struct Options {
  int pluginPort = 9528;
  int mobilePort = 9527;
  // Where the mobile port listens: every IPv4 address unless a run is to stay on this machine.
  std::string mobileAddr = "0.0.0.0";
  std::string signalingURL;
  bool disableMDNS = false;
  bool usbConnect = false;
  bool verbose = false;
};

struct ParseResult {
  Options options;
  // -1: carry on; otherwise exit with this code after printing `out` (stdout) or `err` (stderr).
  int exitCode = -1;
  std::string out;
  std::string err;
};

ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultSignalingURL);

// Every option with its help text and default, sorted by name.
std::string UsageText(const std::string& program, const std::string& defaultSignalingURL);

}  // namespace ovelis::helper
