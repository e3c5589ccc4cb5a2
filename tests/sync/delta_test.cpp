#include "sync/delta.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "sync/codec_detail.h"
#include "sync/design_images.h"
#include "sync/frame.h"
#include "sync/predecoded.h"
#include "sync/tile_hash.h"
#include "sync/tile_png.h"

namespace ovelis::sync {
namespace {

using testimg::Picture;
using testimg::Rgba;

// An image record of the picture's size holding the encoded file.
ImagePtr Record(const std::string& id, const Picture& p, const char* format,
                base::Result<std::vector<std::uint8_t>> enc) {
  EXPECT_TRUE(enc.Ok()) << enc.err.Text();
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = id;
  img->Width = p.w;
  img->Height = p.h;
  img->Format = format;
  img->Bytes = std::move(enc.value);
  return img;
}

ImagePtr PNGImage(const std::string& id, const Picture& p) {
  return Record(id, p, "png", EncodePlainRasterPNG(View(p)));
}

ImagePtr JPEGImage(const std::string& id, const Picture& p) {
  return Record(id, p, "jpeg", EncodeJPEG(View(p), 90));
}

// A picture with content in every tile, so single-pixel edits are visible anywhere.
Picture Busy(int w, int h, std::uint32_t seed) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  for (auto& b : p.px) b = std::uint8_t(rng());
  for (std::size_t i = 3; i < p.px.size(); i += 4) p.px[i] = 255;
  return p;
}

// Independent, literal reading of the tile hash: 16-bit premultiplied channels, high bytes, each
// row as little-endian words into xxHash64's lanes, xxHash64's merge and mix.
std::uint64_t ReferenceTileHash(const Picture& p, int col, int row) {
  const std::uint64_t p1 = 11400714785074694791ull, p2 = 14029467366897019727ull, p3 = 1609587929392839161ull,
                      p4 = 9650029242287828579ull;
  auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto round = [&](std::uint64_t v, std::uint64_t w) { return rotl(v + w * p2, 31) * p1; };
  std::uint64_t lane[4] = {p1 + p2, p2, 0, 0 - p1};
  std::uint64_t total = 0;
  const int x1 = std::min(p.w, col * 128 + 128), y1 = std::min(p.h, row * 128 + 128);
  for (int y = row * 128; y < y1; ++y) {
    std::vector<std::uint8_t> bytes;
    for (int x = col * 128; x < x1; ++x) {
      const std::uint8_t* px = p.At(x, y);
      const std::uint32_t a16 = px[3] * 0x101u;
      for (int c = 0; c < 4; ++c) {
        std::uint32_t v = px[c] * 0x101u;
        if (c < 3) v = v * a16 / 0xffff;
        bytes.push_back(std::uint8_t(v >> 8));
      }
    }
    total += bytes.size();
    bytes.resize((bytes.size() + 7) / 8 * 8, 0);
    for (std::size_t j = 0; j < bytes.size() / 8; ++j) {
      std::uint64_t w = 0;
      for (int k = 7; k >= 0; --k) w = w << 8 | bytes[j * 8 + std::size_t(k)];
      lane[j % 4] = round(lane[j % 4], w);
    }
  }
  std::uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
  for (std::uint64_t l : lane) h = (h ^ round(0, l)) * p1 + p4;
  h += total;
  h ^= h >> 33;
  h *= p2;
  h ^= h >> 29;
  h *= p3;
  h ^= h >> 32;
  return h;
}

struct DeltaInfo {
  KeyframeMeta meta;
  std::vector<std::pair<int, int>> tiles;
  std::vector<std::vector<std::uint8_t>> files;
};

DeltaInfo ReadDelta(const std::vector<std::uint8_t>& frame) {
  auto parsed = ParseFrame(frame);
  EXPECT_TRUE(parsed.Ok()) << parsed.err.Text();
  DeltaInfo d;
  if (!parsed.Ok()) return d;
  EXPECT_EQ(parsed.value.Kind, FrameKind::Delta);
  d.meta = parsed.value.Meta;
  for (const auto& t : parsed.value.Tiles) {
    d.tiles.push_back({t.Col, t.Row});
    d.files.emplace_back(t.Data.begin(), t.Data.end());
  }
  return d;
}

enum class Outcome { Keyframe, Delta, Unchanged };

Outcome Of(const Decision& d) {
  int n = int(d.Keyframe) + int(!d.Delta.empty()) + int(d.Unchanged);
  EXPECT_EQ(n, 1) << "exactly one outcome must hold";
  if (d.Keyframe) return Outcome::Keyframe;
  if (d.Unchanged) return Outcome::Unchanged;
  return Outcome::Delta;
}

TEST(TileHash, MatchesTheLiteralDefinition) {
  struct Case {
    int w, h;
    bool alpha;
    int translucentEvery = 1;  // rows between those with translucent pixels
  };
  // Sizes cover exact multiples, narrow edges, short bottoms, single tiles, the threaded path and
  // bands wider than one group of tiles hashed together; translucency in every row or in a few.
  const Case cases[] = {{1, 1, false},       {128, 128, true},   {300, 200, true},    {129, 257, false},
                        {1030, 40, true},    {1100, 1000, true}, {1100, 1000, false}, {2300, 1290, true},
                        {3100, 300, true, 37}, {1300, 400, true, 37},   {1920, 1080, false}};
  {
    for (const auto& c : cases) {
      Picture p = Busy(c.w, c.h, std::uint32_t(c.w * 31 + c.h));
      if (c.alpha) {
        std::mt19937 rng(7);
        // Mostly opaque with translucent runs, like real artwork.
        for (int y = 0; y < p.h; y += c.translucentEvery)
          for (int x = 0; x < p.w; ++x)
            if ((x / 7 + y / 5) % 3 == 0) p.At(x, y)[3] = std::uint8_t(rng() % 3 == 0 ? 0 : rng());
      }
      auto hashes = HashTiles(View(p), !c.alpha);
      const int cols = CeilDiv(c.w, 128), rows = CeilDiv(c.h, 128);
      ASSERT_EQ(hashes.size(), std::size_t(cols * rows));
      for (int r = 0; r < rows; ++r)
        for (int col = 0; col < cols; ++col)
          ASSERT_EQ(hashes[std::size_t(r * cols + col)], ReferenceTileHash(p, col, r))
              << c.w << "x" << c.h << " tile " << col << "," << r;
      std::vector<std::uint64_t> byBand(hashes.size());
      for (int r = rows - 1; r >= 0; --r) HashBand(View(p), r, !c.alpha, byBand.data());
      EXPECT_EQ(byBand, hashes) << c.w << "x" << c.h;
    }
  }
}

TEST(TileHash, PremultipliedEqualPixelsHashAlike) {
  Picture a(130, 10, {10, 200, 30, 0});
  Picture b(130, 10, {250, 1, 99, 0});  // fully transparent: colour is invisible
  EXPECT_EQ(HashTiles(View(a), false), HashTiles(View(b), false));
  b.At(129, 9)[3] = 1;
  EXPECT_NE(HashTiles(View(a), false), HashTiles(View(b), false));
}

TEST(DeltaEncoder, FirstKeyframeThenUnchangedThenOneTile) {
  DeltaEncoder enc;
  Picture p = Busy(300, 200, 1);
  EXPECT_EQ(Of(enc.Decide(PNGImage("a", p))), Outcome::Keyframe);
  EXPECT_EQ(Of(enc.Decide(PNGImage("a", p))), Outcome::Unchanged);
  // The same pixels in another file (JPEG-free lossless re-encoding) are unchanged too.
  auto other = std::make_shared<ImageData>(*PNGImage("a", p));
  other->Bytes = EncodeRasterPNG(View(p)).value;
  EXPECT_EQ(Of(enc.Decide(other)), Outcome::Unchanged);

  p.At(299, 199)[0] ^= 0x40;
  auto d = enc.Decide(PNGImage("a", p));
  ASSERT_EQ(Of(d), Outcome::Delta);
  DeltaInfo info = ReadDelta(d.Delta);
  EXPECT_EQ(info.meta, (KeyframeMeta{"a", 3, 2, 128, 1, 300, 200}));
  ASSERT_EQ(info.tiles, (std::vector<std::pair<int, int>>{{2, 1}}));
  auto tile = DecodeRasterSniff(info.files[0]);
  ASSERT_TRUE(tile.Ok()) << tile.err.Text();
  EXPECT_EQ(tile.value.Width, 44);
  EXPECT_EQ(tile.value.Height, 72);
}

TEST(DeltaEncoder, ThresholdOfChangedTiles) {
  // 1280 x 128 is a single row of 10 tiles.
  struct Case {
    int changed;
    Outcome want;
  };
  const Case cases[] = {{0, Outcome::Unchanged}, {1, Outcome::Delta}, {3, Outcome::Delta},
                        {4, Outcome::Keyframe},  {10, Outcome::Keyframe}};
  for (const auto& c : cases) {
    DeltaEncoder enc;
    Picture p = Busy(1280, 128, 5);
    ASSERT_EQ(Of(enc.Decide(PNGImage("t", p))), Outcome::Keyframe);
    for (int i = 0; i < c.changed; ++i) p.At(i * 128 + 5, 7)[1] ^= 1;
    auto d = enc.Decide(PNGImage("t", p));
    EXPECT_EQ(Of(d), c.want) << c.changed << " changed tiles";
    if (c.want == Outcome::Delta) {
      EXPECT_EQ(ReadDelta(d.Delta).tiles.size(), std::size_t(c.changed));
    }
  }
}

// A device a few pictures behind gets the tiles that differ between its picture and the newest.
TEST(DeltaEncoder, SinceAnOlderPictureSendsTheTilesThatDifferFromIt) {
  // 1280 x 128 is a single row of 10 tiles; picture i changes tile i.
  DeltaEncoder enc;
  // Four levels per channel: no tile compresses to nothing, and JPEG never wins, so every tile is
  // a lossless PNG and the result can be compared exactly.
  Picture p(1280, 128);
  std::mt19937 rng(9);
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      p.Set(x, y, Rgba{std::uint8_t(rng() % 4 * 80), std::uint8_t(rng() % 4 * 80), std::uint8_t(rng() % 4 * 80), 255});
    }
  }
  std::vector<ImagePtr> pics{PNGImage("s", p)};
  ASSERT_EQ(Of(enc.Decide(pics[0])), Outcome::Keyframe);
  for (int i = 1; i <= 3; ++i) {
    p.At(i * 128 + 3, 3)[0] ^= 0x55;
    pics.push_back(PNGImage("s", p));
    ASSERT_EQ(Of(enc.Decide(pics.back())), Outcome::Delta);
  }
  struct Case {
    const char* name;
    ImagePtr held;
    Outcome want;
    std::vector<std::pair<int, int>> tiles;
  };
  const Case cases[] = {
      {"the baseline", pics[2], Outcome::Delta, {{3, 0}}},
      {"two behind", pics[1], Outcome::Delta, {{2, 0}, {3, 0}}},
      {"three behind", pics[0], Outcome::Delta, {{1, 0}, {2, 0}, {3, 0}}},
      {"not one of this encoder's", PNGImage("s", p), Outcome::Keyframe, {}},
      {"another artboard", PNGImage("t", p), Outcome::Keyframe, {}},
      {"nothing", nullptr, Outcome::Keyframe, {}},
  };
  for (const auto& c : cases) {
    auto d = enc.Since(c.held, pics.back());
    ASSERT_EQ(Of(d), c.want) << c.name;
    if (c.want != Outcome::Delta) continue;
    EXPECT_EQ(ReadDelta(d.Delta).tiles, c.tiles) << c.name;
    // Applied to the picture the device holds, the delta shows the newest exactly.
    auto base = DecodeRasterSniff(c.held->Bytes);
    ASSERT_TRUE(base.Ok());
    auto parsed = ParseFrame(d.Delta);
    ASSERT_TRUE(parsed.Ok()) << c.name;
    for (const auto& t : parsed.value.Tiles) {
      auto tile = DecodeRasterSniff(t.Data);
      ASSERT_TRUE(tile.Ok());
      for (int y = 0; y < tile.value.Height; ++y) {
        std::memcpy(base.value.Row(t.Row * 128 + y) + std::size_t(t.Col) * 128 * 4, tile.value.Row(y),
                    std::size_t(tile.value.Width) * 4);
      }
    }
    EXPECT_EQ(0, std::memcmp(base.value.Pix.get(), p.px.data(), p.px.size())) << c.name;
  }

  // A picture back to what an older one showed is unchanged for a device holding that one.
  p.At(3 * 128 + 3, 3)[0] ^= 0x55;
  pics.push_back(PNGImage("s", p));
  ASSERT_EQ(Of(enc.Decide(pics.back())), Outcome::Delta);
  EXPECT_EQ(Of(enc.Since(pics[2], pics.back())), Outcome::Unchanged);
  // Only the newest picture can be reached, and only the last few are kept.
  EXPECT_EQ(Of(enc.Since(pics[1], pics[3])), Outcome::Keyframe);
  for (std::size_t i = 0; i < DeltaEncoder::kKeptPictures; ++i) {
    p.At(4 * 128 + 3, 3)[0] ^= 0x11;
    pics.push_back(PNGImage("s", p));
    ASSERT_EQ(Of(enc.Decide(pics.back())), Outcome::Delta);
  }
  EXPECT_EQ(Of(enc.Since(pics[pics.size() - DeltaEncoder::kKeptPictures], pics.back())), Outcome::Delta);
  EXPECT_EQ(Of(enc.Since(pics[pics.size() - DeltaEncoder::kKeptPictures - 1], pics.back())), Outcome::Keyframe);
  // Too many differing tiles make a keyframe, as for the baseline.
  const ImagePtr held = pics.back();
  for (int i = 5; i < 9; ++i) p.At(i * 128 + 3, 3)[0] ^= 0x55;
  pics.push_back(PNGImage("s", p));
  ASSERT_EQ(Of(enc.Decide(pics.back())), Outcome::Keyframe);
  EXPECT_EQ(Of(enc.Since(held, pics.back())), Outcome::Keyframe);
}

