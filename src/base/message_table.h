// Ties a protocol's message table to its enum at compile time. The enum ends with `count_` (not a
// message); row i of the table must carry enumerator i, so an enumerator without its row, a row
// out of place or a row too many stops the build instead of leaving a message silently ignored.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovelis::base {

template <class Enum, class Row, std::size_t N>
consteval bool RowsFollowEnum(const Row (&rows)[N]) {
  if (N != static_cast<std::size_t>(Enum::count_)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].id) != i) return false;
  }
  return true;
}

// The row whose `type` is `type`, or nullptr.
template <class Row, std::size_t N>
constexpr const Row* FindRow(const Row (&rows)[N], std::string_view type) {
  for (const auto& r : rows) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

}  // namespace ovelis::base
