// The system's own text for an error code (errno here, GetLastError on Windows).
#pragma once

#include <string>
#include <system_error>

namespace ovelis::platform {

// As the system words it ("No such file or directory"); never empty.
std::string SystemErrorText(int code);

// Whether a system error is the portable condition (connection refused, file exists...). The
// same as `ec == cond` on Linux; on Windows it also knows the Winsock codes.
bool IsCondition(const std::error_code& ec, std::errc cond);

}  // namespace ovelis::platform