TEST(DeltaEncoder, BaselinesPerSizeWithEviction) {
  DeltaEncoder enc;
  Picture small = Busy(1000, 800, 2), wide = Busy(1200, 800, 3);
  EXPECT_EQ(Of(enc.Decide(PNGImage("s", small))), Outcome::Keyframe);
  EXPECT_EQ(Of(enc.Decide(PNGImage("s", wide))), Outcome::Keyframe);
  small.At(10, 10)[2] ^= 0x10;
  auto d = enc.Decide(PNGImage("s", small));
  ASSERT_EQ(Of(d), Outcome::Delta) << "returning to 1000x800 compares against its own baseline";
  EXPECT_EQ(ReadDelta(d.Delta).tiles, (std::vector<std::pair<int, int>>{{0, 0}}));

  // Seven more sizes make nine in all: the oldest (1000x800) goes, the second (1200x800) stays.
  for (int i = 0; i < 7; ++i) enc.Decide(PNGImage("s", Busy(100 + i, 50, 10 + i)));
  EXPECT_EQ(Of(enc.Decide(PNGImage("s", small))), Outcome::Keyframe);
  // ...which made 1000x800 new again and evicted 1200x800 in turn.
  EXPECT_EQ(Of(enc.Decide(PNGImage("s", wide))), Outcome::Keyframe);
  EXPECT_EQ(Of(enc.Decide(PNGImage("s", Busy(106, 50, 16)))), Outcome::Unchanged);
}

