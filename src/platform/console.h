// The standard streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace ovelis::platform {

enum class StdStream { kIn, kOut, kErr };

// The stream's handle, borrowed: never closed by its users.
NativeHandle StdHandle(StdStream s);
bool IsTerminal(StdStream s);
// Writes all of data to a handle this code does not own (a standard stream, a caller's file);
// false when a write fails. Safe in a fatal-error handler.
bool WriteAllTo(NativeHandle h, std::string_view data);
// One read from a borrowed handle; 0 at its end.
std::size_t ReadFrom(NativeHandle h, void* buf, std::size_t n, std::error_code& ec);

// Waits until a read from `h` (standard input, a socket) would not block: true when it would,
// false when `limit` passed or the wait failed (ec set).
bool WaitReadable(NativeHandle h, std::chrono::milliseconds limit, std::error_code& ec);

}  // namespace ovelis::platform
