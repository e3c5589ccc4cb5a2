// The browser preview page (web/index.html), built into the program.
#pragma once

#include <string>

namespace ovelis::transport {

const std::string& PreviewPage();

}  // namespace ovelis::transport
