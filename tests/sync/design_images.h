// Deterministic artboard-like pictures for the delta tests and benchmarks: flat backgrounds, cards
// with borders, anti-aliased text-like glyph runs, buttons and a noisy photo-like gradient.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sync/codec.h"

namespace ovelis::testimg {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Picture {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> px;  // RGBA, not premultiplied

  Picture() = default;
  Picture(int width, int height, Rgba fill = {255, 255, 255, 255}) : w(width), h(height), px(std::size_t(width) * height * 4) {
    Fill(fill);
  }
  std::uint8_t* At(int x, int y) { return px.data() + (std::size_t(y) * w + x) * 4; }
  const std::uint8_t* At(int x, int y) const { return px.data() + (std::size_t(y) * w + x) * 4; }
  void Fill(Rgba c) {
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] = c.r, px[i + 1] = c.g, px[i + 2] = c.b, px[i + 3] = c.a;
    }
  }
  void Set(int x, int y, Rgba c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    std::uint8_t* p = At(x, y);
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  }
  // Blends c over the pixel with coverage cov/255 (colour only; alpha kept unless c is translucent).
  void Blend(int x, int y, Rgba c, int cov) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    std::uint8_t* p = At(x, y);
    p[0] = std::uint8_t((c.r * cov + p[0] * (255 - cov)) / 255);
    p[1] = std::uint8_t((c.g * cov + p[1] * (255 - cov)) / 255);
    p[2] = std::uint8_t((c.b * cov + p[2] * (255 - cov)) / 255);
    p[3] = std::uint8_t((c.a * cov + p[3] * (255 - cov)) / 255);
  }
  void Rect(int x, int y, int rw, int rh, Rgba c) {
    for (int j = std::max(0, y); j < std::min(h, y + rh); ++j)
      for (int i = std::max(0, x); i < std::min(w, x + rw); ++i) Set(i, j, c);
  }
  bool operator==(const Picture&) const = default;
};

// One glyph of a text run: a few strokes picked from the character, with soft edges.
inline void Glyph(Picture& p, int x, int y, int size, char ch, Rgba c) {
  std::uint32_t bits = std::uint32_t(static_cast<unsigned char>(ch)) * 2654435761u;
  const int gw = size * 6 / 10, gh = size;
  // Up to 5 strokes: verticals, horizontals and a diagonal.
  for (int s = 0; s < 5; ++s, bits >>= 5) {
    if (!(bits & 1)) continue;
    int kind = (bits >> 1) & 3;
    for (int t = 0; t < gh; ++t) {
      int px = 0, py = 0;
      switch (kind) {
        case 0: px = x + (s % 2) * (gw - 2); py = y + t; break;
        case 1: px = x + t * gw / gh; py = y + (s % 3) * (gh - 2) / 2; break;
        case 2: px = x + t * gw / gh; py = y + t; break;
        default: px = x + gw / 2; py = y + t; break;
      }
      p.Blend(px, py, c, 255);
      p.Blend(px + 1, py, c, 110);  // the anti-aliased fringe
      p.Blend(px - 1, py, c, 40);
    }
  }
}

inline void Text(Picture& p, int x, int y, int size, const std::string& s, Rgba c) {
  const int advance = size * 7 / 10 + 1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ' ') Glyph(p, x + int(i) * advance, y, size, s[i], c);
  }
}

// A photo-like area: smooth gradients plus sensor-like noise.
inline void Photo(Picture& p, int x, int y, int rw, int rh, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  const int c0 = int(rng() % 200), c1 = int(rng() % 200), c2 = int(rng() % 200);
  for (int j = std::max(0, y); j < std::min(p.h, y + rh); ++j) {
    for (int i = std::max(0, x); i < std::min(p.w, x + rw); ++i) {
      const int u = (i - x) * 255 / std::max(1, rw), v = (j - y) * 255 / std::max(1, rh);
      auto clamp = [](int q) { return std::uint8_t(std::clamp(q, 0, 255)); };
      p.Set(i, j, {clamp(c0 + u / 3 + noise(rng)), clamp(c1 + v / 3 + noise(rng)), clamp(c2 + (u + v) / 6 + noise(rng)), 255});
    }
  }
}

inline std::string Words(std::mt19937& rng, int n) {
  static const char* kWords[] = {"design", "mobile", "preview", "layer", "button", "card", "header", "menu",
                                 "profile", "settings", "search", "photo", "title", "body", "submit", "cancel"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % 16];
  }
  return s;
}