TEST(DeltaEncoder, UndecodableImagesResetTheArtboard) {
  Picture p = Busy(200, 100, 4);
  struct Case {
    const char* name;
    std::string format;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"webp", "webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}},
      {"garbage png", "png", {1, 2, 3}},
      {"jpeg bytes labelled png", "png", JPEGImage("x", p)->Bytes},
      {"empty", "jpeg", {}},
      {"png bytes labelled jpeg", "jpeg", PNGImage("x", p)->Bytes},
      {"jpeg cut inside its header", "jpeg", [&] {
         auto b = JPEGImage("x", p)->Bytes;
         b.resize(40);
         return b;
       }()},
      {"jpeg cut inside its pixels", "jpeg", [&] {
         auto b = JPEGImage("x", p)->Bytes;
         b.resize(b.size() * 3 / 4);
         return b;
       }()},
      {"png cut after its pixels", "png", [&] {
         auto b = PNGImage("x", p)->Bytes;
         b.resize(b.size() - 12);  // no end chunk
         return b;
       }()},
  };
  for (const auto& c : cases) {
    DeltaEncoder enc;
    auto good = PNGImage("w", p);
    ASSERT_EQ(Of(enc.Decide(good)), Outcome::Keyframe);
    auto bad = std::make_shared<ImageData>(*good);
    bad->Format = c.format;
    bad->Bytes = c.bytes;
    EXPECT_EQ(Of(enc.Decide(bad)), Outcome::Keyframe) << c.name;
    EXPECT_EQ(Of(enc.Decide(good)), Outcome::Keyframe) << c.name << ": baselines must be gone";
  }
  DeltaEncoder enc;
  EXPECT_EQ(Of(enc.Decide(nullptr)), Outcome::Keyframe);
}

