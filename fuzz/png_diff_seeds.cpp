// Writes the seed corpus of png_diff_fuzz into the folder given: small files of every colour type
// and depth, interlaced or not, each filter type, transparency chunks, split pixel data and chunks
// around it.
#include <cstdio>
#include <string>

#include "sync/png_builder.h"

namespace pt = ovelis::sync::pngtest;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: png_diff_seeds <folder>\n");
    return 2;
  }
  int n = 0;
  // Builds the PNG from the plan and writes it to folder/name. It returns false if the file cannot
  // be opened, fully written or closed, and n counts every file whose bytes were all written.
  auto write = [&](const std::string& name, const pt::PNGPlan& s) {
    const auto png = pt::Build(s);
    const std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size()) return false;
    ++n;
    return std::fclose(f) == 0;
  };
  // Pairs of PNG colour type and bit depth: grey, RGB, palette, grey with alpha and RGBA. Each
  // pair is written plain and interlaced, which makes 30 files.
  const int models[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  // Incremented for each file, so no two seeds share sample pixels.
  std::uint32_t seed = 1;
  for (const auto& m : models) {
    for (bool interlaced : {false, true}) {
      pt::PNGPlan s;
      s.w = 11;
      s.h = 6;
      s.colorType = m[0];
      s.depth = m[1];
      s.interlaced = interlaced;
      s.pixels = pt::SamplePixels(s.w, s.h, s.colorType, s.depth, seed++);
      // Palette images get a palette and a transparency chunk before the pixel data. Grey and RGB
      // images get a colour key of one and three samples.
      if (s.colorType == 3) s.before = {pt::Palette((1 << s.depth) - 1), pt::PaletteAlpha(2)};
      if (s.colorType == 0) s.before = {pt::ColourKey({1})};
      if (s.colorType == 2) s.before = {pt::ColourKey({3, 4, 5})};
      // For example colour type 3 at depth 4, interlaced, is named "t3d4i".
      const std::string name = "t" + std::to_string(m[0]) + "d" + std::to_string(m[1]) + (interlaced ? "i" : "");
      if (!write(name, s)) return 1;
    }
  }
  // Each of the five PNG filter types, 0 to 4, for RGB and RGBA at depth 8, which makes 10 files.
  for (int colorType : {2, 6}) {
    for (int f = 0; f <= 4; ++f) {
      pt::PNGPlan s;
      s.w = 9;
      s.h = 4;
      s.colorType = colorType;
      s.filter = f;
      s.pixels = pt::SamplePixels(s.w, s.h, s.colorType, 8, seed++);
      if (!write("t" + std::to_string(colorType) + "f" + std::to_string(f), s)) return 1;
    }
  }
  pt::PNGPlan s;
  s.w = 3;
  s.h = 130;  // two bands
  s.colorType = 6;
  s.pixels = pt::SamplePixels(s.w, s.h, 6, 8, seed++);
  // Pixel data is split over several IDAT chunks, with gAMA and tEXt before them and an empty IDAT
  // after.
  s.idatSplit = 50;
  s.before = {{"gAMA", {0, 0, 0xb1, 0x8f}}, {"tEXt", {'a', 0, 'b'}}};
  s.after = {{"IDAT", {}}};
  if (!write("split", s)) return 1;
  // The same plan again, with a tEXt chunk after the data and zlib window bits lowered to 10.
  s.after = {{"tEXt", {'k', 0, 'v'}}};
  s.windowBits = 10;
  if (!write("window", s)) return 1;
  std::printf("%d seeds\n", n);
  return 0;
}