// The layout of a design-like page; editing its fields and drawing again gives realistic edits.
// The photo sits in the top card, the button in a second card well below it, so edits of text,
// button or the second card never touch the photo's tiles.
struct Page {
  int w = 0, h = 0;
  Rgba background{248, 248, 250, 255};
  Rgba header{32, 96, 200, 255};
  Rgba button{230, 80, 60, 255};
  int cardX = 0, cardY = 0;    // the photo card
  int card2X = 0, card2Y = 0;  // the card with a title and a button
  std::uint32_t photoSeed = 1;
  int scroll = 0;
  std::vector<std::string> lines;
  bool transparentCorner = false;

  static Page Make(int w, int h, std::uint32_t seed) {
    Page pg;
    pg.w = w, pg.h = h;
    std::mt19937 rng(seed);
    pg.cardX = w / 12, pg.cardY = h / 8;
    pg.card2X = w / 12, pg.card2Y = h * 5 / 8;
    pg.photoSeed = seed * 7 + 1;
    for (int i = 0; i < std::max(3, h / 40); ++i) pg.lines.push_back(Words(rng, 3 + int(rng() % 6)));
    return pg;
  }

  static void Card(Picture& p, int x, int y, int cw, int ch) {
    for (int k = 1; k <= 4; ++k)
      p.Rect(x + k, y + k, cw, ch, {std::uint8_t(236 - 6 * k), std::uint8_t(236 - 6 * k), std::uint8_t(240 - 6 * k), 255});
    p.Rect(x, y, cw, ch, {255, 255, 255, 255});
    p.Rect(x, y, cw, 1, {210, 210, 215, 255});
    p.Rect(x, y + ch - 1, cw, 1, {210, 210, 215, 255});
  }

  Picture Draw() const {
    Picture p(w, h, background);
    const int s = scroll;
    p.Rect(0, -s, w, std::max(24, h / 14), header);
    Text(p, 16, 8 - s, 14, "ovelis preview", {255, 255, 255, 255});
    const int cw = w * 5 / 12, ch = h / 4;
    Card(p, cardX, cardY - s, cw, ch);
    Photo(p, cardX + 8, cardY + 8 - s, cw - 16, ch - 16, photoSeed);
    const int c2h = std::max(60, h / 6);
    Card(p, card2X, card2Y - s, cw, c2h);
    Text(p, card2X + 10, card2Y + 12 - s, 12, lines.empty() ? "" : lines[0], {40, 40, 48, 255});
    p.Rect(card2X + 10, card2Y + c2h - 40 - s, 96, 28, button);
    Text(p, card2X + 20, card2Y + c2h - 34 - s, 12, "submit", {255, 255, 255, 255});
    // Body text in a column beside the cards, starting a tile away from the photo.
    const int tx = ((cardX + cw) / 128 + 1) * 128 + 16;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      Text(p, tx, h / 8 + int(i) * 22 - s, 13, lines[i], {30, 30, 36, 255});
    }
    if (transparentCorner) {
      for (int j = 0; j < std::min(h, 60); ++j)
        for (int i = std::max(0, w - 80); i < w; ++i) p.At(i, j)[3] = std::uint8_t(std::min(255, 40 + (w - i) * 2 + j));
    }
    return p;
  }
};

// The picture as the codecs take pixels (found by argument lookup).
inline sync::RgbaView View(const Picture& p) { return sync::RgbaView{p.px.data(), p.w, p.h, std::size_t(p.w) * 4}; }

// The edit sequences the benchmarks replay: what a designer changes from one picture to the next.
enum Edit { kText, kRecolour, kMove, kPhoto, kScroll };
inline constexpr const char* kEditNames[] = {"text", "recolour", "move", "photo", "scroll"};
inline int EditSteps(Edit e) { return (e == kPhoto || e == kScroll) ? 5 : 10; }
// Step i of the sequence.
inline void ApplyEdit(Page& page, Edit edit, int i, std::mt19937& rng) {
  switch (edit) {
    case kText: page.lines[1 + std::size_t(i) % (page.lines.size() - 1)] = Words(rng, 4); break;
    case kRecolour: page.button = {std::uint8_t(40 + 20 * i), std::uint8_t(200 - 15 * i), 90, 255}; break;
    case kMove: (i % 2 ? page.card2Y : page.card2X) += 3; break;
    case kPhoto: page.photoSeed += 17; break;
    case kScroll: page.scroll += 40; break;
  }
}

}  // namespace ovelis::testimg
