// UTF-8 checks shared by the JSON writers and readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovelis::base {

// The length of the well-formed UTF-8 sequence at s[i] (Unicode's table 3-7): 1 for ASCII, 0 when
// the bytes there are not one (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t UTF8SequenceLength(std::string_view s, std::size_t i);

// At most `max` bytes, cut before a character rather than inside one (such texts go to JSON logs),
// and "…" appended when anything was cut.
std::string CapText(std::string_view s, std::size_t max);
// Without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace ovelis::base
