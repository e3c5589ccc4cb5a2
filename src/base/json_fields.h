// Tolerant readers of JSON object members, for input from peers and files of other versions: a
// missing member, one of another type or a number out of range reads as the zero value instead of
// failing the whole message. Work with any nlohmann JSON flavour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ovelis::base {

template <class J>
std::string StringMember(const J& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->template get_ref<const std::string&>();
}

// An integer member that fits T; a floating-point value counts when it is integral and fits, unless
// integersOnly.
template <class T, class J>
T IntegralMember(const J& obj, const char* key, bool integersOnly = false) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  if (it->is_number_unsigned()) {
    auto v = it->template get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(hi) ? static_cast<T>(v) : 0;
  }
  if (it->is_number_integer()) {
    auto v = it->template get<std::int64_t>();
    return v >= static_cast<std::int64_t>(lo) && v <= static_cast<std::int64_t>(hi) ? static_cast<T>(v) : 0;
  }
  if (it->is_number_float() && !integersOnly) {
    double d = it->template get<double>();
    // hi as a double may round up past hi (2^63 for int64), hence the strict upper bound.
    if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(lo) && d < static_cast<double>(hi) + 1.0) {
      return static_cast<T>(d);
    }
  }
  return 0;
}

}  // namespace ovelis::base
