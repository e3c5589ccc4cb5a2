/*
 * Splits the command line into named values and positional arguments, taking names after one or
 * two dashes; the getters fall back to defaults.
 */
#include "tools/flags.h"

#include <cstdlib>
#include <vector>

#include "platform/process.h"

namespace ovelis::tools {

Flags Flags::Parse(int argc, char** argv, const std::set<std::string>& bools) {
  Flags f;
  // UTF-8 on every system (Windows hands main() its arguments in the ANSI code page).
  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  const int n = static_cast<int>(args.size());
  // Starts at 1 to skip the program name; a lone "-" counts as positional.
  for (int i = 1; i < n; ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      f.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (bools.count(name)) {
      value = "true";
    } else if (i + 1 < n) {
      // The next argument becomes the value even if it starts with a dash.
      value = args[++i];
    } else {
      // The flag is still stored below, with an empty value.
      f.error = "flag needs an argument: -" + name;
    }
    // A repeated flag keeps its last value.
    f.values[name] = value;
  }
  return f;
}

std::string Flags::Get(const std::string& name, const std::string& def) const {
  auto it = values.find(name);
  return it == values.end() ? def : it->second;
}

int Flags::Int(const std::string& name, int def) const {
  auto it = values.find(name);
  if (it == values.end()) return def;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  // The whole text must parse, so "12x" gives def.
  return (end && *end == 0) ? static_cast<int>(v) : def;
}

bool Flags::Bool(const std::string& name) const {
  auto v = Get(name, "false");
  return v == "true" || v == "1";
}

}  // namespace ovelis::tools
