// The fast PNG decoder against libspng on a table of files of every colour type, depth, filter and
// layout, and on mutated and cut copies of them: both accept or both refuse, with the same size,
// opaque flag, pixels and error text. The vector and the portable kernels are each run.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sync/codec.h"
#include "sync/codec_detail.h"
#include "sync/png_builder.h"
#include "sync/png_spng.h"
#include "sync/png_unfilter.h"

namespace ovelis::sync {
namespace pngdiff {

namespace pt = pngtest;

class CaptureSink final : public detail::PixelSink {
 public:
  std::uint8_t* Allocate(int w, int h, bool opaque) noexcept override {
    ++allocations;
    width = w;
    height = h;
    this->opaque = opaque;
    pix.assign(std::size_t(w) * std::size_t(h) * 4, 0xcd);
    return pix.data();
  }
  void Rows(int y0, int y1) override {
    EXPECT_EQ(y0, rowsDone);
    EXPECT_GT(y1, y0);
    EXPECT_TRUE(y1 % 128 == 0 || y1 == height);
    rowsDone = y1;
  }
  bool WantsRows() const override { return true; }

  int allocations = 0, width = 0, height = 0, rowsDone = 0;
  bool opaque = false;
  std::vector<std::uint8_t> pix;
};

struct Verdict {
  std::string err;
  CaptureSink sink;
};

Verdict Reference(const std::vector<std::uint8_t>& png) {
  Verdict v;
  if (auto err = detail::SpngDecodePNGTo(png, kMaxDecodePixels, v.sink)) v.err = err.Text();
  return v;
}

Verdict Ours(const std::vector<std::uint8_t>& png) {
  Verdict v;
  if (auto err = detail::DecodePNGTo(png, kMaxDecodePixels, v.sink)) v.err = err.Text();
  return v;
}

// Same answer; on success the same picture, every row reported.
void ExpectSame(const std::vector<std::uint8_t>& png) {
  const Verdict ref = Reference(png), got = Ours(png);
  ASSERT_EQ(got.err, ref.err);
  if (!ref.err.empty()) return;
  ASSERT_EQ(got.sink.allocations, 1);
  ASSERT_EQ(got.sink.width, ref.sink.width);
  ASSERT_EQ(got.sink.height, ref.sink.height);
  EXPECT_EQ(got.sink.opaque, ref.sink.opaque);
  EXPECT_EQ(got.sink.rowsDone, got.sink.height);
  ASSERT_EQ(got.sink.pix.size(), ref.sink.pix.size());
  for (std::size_t i = 0; i < got.sink.pix.size(); ++i) {
    ASSERT_EQ(int(got.sink.pix[i]), int(ref.sink.pix[i])) << "pixel " << i / 4 << " channel " << i % 4;
  }
}

bool TakenFast(const std::vector<std::uint8_t>& png) {
  CaptureSink sink;
  base::Error err;
  return detail::DecodePNGFast(png, kMaxDecodePixels, sink, err) && !err;
}

struct FileCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool fast;  // the fast decoder must take it
};

pt::PNGPlan Plan(std::uint32_t w, std::uint32_t h, int colorType, int depth, std::uint32_t seed) {
  pt::PNGPlan s;
  s.w = w;
  s.h = h;
  s.colorType = colorType;
  s.depth = depth;
  s.pixels = pt::SamplePixels(w, h, colorType, depth, seed);
  return s;
}

std::vector<FileCase> Files() {
  std::vector<FileCase> out;
  auto add = [&](std::string name, const pt::PNGPlan& s, bool fast) { out.push_back({std::move(name), pt::Build(s), fast}); };
  struct Model {
    int colorType, depth;
  };
  const Model models[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                          {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  std::uint32_t seed = 1;
  for (const auto& m : models) {
    const std::string base = "type " + std::to_string(m.colorType) + " depth " + std::to_string(m.depth);
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{13u, 7u}, std::pair{70u, 260u}}) {
      auto s = Plan(w, h, m.colorType, m.depth, seed++);
      if (m.colorType == 3) s.before.push_back(pt::Palette(1 << m.depth));
      add(base + " " + std::to_string(w) + "x" + std::to_string(h), s, true);
      s.interlaced = true;
      add(base + " interlaced " + std::to_string(w) + "x" + std::to_string(h), s, false);
    }
  }
  // Every filter alone on the pixel sizes with vector kernels (and their scalar tails).
  for (int colorType : {2, 6}) {
    for (int f = 0; f <= 4; ++f) {
      for (std::uint32_t w : {1u, 5u, 6u, 37u, 129u}) {
        auto s = Plan(w, 9, colorType, 8, seed++);
        s.filter = f;
        add("type " + std::to_string(colorType) + " filter " + std::to_string(f) + " width " + std::to_string(w), s, true);
      }
    }
  }
  // Transparency chunks: colour keys that some pixels match, palette alpha for part of the entries.
  {
    auto s = Plan(40, 30, 0, 8, seed++);
    for (std::size_t i = 0; i < s.pixels.size(); i += 3) s.pixels[i] = 77;
    s.before.push_back(pt::ColourKey({77}));
    add("grey 8 with a key", s, true);
    s.before = {pt::ColourKey({77 + 256})};
    add("grey 8 with a key past its depth", s, true);
  }
  for (int depth : {1, 2, 4}) {
    auto s = Plan(23, 11, 0, depth, seed++);
    s.before.push_back(pt::ColourKey({1}));
    add("grey " + std::to_string(depth) + " with a key", s, true);
  }
  {
    auto s = Plan(21, 17, 0, 16, seed++);
    for (std::size_t i = 0; i < s.pixels.size(); i += 6) s.pixels[i] = 0x12, s.pixels[i + 1] = 0x34;
    s.before.push_back(pt::ColourKey({0x1234}));
    add("grey 16 with a key", s, true);
  }
  for (int depth : {8, 16}) {
    auto s = Plan(31, 19, 2, depth, seed++);
    const std::size_t px = std::size_t(depth / 8) * 3;
    for (std::size_t i = 0; i + px <= s.pixels.size(); i += px * 4) {
      for (std::size_t k = 0; k < px; ++k) s.pixels[i + k] = std::uint8_t(0x40 + k);
    }
    s.before.push_back(depth == 8 ? pt::ColourKey({0x40, 0x41, 0x42}) : pt::ColourKey({0x4041, 0x4243, 0x4445}));
    add("rgb " + std::to_string(depth) + " with a key", s, true);
    if (depth == 8) {
      // libspng compares an 8-bit key cut to its low byte.
      s.before = {pt::ColourKey({0x140, 0x241, 0x342})};
      add("rgb 8 with a key past its depth", s, true);
    }
  }
  for (int depth : {2, 8}) {
    auto s = Plan(29, 13, 3, depth, seed++);
    s.before = {pt::Palette(1 << depth), pt::PaletteAlpha((1 << depth) / 2 + 1)};
    add("palette " + std::to_string(depth) + " with alpha", s, true);
  }
  {
    auto s = Plan(50, 20, 3, 8, seed++);  // indexes up to 255 against 5 entries
    s.before.push_back(pt::Palette(5));
    add("palette indexes past the entries", s, true);
    s.before.push_back(pt::PaletteAlpha(3));
    add("palette indexes past the entries and alpha", s, true);
  }
  // Layouts of the pixel data and chunks around it.
  {
    auto s = Plan(64, 140, 6, 8, seed++);
    s.idatSplit = 97;
    add("many pixel chunks", s, true);
    s.idatSplit = 0;
    s.windowBits = 12;
    add("a 4 KiB zlib window", s, false);
    s.windowBits = 15;
    s.level = 0;
    add("stored blocks", s, true);
    s.level = 9;
    s.before = {{"gAMA", {0, 0, 0xb1, 0x8f}}, {"pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1}}, {"tEXt", {'a', 0, 'b'}}};
    add("ancillary chunks first", s, true);
    s.before = {};
    s.after = {{"tEXt", {'k', 0, 'v'}}};
    add("a text chunk after the pixels", s, false);
    s.after = {{"IDAT", {}}};
    add("an empty pixel chunk after the stream", s, true);
  }
  return out;
}

TEST(PNGDecodeDiff, EveryKindOfFileDecodesAsLibspngDoes) {
  const auto files = Files();
  for (bool portable : {false, true}) {
    detail::ForcePortablePNG(portable);
    for (const auto& f : files) {
      SCOPED_TRACE(f.name + (portable ? " (portable)" : ""));
      ASSERT_TRUE(Reference(f.bytes).err.empty()) << Reference(f.bytes).err;
      EXPECT_EQ(TakenFast(f.bytes), f.fast);
      ExpectSame(f.bytes);
    }
  }
  detail::ForcePortablePNG(false);
}

// Cut, flipped and restructured copies, most with their CRCs right so that they get past the
// checksums to the decoders' other checks.
TEST(PNGDecodeDiff, DamagedFilesAreRefusedAsLibspngRefusesThem) {
  const auto files = Files();
  std::mt19937 rng(2024);
  int refused = 0, accepted = 0;
  for (std::size_t i = 0; i < files.size(); i += 2) {
    for (int m = 0; m < 24; ++m) {
      auto bad = pt::Mutate(files[i].bytes, rng);
      if (m % 3 == 2) bad = pt::Mutate(std::move(bad), rng);
      SCOPED_TRACE(files[i].name + " mutation " + std::to_string(m));
      ExpectSame(bad);
      (Reference(bad).err.empty() ? accepted : refused)++;
    }
  }
  // Both kinds occur, so the comparison above was tested both ways.
  EXPECT_GT(refused, 100);
  EXPECT_GT(accepted, 100);
}

TEST(PNGDecodeDiff, CutFilesFail) {
  auto s = Plan(33, 150, 6, 8, 5);
  s.idatSplit = 300;
  const auto png = pt::Build(s);
  for (std::size_t n = 0; n + 4 < png.size(); n += 7) {
    const std::vector<std::uint8_t> cut(png.begin(), png.begin() + std::ptrdiff_t(n));
    SCOPED_TRACE(n);
    EXPECT_FALSE(Ours(cut).err.empty());
    ExpectSame(cut);
  }
}

// The filters' vector kernels against the portable ones on random rows, every pixel size.
TEST(PNGUnfilter, VectorAndPortableKernelsAgree) {
  std::mt19937 rng(7);
  for (int bpp : {1, 2, 3, 4, 6, 8}) {
    for (std::size_t pixels : {1u, 2u, 5u, 6u, 16u, 33u, 200u}) {
      const std::size_t n = pixels * std::size_t(bpp);
      std::vector<std::uint8_t> prev(n), row(n);
      for (auto& b : prev) b = std::uint8_t(rng());
      for (auto& b : row) b = std::uint8_t(rng());
      for (int f = 0; f <= 4; ++f) {
        auto a = row, b = row;
        detail::UnfilterRow(f, a.data(), prev.data(), n, bpp);
        detail::UnfilterRowPortable(f, b.data(), prev.data(), n, bpp);
        EXPECT_EQ(a, b) << "bpp " << bpp << " pixels " << pixels << " filter " << f;
        // Filtering the result again gives back the input.
        std::vector<std::uint8_t> again(n), portable(n);
        detail::FilterRow(f, a.data(), prev.data(), n, bpp, again.data());
        EXPECT_EQ(again, row) << "bpp " << bpp << " pixels " << pixels << " filter " << f;
        detail::FilterRowPortable(f, a.data(), prev.data(), n, bpp, portable.data());
        EXPECT_EQ(portable, row) << "bpp " << bpp << " pixels " << pixels << " filter " << f;
      }
    }
  }
}

}  // namespace pngdiff
}  // namespace ovelis::sync
