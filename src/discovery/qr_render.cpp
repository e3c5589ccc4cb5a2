/*
 * Encodes text with libqrencode into a matrix of dark modules, then draws it either as terminal
 * text or as an SVG document. Both return "" when encoding fails. The terminal form gets its light
 * margin by reading cells outside the matrix, which at() reports as light.
 */
#include "discovery/qr_render.h"

#include <qrencode.h>

#include <memory>
#include <vector>

namespace ovelis::discovery {

namespace {

// Dark modules, row by row, with `quiet` light modules around them.
struct matrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const {
    if (x < 0 || y < 0 || x >= size || y >= size) return false;
    return dark[static_cast<std::size_t>(y * size + x)];
  }
};

bool encode(const std::string& text, matrix& m) {
  if (text.empty()) return false;
  // Version 0 lets the library pick the smallest symbol that fits at level M. The unique_ptr frees
  // the result with QRcode_free on every return.
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                QRcode_free);
  if (!qr) return false;
  m.size = qr->width;
  m.dark.resize(static_cast<std::size_t>(m.size * m.size));
  // Only bit 0 of each library byte is kept, and it marks a dark module.
  for (int i = 0; i < m.size * m.size; ++i) m.dark[static_cast<std::size_t>(i)] = qr->data[i] & 1;
  return true;
}

}  // namespace

std::string QRTerminal(const std::string& text) {
  matrix m;
  if (!encode(text, m)) return "";
  constexpr int kQuiet = 2;
  std::string out;
  // Each output line covers two module rows. With kQuiet 2 and a 21-module symbol, y runs -2, 0,
  // …, 22, which gives 13 lines; the last one also reads row 23, which is light.
  for (int y = -kQuiet; y < m.size + kQuiet; y += 2) {
    out += "\x1b[30;47m";
    for (int x = -kQuiet; x < m.size + kQuiet; ++x) {
      bool top = m.at(x, y), bottom = m.at(x, y + 1);
      // Top only draws the upper half block, bottom only the lower half block, and both draw a
      // full block.
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

std::string QRSVG(const std::string& text) {
  matrix m;
  if (!encode(text, m)) return "";
  constexpr int kQuiet = 4;
  // A 21-module symbol gives a 29-unit square; each dark module becomes a unit square shifted by
  // the 4-module margin.
  int w = m.size + 2 * kQuiet;
  std::string ws = std::to_string(w);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + ws + " " + ws +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + ws + "\" height=\"" + ws +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < m.size; ++y) {
    for (int x = 0; x < m.size; ++x) {
      if (!m.at(x, y)) continue;
      out += 'M';
      out += std::to_string(x + kQuiet);
      out += ' ';
      out += std::to_string(y + kQuiet);
      out += "h1v1h-1z";
    }
  }
  out += "\"/></svg>\n";
  return out;
}

}  // namespace ovelis::discovery