// The delta path decodes JPEG row by row so hashing can start early; it must see exactly the pixels
// the whole-image decoder sees, whatever the file's layout, and refuse what it refuses.
TEST(RasterDecode, JpegByRowsMatchesTheWholeImageDecoder) {
  Picture p = Busy(333, 290, 12);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < 150; ++x) std::memcpy(p.At(x, y), "\x30\x80\xd0\xff", 4);  // a flat area too
  struct Case {
    const char* name;
    int subsamp;
    int flags;
    double keep;  // share of the file kept: a cut file is refused, not padded with grey
  };
  const Case cases[] = {{"baseline 4:2:0", TJSAMP_420, 0, 1.0},
                        {"4:4:4", TJSAMP_444, 0, 1.0},
                        {"greyscale", TJSAMP_GRAY, 0, 1.0},
                        {"progressive", TJSAMP_420, TJFLAG_PROGRESSIVE, 1.0},
                        {"cut short", TJSAMP_420, 0, 0.6}};
  for (const auto& c : cases) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    ASSERT_EQ(0, tjCompress2(tj, p.px.data(), p.w, 0, p.h, TJPF_RGBA, &buf, &len, c.subsamp, 88, c.flags)) << c.name;
    std::vector<std::uint8_t> file(buf, buf + std::size_t(double(len) * c.keep));
    tjFree(buf);
    tjDestroy(tj);

    // Reference: TurboJPEG's whole-image decode, stopping at the first sign of damage.
    std::vector<std::uint8_t> whole(p.px.size());
    tjhandle dj = tjInitDecompress();
    const int rc =
        tjDecompress2(dj, file.data(), file.size(), whole.data(), p.w, 0, p.h, TJPF_RGBA, TJFLAG_STOPONWARNING);
    tjDestroy(dj);
    Raster r;
    std::vector<std::pair<int, int>> bands;
    auto err = DecodeRasterInto(r, "jpeg", file, kMaxDecodePixels,
                                [&](const Raster&, int y0, int y1) { bands.push_back({y0, y1}); });
    if (c.keep < 1) {
      EXPECT_NE(rc, 0) << c.name;
      EXPECT_TRUE(err) << c.name;
      EXPECT_FALSE(DecodeJPEG(file).Ok()) << c.name;
      // Bands decoded before the damage may have been reported; the last one never is.
      EXPECT_TRUE(bands.empty() || bands.back().second < p.h) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name;
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    ASSERT_EQ(r.Width, p.w);
    ASSERT_EQ(r.Height, p.h);
    EXPECT_TRUE(r.Opaque);
    EXPECT_EQ(0, std::memcmp(r.Pix.get(), whole.data(), r.ByteSize())) << c.name;
    EXPECT_EQ(bands, (std::vector<std::pair<int, int>>{{0, 128}, {128, 256}, {256, 290}})) << c.name;
  }
}

