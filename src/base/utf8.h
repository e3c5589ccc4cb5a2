// UTF-8 checks shared by the JSON writers and readers.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovelis::base {

// The length of the well-formed UTF-8 sequence at s[i] (Unicode's table 3-7): 1 for ASCII, 0 when
// the bytes there are not one (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t UTF8SequenceLength(std::string_view s, std::size_t i);

}  // namespace ovelis::base
