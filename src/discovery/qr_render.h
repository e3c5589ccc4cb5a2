// QR codes of the connect address for people without the app: drawn in a terminal, or as SVG
// for the preview page opened on the desktop itself.
#pragma once

#include <string>

namespace ovelis::discovery {

// Lines of half-block characters, black on white whatever the terminal's colours; "" when the
// text cannot be encoded.
std::string QRTerminal(const std::string& text);

// A standalone SVG document; "" when the text cannot be encoded.
std::string QRSVG(const std::string& text);

}  // namespace ovelis::discovery