std::shared_ptr<const Predecoded> Decoded(const ImagePtr& img) {
  auto px = std::make_shared<Predecoded>();
  EXPECT_FALSE(DecodeAndHash(*px, img->Format, img->Bytes, kMaxDecodePixels, false));
  return px;
}

// A decoded form handed in with an image stands in for decoding its file. Forged ones prove it:
// b's file with a's pixels is "unchanged" where the file itself says "delta".
TEST(DeltaEncoder, UsesTheDecodedFormItIsHandedInsteadOfTheFile) {
  Picture p = Busy(300, 200, 21), q = p;
  q.At(10, 10)[0] ^= 0x40;
  auto a = PNGImage("k", p), b = PNGImage("k", q);
  const auto ofA = Decoded(a), ofB = Decoded(b);
  struct Case {
    const char* name;
    std::uint64_t maxPixels;
    std::shared_ptr<const Predecoded> withA, withB;
    Outcome want;
  };
  const Case cases[] = {
      {"none: the files are decoded", kMaxDecodePixels, nullptr, nullptr, Outcome::Delta},
      {"their own", kMaxDecodePixels, ofA, ofB, Outcome::Delta},
      {"forged: a's pixels with b", kMaxDecodePixels, nullptr, ofA, Outcome::Unchanged},
      {"forged: b's pixels with a", kMaxDecodePixels, ofB, nullptr, Outcome::Unchanged},
      {"another size: ignored", kMaxDecodePixels, nullptr, Decoded(PNGImage("k", Busy(256, 200, 21))), Outcome::Delta},
      {"beyond the encoder's limit: ignored", 300 * 200 - 1, ofA, ofA, Outcome::Keyframe},
  };
  std::vector<std::uint8_t> reference;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaEncoder enc(c.maxPixels);
    ASSERT_EQ(Of(enc.Decide(a, c.withA)), Outcome::Keyframe);
    auto d = enc.Decide(b, c.withB);
    EXPECT_EQ(Of(d), c.want);
    if (c.want != Outcome::Delta) continue;
    // The same frame, byte for byte, whether the pixels were decoded here or handed in.
    EXPECT_EQ(ReadDelta(d.Delta).tiles, (std::vector<std::pair<int, int>>{{0, 0}}));
    if (reference.empty()) reference = d.Delta;
    EXPECT_EQ(d.Delta, reference);
  }
}

