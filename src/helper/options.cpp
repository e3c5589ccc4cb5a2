/*
 * Parses the service's command line into Options from a single flag table that serves both parsing
 * and the usage text. ParseOptions reads arguments until the first plain one or "--", and accepts
 * one or two dashes. A bool flag takes only an "=value". Other flags take "=value" or the next
 * argument, and integers go through parseInt and must fit in 32 bits. A help request or an error
 * comes back as an exit code with the text to print, never as an exception.
 */
#include "helper/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace ovelis::helper {

namespace {

enum class Kind { kInt, kString, kBool };

struct Flag {
  std::string name;
  Kind kind;
  std::string help;
  std::string def;  // default as text
};

// The core-only build still accepts the flags of the parts it leaves out, so one command line
// serves both builds, and its help says they do nothing there.
#if OVELIS_CORE_ONLY
constexpr const char* kLeftOut = " (no effect: not in this build)";
#else
constexpr const char* kLeftOut = "";
#endif

// The defaults here are text for the help only; the values actually used come from Options, and
// ParseOptions sets signalingURL itself.
std::vector<Flag> flags(const std::string& defaultSignalingURL) {
  const std::string leftOut = kLeftOut;
  return {
      {"plugin-port", Kind::kInt, "TCP port for plugin WebSocket server", "9528"},
      {"mobile-port", Kind::kInt, "TCP port for mobile WebSocket server", "9527"},
      {"mobile-addr", Kind::kString, "Address the mobile WebSocket server listens on", "0.0.0.0"},
      {"signaling-url", Kind::kString, "Signaling server WebSocket URL (empty = disabled)" + leftOut, defaultSignalingURL},
      {"disable-mdns", Kind::kBool, "Disable mDNS publishing" + leftOut, "false"},
      {"usb-connect", Kind::kBool, "Debug: auto-connect the first USB device on startup" + leftOut, "false"},
      {"v", Kind::kBool, "Enable debug logging", "false"},
  };
}

// Integers as a C-family literal: decimal, 0x, 0o, 0b or a leading 0 for octal, optional sign.
std::optional<long long> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  std::string body = s.substr(i);
  // A prefix needs a digit after it: "0x" alone falls to the leading-zero case, and its "x" is
  // then rejected.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16, body = body.substr(2);
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) base = 8, body = body.substr(2);
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) base = 2, body = body.substr(2);
  else if (body.size() > 1 && body[0] == '0') base = 8, body = body.substr(1);
  if (body.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : body) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // A digit beyond the base fails, as with "09" in octal.
    if (d >= base) return std::nullopt;
    // Checked before multiplying, so v * base + d stays within 64 unsigned bits.
    if (v > (static_cast<unsigned long long>(1) << 63) / static_cast<unsigned>(base)) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // A negative value may reach one past INT64_MAX in magnitude, so "-9223372036854775808" is
  // accepted.
  if (v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? -static_cast<long long>(v) : static_cast<long long>(v);
}

std::optional<bool> parseBool(const std::string& s) {
  // Only these exact spellings count; "yes" or "TrUe" is a parse error.
  static const std::map<std::string, bool> values = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = values.find(s);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string UsageText(const std::string& program, const std::string& defaultSignalingURL) {
  auto fs = flags(defaultSignalingURL);
  std::sort(fs.begin(), fs.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : fs) {
    std::string line = "  -" + f.name;
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kString) line += " string";
    // A one-letter bool fits its help on the same line.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    line += f.help;
    // An int default of "0" and an empty string default are left unshown; bools never show one.
    if (f.kind == Kind::kInt && f.def != "0") line += " (default " + f.def + ")";
    if (f.kind == Kind::kString && !f.def.empty()) line += " (default " + quote(f.def) + ")";
    out += line + "\n";
  }
  return out;
}

ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultSignalingURL) {
  ParseResult r;
  r.options.signalingURL = defaultSignalingURL;
  std::string program = args.empty() ? "helper" : args[0];
  // args[0] is cut to its base name.
  auto base = program.find_last_of("/\\");  // either separator: Windows passes a path with backslashes
  if (base != std::string::npos) program = program.substr(base + 1);
  auto fs = flags(defaultSignalingURL);
  auto fail = [&](const std::string& msg) {
    r.exitCode = 2;
    // Errors exit with 2 and print the message followed by the full usage.
    r.err = msg + "\n" + UsageText(program, defaultSignalingURL);
    return r;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or a plain word ends the options, and the remaining arguments are ignored.
    if (a.size() < 2 || a[0] != '-') break;  // options end at the first plain argument
    std::size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // "-plugin-port=9000" splits into the name plugin-port and the value "9000".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      r.exitCode = 0;
      r.err = UsageText(program, defaultSignalingURL);
      return r;
    }
    auto it = std::find_if(fs.begin(), fs.end(), [&](const Flag& f) { return f.name == name; });
    if (it == fs.end()) return fail("flag provided but not defined: -" + name);
    // A bool never consumes the next argument, so in "-v false" the word "false" ends the options.
    if (it->kind == Kind::kBool) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
        v = *b;
      }
      if (name == "disable-mdns") r.options.disableMDNS = v;
      else if (name == "usb-connect") r.options.usbConnect = v;
      else if (name == "v") r.options.verbose = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash, so "-mobile-addr -v" sets the
      // address to "-v".
      value = args[++i];
    }
    if (it->kind == Kind::kInt) {
      auto n = parseInt(*value);
      // The value must fit in 32 bits; no port range is checked here.
      if (!n || *n < INT32_MIN || *n > INT32_MAX) {
        return fail("invalid value " + quote(*value) + " for flag -" + name + ": parse error");
      }
      if (name == "plugin-port") r.options.pluginPort = static_cast<int>(*n);
      else r.options.mobilePort = static_cast<int>(*n);
    } else if (name == "mobile-addr") {
      r.options.mobileAddr = *value;
    } else {
      r.options.signalingURL = *value;
    }
  }
  return r;
}

}  // namespace ovelis::helper
