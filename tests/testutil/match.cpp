// The only place the tests use std::regex: g++ 12 at -O1 with the sanitizers reports its
// internals as maybe-uninitialized, so this file alone is built without that warning.
#include <regex>

#include "testutil/testutil.h"

namespace ovelis::testutil {

bool FullMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

}  // namespace ovelis::testutil
