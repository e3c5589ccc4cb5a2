// The system's own text for an error code (errno here, GetLastError on Windows).
#pragma once

#include <string>

namespace ovelis::platform {

// As the system words it ("No such file or directory"); never empty.
std::string SystemErrorText(int code);

}  // namespace ovelis::platform
