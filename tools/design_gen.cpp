/*
 * Draws a synthetic RGBA page into a fresh buffer: a light background, an accent header, a noisy
 * gradient panel and four cards of word-like bars, then a four-digit counter and a progress bar
 * that follow step. A small Canvas over the pixel vector does all rectangle filling, clipped to
 * the image, and builds the counter's digits from segment rectangles. Pixels are four bytes each,
 * row-major, and every pixel written is opaque.
 */
#include "tools/design_gen.h"

#include <algorithm>
#include <cmath>

namespace ovelis::tools {

namespace {

struct Canvas {
  int w, h;
  std::vector<std::uint8_t>& px;
  // Fills the half-open rectangle [x0,x1) by [y0,y1) after clamping it to the canvas, so parts
  // outside are dropped and an empty or inverted rectangle draws nothing.
  void fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    x0 = std::clamp(x0, 0, w);
    x1 = std::clamp(x1, 0, w);
    y0 = std::clamp(y0, 0, h);
    y1 = std::clamp(y1, 0, h);
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x0) * 4;
      for (int x = x0; x < x1; ++x, p += 4) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = 255;
      }
    }
  }
  // Seven-segment digits, so a counter reads as text.
  void digit(int x, int y, int s, int d, std::uint8_t c) {
    // Bits select segments: 1 top, 2 upper right, 4 lower right, 8 bottom, 16 lower left, 32 upper
    // left, 64 middle; a digit is s wide and 2s tall, with strokes max(2, s/5) thick.
    static const int seg[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    int m = seg[d % 10];
    int t = std::max(2, s / 5);
    if (m & 1) fill(x, y, x + s, y + t, c, c, c);
    if (m & 2) fill(x + s - t, y, x + s, y + s, c, c, c);
    if (m & 4) fill(x + s - t, y + s, x + s, y + 2 * s, c, c, c);
    if (m & 8) fill(x, y + 2 * s - t, x + s, y + 2 * s, c, c, c);
    if (m & 16) fill(x, y + s, x + t, y + 2 * s, c, c, c);
    if (m & 32) fill(x, y, x + t, y + s, c, c, c);
    if (m & 64) fill(x, y + s - t / 2, x + s, y + s + t / 2, c, c, c);
  }
};

}  // namespace

std::vector<std::uint8_t> GenerateDesign(int width, int height, int step, int variant) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  Canvas c{width, height, px};
  // variant picks one of two accent colours, used by both the header and the progress bar.
  std::uint8_t accent[3] = {static_cast<std::uint8_t>(variant ? 230 : 40), 120, static_cast<std::uint8_t>(variant ? 60 : 220)};
  c.fill(0, 0, width, height, 246, 247, 249);
  c.fill(0, 0, width, height / 12 + 20, accent[0], accent[1], accent[2]);
  // Photo-like area: smooth gradient with fine texture.
  int py0 = height / 12 + 40, py1 = py0 + height / 3;
  for (int y = std::max(0, py0); y < std::min(height, py1); ++y) {
    for (int x = 24; x < width - 24; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // A hash of x and y cut down to its top five bits gives noise of 0..31 added to each
      // channel.
      unsigned n = static_cast<unsigned>(x * 73856093u ^ y * 19349663u) >> 27;
      p[0] = static_cast<std::uint8_t>(std::min(255u, 80u + static_cast<unsigned>(x * 120 / width) + n));
      p[1] = static_cast<std::uint8_t>(std::min(255u, 100u + static_cast<unsigned>(y * 100 / height) + n));
      p[2] = static_cast<std::uint8_t>(std::min(255u, 140u + n * 2));
      p[3] = 255;
    }
  }
  // Cards with lines of "text".
  int cardW = (width - 72) / 2, cardH = height / 5;
  // Two columns and two rows of cards below the panel; cardW leaves 24-pixel margins left, between
  // and right, 72 in all.
  for (int i = 0; i < 4; ++i) {
    int x = 24 + (i % 2) * (cardW + 24), y = py1 + 24 + (i / 2) * (cardH + 24);
    c.fill(x, y, x + cardW, y + cardH, 255, 255, 255);
    for (int line = 0; line < 5; ++line) {
      int ly = y + 20 + line * (cardH / 7);
      for (int word = 0, lx = x + 20; lx < x + cardW - 60 && word < 9; ++word) {
        int ww = 18 + ((i * 7 + line * 3 + word * 5) % 5) * 9;
        c.fill(lx, ly, lx + ww, ly + 8, 60, 64, 72);
        lx += ww + 10;
      }
    }
  }
  // The changing parts: a counter in the header and a progress bar.
  int s = std::max(8, height / 40);
  // Four digits, units first, each one further left by s + s/2; e.g. step 1234 at s=8 draws 4 at
  // width-52 and 1 at width-88, and steps above 9999 show only their last four digits.
  int value = step;
  for (int k = 0; k < 4; ++k) {
    c.digit(width - 40 - (k + 1) * (s + s / 2), 10, s, value % 10, 255);
    value /= 10;
  }
  int barY = height - 40;
  c.fill(24, barY, width - 24, barY + 12, 220, 224, 230);
  // The filled share is step mod 100 percent of the track, e.g. width 1000 and step 250 fill
  // 952*50/100 = 476 pixels.
  c.fill(24, barY, 24 + (width - 48) * (step % 100) / 100, barY + 12, accent[0], accent[1], accent[2]);
  return px;
}

}  // namespace ovelis::tools