// Sharing one image's work with a pool changes no hash and no byte of any frame, whether the
// caller is a pool thread or not.
TEST(DeltaEncoder, APoolChangesNothingButWhoWorks) {
  // Above the sizes below which hashing stays on the caller (a megapixel for HashTiles, a quarter
  // of one for the bands hashed while decoding).
  Picture p = Busy(1160, 1000, 31);
  asio::thread_pool pool(3);
  const RgbaView v = View(p);
  EXPECT_EQ(HashTiles(v, true, pool.get_executor()), HashTiles(v, true));

  DeltaEncoder alone, shared(kMaxDecodePixels, pool.get_executor());
  std::vector<Decision> onPool;
  auto decideOnPool = [&](const ImagePtr& img, std::shared_ptr<const Predecoded> px) {
    std::promise<Decision> got;
    asio::post(pool, [&] { got.set_value(shared.Decide(img, px)); });
    return got.get_future().get();
  };
  std::vector<ImagePtr> held;
  for (int step = 0; step < 4; ++step) {
    for (int k = 0; k <= step; ++k) p.At(40 + 150 * k, 30 + 140 * step)[1] ^= 0x21;
    auto img = PNGImage("pool", p);
    auto px = Decoded(img);
    const Decision want = alone.Decide(img);
    const Decision got = step % 2 ? decideOnPool(img, px) : shared.Decide(img, step % 3 ? std::shared_ptr<const Predecoded>() : px);
    EXPECT_EQ(Of(got), Of(want)) << step;
    EXPECT_EQ(got.Delta, want.Delta) << step;
    if (step > 0) {
      EXPECT_EQ(Of(want), Outcome::Delta) << step;
      const Decision since = shared.Since(held.front(), img), ref = alone.Since(held.front(), img);
      EXPECT_EQ(since.Delta, ref.Delta) << step;
    }
    held.push_back(img);
  }
}

TEST(DeltaEncoder, ResetIsPerArtboard) {
  DeltaEncoder enc;
  auto a = PNGImage("a", Busy(256, 256, 8)), b = PNGImage("b", Busy(256, 256, 9));
  enc.Decide(a);
  enc.Decide(b);
  enc.Reset("a");
  enc.Reset("never-seen");
  EXPECT_EQ(Of(enc.Decide(a)), Outcome::Keyframe);
  EXPECT_EQ(Of(enc.Decide(b)), Outcome::Unchanged);
}

TEST(DeltaEncoder, IdenticalFileShortcutNeverHidesAChange) {
  DeltaEncoder enc;
  Picture p1 = Busy(640, 384, 20), p2 = p1;
  p2.At(3, 3)[0] ^= 0xff;
  auto i1 = PNGImage("f", p1), i2 = PNGImage("f", p2);
  enc.Decide(i1);
  EXPECT_EQ(Of(enc.Decide(i2)), Outcome::Delta);
  // i1's bytes are no longer the baseline of this size: a full comparison must run.
  EXPECT_EQ(Of(enc.Decide(std::make_shared<ImageData>(*i1))), Outcome::Delta);
  // Same length, different bytes: a JPEG's pixels differ, the frame must say so.
  enc.Reset("f");
  auto j1 = JPEGImage("f", p1);
  enc.Decide(j1);
  auto j2 = std::make_shared<ImageData>(*j1);
  j2->Bytes[j2->Bytes.size() / 2] ^= 0x01;
  auto d = enc.Decide(j2);
  EXPECT_NE(Of(d), Outcome::Unchanged);
  // The same file of another artboard is not this artboard's baseline.
  auto other = std::make_shared<ImageData>(*i1);
  other->ArtboardID = "g";
  EXPECT_EQ(Of(enc.Decide(other)), Outcome::Keyframe);
}

