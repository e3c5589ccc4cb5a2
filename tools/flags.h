// Single-dash options for the tools: "-name value", "-name=value", bools alone; the rest are
// positional arguments.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ovelis::tools {

struct Flags {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  std::string error;

  static Flags Parse(int argc, char** argv, const std::set<std::string>& bools);
  std::string Get(const std::string& name, const std::string& def = "") const;
  int Int(const std::string& name, int def) const;
  bool Bool(const std::string& name) const;
};

}  // namespace ovelis::tools