TEST(DeltaEncoder, TransparentTilesStayPNGAndPhotoTilesMayBeJPEG) {
  // Photo noise: JPEG is far below half the PNG.
  Picture photo(128, 128);
  testimg::Photo(photo, 0, 0, 128, 128, 3);
  auto opaque = EncodeDeltaTile(View(photo));
  ASSERT_TRUE(opaque.Ok());
  EXPECT_EQ(opaque.value[0], 0xff) << "an opaque photo tile goes as JPEG";
  photo.At(64, 64)[3] = 254;
  auto alpha = EncodeDeltaTile(View(photo));
  ASSERT_TRUE(alpha.Ok());
  EXPECT_EQ(alpha.value[0], 0x89) << "any transparency keeps PNG";
  auto back = DecodeRasterSniff(alpha.value);
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(0, std::memcmp(back.value.Pix.get(), photo.px.data(), photo.px.size()));
}

TEST(DeltaEncoder, KeyframeLayout) {
  // {"artboardId":"","gridCols":3,"gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":300,"canvasHeight":200}
  // is 109 bytes without the id; an id of 247 characters makes 356 (0x0164), which shows both
  // bytes of the length field.
  ImageData img;
  img.ArtboardID = std::string(246, 'a') + "b";
  img.Width = 300;
  img.Height = 200;
  img.Format = "webp";
  img.Bytes = {9, 8, 7};
  auto f = EncodeKeyframe(&img);
  ASSERT_TRUE(f.Ok());
  const std::string json =
      R"({"artboardId":")" + img.ArtboardID +
      R"(","gridCols":3,"gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":300,"canvasHeight":200})";
  ASSERT_EQ(json.size(), 356u);
  std::vector<std::uint8_t> want = {0x04, 0x01, 0x01, 0x64};
  want.insert(want.end(), json.begin(), json.end());
  want.insert(want.end(), {9, 8, 7});
  EXPECT_EQ(f.value, want);

  EXPECT_EQ(EncodeKeyframe(static_cast<const ImageData*>(nullptr)).err.Text(), "encode keyframe: nil image");
  img.ArtboardID.assign(70000, 'x');
  EXPECT_EQ(EncodeKeyframe(&img).err.Text(), "metadata too large: 70109 bytes");
}

TEST(DeltaEncoder, DeltaLayout) {
  std::vector<EncodedTile> tiles(2);
  tiles[0] = {1, 0, std::vector<std::uint8_t>(500, 0xaa)};
  tiles[1] = {0, 2, std::vector<std::uint8_t>(700, 0xbb)};
  KeyframeMeta meta{"d", 2, 3, 128, 0, 256, 300};
  auto f = AssembleDelta(meta, tiles);
  ASSERT_TRUE(f.Ok());
  const std::string json = MarshalKeyframeMeta({"d", 2, 3, 128, 2, 256, 300});
  const std::size_t L = json.size();
  ASSERT_GE(f.value.size(), 4 + L + 16);
  EXPECT_EQ(f.value[0], 0x04);
  EXPECT_EQ(f.value[1], 0x02);
  EXPECT_EQ((f.value[2] << 8) | f.value[3], int(L));
  EXPECT_EQ(std::string(f.value.begin() + 4, f.value.begin() + 4 + long(L)), json);
  const std::vector<std::uint8_t> index(f.value.begin() + 4 + long(L), f.value.begin() + 4 + long(L) + 16);
  EXPECT_EQ(index, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 2, 0, 0, 0x01, 0xf4}));
  EXPECT_EQ(f.value.size(), 4 + L + 16 + 1200);
  EXPECT_EQ(f.value[4 + L + 16], 0xaa);
  EXPECT_EQ(f.value[4 + L + 16 + 500], 0xbb);

  meta.ArtboardID.assign(70000, 'y');
  EXPECT_EQ(AssembleDelta(meta, tiles).err.Text(), "delta metadata too large: 70109 bytes");
}

TEST(DeltaEncoder, OversizedMetadataMakesAKeyframe) {
  DeltaEncoder enc;
  const std::string id(70000, 'z');
  Picture p = Busy(256, 128, 30);
  enc.Decide(PNGImage(id, p));
  p.At(0, 0)[0] ^= 1;
  EXPECT_EQ(Of(enc.Decide(PNGImage(id, p))), Outcome::Keyframe);
}

TEST(DeltaEncoder, ConcurrentDecidesStayConsistent) {
  DeltaEncoder enc;
  constexpr int kThreads = 4, kSteps = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      const std::string id = "c" + std::to_string(t);
      Picture p = Busy(384, 256, std::uint32_t(100 + t));
      if (Of(enc.Decide(PNGImage(id, p))) != Outcome::Keyframe) ++wrong;
      for (int s = 0; s < kSteps; ++s) {
        p.At(5 + s, 5)[0] ^= 0x80;
        auto d = enc.Decide(PNGImage(id, p));
        if (Of(d) != Outcome::Delta || ReadDelta(d.Delta).tiles.size() != 1) ++wrong;
        if (Of(enc.Decide(PNGImage(id, p))) != Outcome::Unchanged) ++wrong;
      }
      // One shared artboard, decided by everybody: any answer is fine, none may crash.
      enc.Decide(PNGImage("shared", Busy(256, 256, std::uint32_t(t))));
      enc.Reset("shared");
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RasterPNG, CompactEncodingIsLossless) {
  struct Case {
    const char* name;
    int colours;  // distinct colours, 0 = every pixel random
    bool grey;
    bool alpha;
    int run = 1;  // pixels in a row of one colour; above 1 every third colour is opaque
    int background = 0;  // above 0: all but every background-th pixel take one more colour,
    bool bgOpaque = true;  // opaque or not, so that the first pixel is not the common one
  };
  const Case cases[] = {{"one colour", 1, false, false},   {"two", 2, false, true},
                        {"four", 4, false, false},         {"five", 5, true, false},
                        {"sixteen", 16, false, true},      {"seventeen", 17, false, false},
                        {"256", 256, false, true},         {"257", 257, false, false},
                        {"grey noise", 0, true, false},    {"grey alpha noise", 0, true, true},
                        {"rgb noise", 0, false, false},    {"rgba noise", 0, false, true},
                        {"runs of two", 2, false, true, 6}, {"runs of five", 5, false, true, 9},
                        {"runs of 200", 200, false, true, 5}, {"runs of 257", 257, false, false, 3},
                        {"translucent spots on an opaque background", 6, false, true, 1, 5, true},
                        {"opaque spots on a translucent background", 6, false, false, 1, 5, false},
                        {"one opaque spot colour on an opaque background", 1, false, false, 1, 3, true}};
  for (const auto& c : cases) {
    for (auto [w, h] : {std::pair{128, 128}, std::pair{37, 5}, std::pair{1, 1}}) {
      Picture p(w, h);
      std::mt19937 rng(std::uint32_t(c.colours + w));
      std::vector<Rgba> pal;
      for (int i = 0; i < std::max(1, c.colours); ++i) {
        std::uint8_t g = std::uint8_t(rng());
        const bool opaque = !c.alpha || (c.run > 1 && i % 3 == 0);
        pal.push_back({c.grey ? g : std::uint8_t(rng()), c.grey ? g : std::uint8_t(rng()), g,
                       opaque ? std::uint8_t(255) : std::uint8_t(rng())});
      }
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          Rgba v = pal[std::size_t((x + y * w) / c.run) % pal.size()];
          if (c.background > 0 && (x + y * w) % c.background != 0) v = {9, 200, 77, std::uint8_t(c.bgOpaque ? 255 : 90)};
          if (c.colours == 0) {
            std::uint8_t g = std::uint8_t(rng());
            v = {g, c.grey ? g : std::uint8_t(rng()), c.grey ? g : std::uint8_t(rng()),
                 c.alpha ? std::uint8_t(rng()) : std::uint8_t(255)};
          }
          p.Set(x, y, v);
        }
      // Both writers (libdeflate, and zlib as before), each file read back by libspng itself and by
      // the fast decoder.
      for (bool zlib : {false, true}) {
        auto png = zlib ? EncodeRasterPNGZlib(View(p)) : EncodeRasterPNG(View(p));
        ASSERT_TRUE(png.Ok()) << c.name;
        for (bool reference : {true, false}) {
          detail::ForceReferencePNG(reference);
          auto back = DecodeRasterSniff(png.value);
          detail::ForceReferencePNG(false);
          ASSERT_TRUE(back.Ok()) << c.name << ": " << back.err.Text();
          ASSERT_EQ(back.value.Width, w);
          ASSERT_EQ(back.value.Height, h);
          EXPECT_EQ(0, std::memcmp(back.value.Pix.get(), p.px.data(), p.px.size()))
              << c.name << " " << w << "x" << h << (zlib ? " zlib" : " libdeflate") << (reference ? " libspng" : "");
        }
      }
      auto jpg = EncodeJPEG(View(p), kTileJPEGQuality);
      ASSERT_TRUE(jpg.Ok());
      EXPECT_GE(jpg.value.size(), MinJPEGLength(kTileJPEGQuality));
    }
  }
}

}  // namespace
}  // namespace ovelis::sync
