/*
 * Tests the frame decoder against frames built by the encoder side. A frame is a 4-byte prefix
 * (marker 0x04, kind, 16-bit JSON length), JSON metadata, and then for kind 1 a whole image, or
 * for kind 2 a tile index followed by tile files. FrameDecoder::Apply returns a value that is
 * false on success and true on error. Canvases are held per artboard and size, and a rejected
 * frame must change none of them. The fixture sends a 300 × 200 keyframe and builds a two-tile
 * delta for byte-level mutations. The round-trip tests run random page edits through
 * DeltaEncoder::Decide, then compare every 128-pixel tile of the viewer's canvas exactly, or with
 * the JPEG rendering for tiles last sent lossy.
 */
#include "sync/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "sync/delta.h"
#include "sync/design_images.h"
#include "sync/tile_hash.h"
#include "sync/tile_png.h"

namespace ovelis::sync {
namespace {

using testimg::Page;
using testimg::Picture;
using testimg::Rgba;

// Builds the record directly, bypassing EncodePixmap, so the caller picks the format: JPEG at
// quality 90, or a plain raster PNG. HasAlpha and the capture time stay at their defaults.
ImagePtr Encode(const std::string& id, const Picture& p, const std::string& format) {
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = id;
  img->Width = p.w;
  img->Height = p.h;
  img->Format = format;
  auto enc = format == "jpeg" ? EncodeJPEG(View(p), 90) : EncodePlainRasterPNG(View(p));
  EXPECT_TRUE(enc.Ok());
  img->Bytes = std::move(enc.value);
  return img;
}

std::vector<std::uint8_t> Keyframe(const ImagePtr& img) {
  auto f = EncodeKeyframe(img);
  EXPECT_TRUE(f.Ok());
  return f.value;
}

// Big-endian 16-bit write at a byte offset, keeping x's low 16 bits. Used to patch the JSON length
// and tile-index fields in place.
void PutU16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = std::uint8_t(x >> 8);
  v[at + 1] = std::uint8_t(x);
}
void PutU32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + std::size_t(i)] = std::uint8_t(x >> (24 - 8 * i));
}

// Hand-built frame around arbitrary JSON, so metadata the real marshaller would never emit can be
// tried. Kind 1 is used for keyframes and kind 2 for deltas.
std::vector<std::uint8_t> Frame(std::uint8_t kind, const std::string& json, const std::vector<std::uint8_t>& rest) {
  std::vector<std::uint8_t> f = {0x04, kind, 0, 0};
  PutU16(f, 2, std::uint32_t(json.size()));
  f.insert(f.end(), json.begin(), json.end());
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

std::vector<std::uint8_t> TilePNG(int w, int h, Rgba c) {
  Picture p(w, h, c);
  return EncodeRasterPNG(View(p)).value;
}

// A 300 x 200 canvas ("v") received as a keyframe, and a well-formed delta of two tiles for it.
struct FrameFixture : ::testing::Test {
  FrameDecoder dec;
  Picture base = Picture(300, 200, {10, 20, 30, 255});
  void SetUp() override {
    // The red corner lies in tile 0,0, which the delta does not send, so it must survive the
    // delta.
    base.Rect(0, 0, 10, 10, {200, 0, 0, 255});
    ASSERT_FALSE(dec.Apply(Keyframe(Encode("v", base, "png"))));
  }
  std::vector<EncodedTile> GoodTiles() {
    // Tile 1,0 is full size. Tile 2,1 is the edge tile, 300 − 256 = 44 wide and 200 − 128 = 72
    // high, and half transparent to show that alpha lands unchanged.
    return {{1, 0, TilePNG(128, 128, {1, 2, 3, 255})}, {2, 1, TilePNG(44, 72, {4, 5, 6, 128})}};
  }
  std::vector<std::uint8_t> GoodDelta() {
    auto t = GoodTiles();
    // A 300 × 200 canvas in 128-pixel tiles needs ceil(300/128) = 3 columns and ceil(200/128) = 2
    // rows, which the decoder checks.
    return AssembleDelta({"v", 3, 2, 128, 0, 300, 200}, t).value;
  }
  // The tile index starts after the 4-byte prefix plus the big-endian JSON length held in bytes 2
  // and 3.
  std::size_t IndexAt(const std::vector<std::uint8_t>& f) { return 4 + ((std::size_t(f[2]) << 8) | f[3]); }
};

TEST_F(FrameFixture, KeyframeAndDeltaApply) {
  const auto* c = dec.Current("v");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Pix, base.px);
  std::string id;
  // The second argument receives the artboard id named by the frame's metadata.
  ASSERT_FALSE(dec.Apply(GoodDelta(), &id));
  EXPECT_EQ(id, "v");
  c = dec.Current("v");
  EXPECT_EQ(std::vector<std::uint8_t>(c->Pix.begin(), c->Pix.begin() + 4), (std::vector<std::uint8_t>{200, 0, 0, 255}));
  // Pixel x 130, y 5 falls in tile column 1, row 0; the corner 299, 199 falls in the edge tile;
  // and x 20, y 150 falls in tile 0,1, which was not sent.
  const std::uint8_t* inTile1 = c->Pix.data() + (5 * 300 + 130) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(inTile1, inTile1 + 4), (std::vector<std::uint8_t>{1, 2, 3, 255}));
  const std::uint8_t* corner = c->Pix.data() + (199 * 300 + 299) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(corner, corner + 4), (std::vector<std::uint8_t>{4, 5, 6, 128}));
  const std::uint8_t* untouched = c->Pix.data() + (150 * 300 + 20) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(untouched, untouched + 4), (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST_F(FrameFixture, MalformedFramesAreRejectedAndChangeNothing) {
  const auto good = GoodDelta();
  const std::size_t ix = IndexAt(good);
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
  };
  // The patches treat the index as 8-byte entries: 16-bit column at +0, 16-bit row at +2, and
  // 32-bit offset into the tile data at +4. So ix + 8 and ix + 10 address the second tile's column
  // and row, and ix + 12 its offset.
  const Case cases[] = {
      {"empty", [] { return std::vector<std::uint8_t>{}; }},
      {"three bytes", [] { return std::vector<std::uint8_t>{4, 2, 0}; }},
      {"wrong marker", [&] { auto f = good; f[0] = 0x03; return f; }},
      {"unknown kind", [&] { auto f = good; f[1] = 0x03; return f; }},
      {"metadata past the end", [&] { auto f = good; PutU16(f, 2, 0xffff); return f; }},
      {"metadata not json", [] { return Frame(2, "{nope", {0, 0, 0, 0, 0, 0, 0, 0, 1}); }},
      {"metadata an array", [] { return Frame(2, "[1,2]", {0, 0, 0, 0, 0, 0, 0, 0, 1}); }},
      {"missing key", [] { return Frame(1, R"({"artboardId":"v","gridCols":3,"gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":300})", {1}); }},
      {"string number", [] { return Frame(1, R"({"artboardId":"v","gridCols":"3","gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":300,"canvasHeight":200})", {1}); }},
      {"fractional number", [] { return Frame(1, R"({"artboardId":"v","gridCols":3.5,"gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":300,"canvasHeight":200})", {1}); }},
      {"negative size", [] { return Frame(1, R"({"artboardId":"v","gridCols":0,"gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":-300,"canvasHeight":200})", {1}); }},
      {"huge number", [] { return Frame(1, R"({"artboardId":"v","gridCols":3,"gridRows":2,"tileSize":128,"tileCount":18446744073709551615,"canvasWidth":300,"canvasHeight":200})", {1}); }},
      {"grid mismatch", [] { return Frame(1, MarshalKeyframeMeta({"v", 4, 2, 128, 0, 300, 200}), {1}); }},
      {"tile size 64", [] { return Frame(1, MarshalKeyframeMeta({"v", 3, 2, 64, 0, 300, 200}), {1}); }},
      {"keyframe with tiles", [] { return Frame(1, MarshalKeyframeMeta({"v", 3, 2, 128, 1, 300, 200}), {1}); }},
      {"keyframe without image", [] { return Frame(1, MarshalKeyframeMeta({"v", 3, 2, 128, 0, 300, 200}), {}); }},
      {"keyframe of webp", [] { return Frame(1, MarshalKeyframeMeta({"v", 3, 2, 128, 0, 300, 200}), {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}); }},
      {"keyframe image of another size", [&] { Picture p(301, 200); auto img = Encode("v", p, "png"); return Frame(1, MarshalKeyframeMeta({"v", 3, 2, 128, 0, 300, 200}), img->Bytes); }},
      {"delta without tiles", [] { return Frame(2, MarshalKeyframeMeta({"v", 3, 2, 128, 0, 300, 200}), {1, 2, 3}); }},
      {"index past the end", [&] { return Frame(2, MarshalKeyframeMeta({"v", 3, 2, 128, 1000, 300, 200}), std::vector<std::uint8_t>(good.begin() + long(ix), good.end())); }},
      {"index eats the data", [&] { return Frame(2, MarshalKeyframeMeta({"v", 3, 2, 128, 2, 300, 200}), std::vector<std::uint8_t>(good.begin() + long(ix), good.begin() + long(ix) + 16)); }},
      {"first offset not 0", [&] { auto f = good; PutU32(f, ix + 4, 1); return f; }},
      {"offsets descending", [&] { auto f = good; PutU32(f, ix + 12, 0); return f; }},
      {"offset past the end", [&] { auto f = good; PutU32(f, ix + 12, 0xfffffff0); return f; }},
      {"column outside the grid", [&] { auto f = good; PutU16(f, ix + 8, 3); return f; }},
      {"row outside the grid", [&] { auto f = good; PutU16(f, ix + 10, 2); return f; }},
      {"tiles out of order", [&] { auto f = good; PutU16(f, ix, 2); PutU16(f, ix + 2, 1); PutU16(f, ix + 8, 1); PutU16(f, ix + 10, 0); return f; }},
      {"same tile twice", [&] { auto f = good; PutU16(f, ix + 8, 1); PutU16(f, ix + 10, 0); return f; }},
      {"tile of the wrong size", [&] { std::vector<EncodedTile> t = {{1, 0, TilePNG(128, 127, {0, 0, 0, 255})}}; return AssembleDelta({"v", 3, 2, 128, 0, 300, 200}, t).value; }},
      {"edge tile too wide", [&] { std::vector<EncodedTile> t = {{2, 0, TilePNG(128, 128, {0, 0, 0, 255})}}; return AssembleDelta({"v", 3, 2, 128, 0, 300, 200}, t).value; }},
      {"tile not an image", [&] { std::vector<EncodedTile> t = {{0, 0, {1, 2, 3}}}; return AssembleDelta({"v", 3, 2, 128, 0, 300, 200}, t).value; }},
      {"truncated tile", [&] { auto f = good; f.erase(f.end() - 30, f.end()); return f; }},
      {"unknown canvas size", [&] { auto t = GoodTiles(); return AssembleDelta({"v", 3, 2, 128, 0, 301, 200}, t).value; }},
      {"unknown artboard", [&] { auto t = GoodTiles(); return AssembleDelta({"w", 3, 2, 128, 0, 300, 200}, t).value; }},
  };
  // Every mutation starts from a frame that applies cleanly on a copy of the decoder.
  {
    // Applying the unmutated frame to a copy proves it is valid while leaving dec's canvas as the
    // SetUp keyframe left it.
    FrameDecoder copy = dec;
    ASSERT_FALSE(copy.Apply(good));
  }
  for (const auto& c : cases) {
    // Captured afresh before each case, so a case that wrongly changed pixels fails on its own
    // name.
    const auto before = dec.Current("v")->Pix;
    auto err = dec.Apply(c.make());
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(dec.Current("v")->Pix, before) << c.name;
  }
}

TEST_F(FrameFixture, CanvasesAreKeptPerSize) {
  Picture big(400, 200, {9, 9, 9, 255});
  // A keyframe at a new size becomes current. A delta for 300 × 200 must then land on the stored
  // 300 × 200 canvas and make it current again, while Find still returns the 400-wide one.
  ASSERT_FALSE(dec.Apply(Keyframe(Encode("v", big, "png"))));
  EXPECT_EQ(dec.Current("v")->Width, 400);
  ASSERT_FALSE(dec.Apply(GoodDelta()));
  EXPECT_EQ(dec.Current("v")->Width, 300) << "the delta lands on the 300 x 200 canvas";
  EXPECT_EQ(dec.Find("v", 400, 200)->Pix, big.px);
}

// --- the round trip under random edits ---------------------------------------------------------

// Pixels as they look: the premultiplied 8-bit value of every channel, which is what the tile
// hash sees and what a viewer draws.
std::vector<std::uint8_t> Visible(const std::uint8_t* px, std::size_t n) {
  // Alpha is copied as is. Two pixels that differ only in colour hidden under alpha 0 may compare
  // equal, as the tile hash is said to see them.
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; i += 4) {
    for (int c = 0; c < 3; ++c) out[i + std::size_t(c)] = PremultipliedHigh(px[i + std::size_t(c)], px[i + 3]);
    out[i + 3] = px[i + 3];
  }
  return out;
}

// Stands for one receiving client, keeping the decoder and the lossy flags in step.
struct Viewer {
  FrameDecoder dec;
  // Per canvas size: which tiles hold a lossy (JPEG) copy since their last exact update.
  std::map<std::string, std::vector<bool>> lossy;
};

// What a JPEG tile of these pixels shows once decoded.
std::vector<std::uint8_t> JPEGTileLooks(const Picture& want, int col, int row) {
  // Edge tiles are clipped with min, and the view's stride is the whole picture row, so only the
  // tile's pixels are encoded. Decoding the result gives the exact pixels the viewer shows for
  // that tile.
  const int x0 = col * 128, y0 = row * 128;
  const int w = std::min(128, want.w - x0), h = std::min(128, want.h - y0);
  auto jpg = EncodeJPEG(RgbaView{want.At(x0, y0), w, h, std::size_t(want.w) * 4}, kTileJPEGQuality);
  EXPECT_TRUE(jpg.Ok());
  auto back = DecodeRasterSniff(jpg.value);
  EXPECT_TRUE(back.Ok());
  return std::vector<std::uint8_t>(back.value.Pix.get(), back.value.Pix.get() + back.value.ByteSize());
}

void Deliver(DeltaEncoder& enc, Viewer& v, const ImagePtr& img, const Picture& want, int step) {
  SCOPED_TRACE("step " + std::to_string(step) + " " + img->Format + " " + std::to_string(img->Width) + "x" +
               std::to_string(img->Height));
  auto d = enc.Decide(img);
  // Each decision is exactly one of keyframe, non-empty delta, or unchanged.
  ASSERT_EQ(int(d.Keyframe) + int(!d.Delta.empty()) + int(d.Unchanged), 1);
  const int cols = CeilDiv(want.w, 128), rows = CeilDiv(want.h, 128);
  // The flags are keyed by BaselineKey of id and size, like the decoder's canvases. resize keeps
  // the flags of a size seen before and adds false for new tiles.
  auto& lossy = v.lossy[BaselineKey(img->ArtboardID, want.w, want.h)];
  lossy.resize(std::size_t(cols) * std::size_t(rows));
  if (d.Keyframe) {
    ASSERT_FALSE(v.dec.Apply(Keyframe(img)));
    std::fill(lossy.begin(), lossy.end(), false);
  } else if (!d.Delta.empty()) {
    auto parsed = ParseFrame(d.Delta);
    ASSERT_TRUE(parsed.Ok());
    // JPEG files begin with byte 0xFF and PNG files with 0x89, so the first byte tells whether a
    // sent tile is lossy. Tiles not sent keep their flag.
    for (const auto& t : parsed.value.Tiles) lossy[std::size_t(t.Row * cols + t.Col)] = t.Data[0] == 0xff;
    ASSERT_FALSE(v.dec.Apply(d.Delta));
  }
  const auto* canvas = v.dec.Current(img->ArtboardID);
  ASSERT_NE(canvas, nullptr);
  ASSERT_EQ(canvas->Width, want.w);
  ASSERT_EQ(canvas->Height, want.h);
  auto got = Visible(canvas->Pix.data(), canvas->Pix.size());
  auto exp = Visible(want.px.data(), want.px.size());
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int x0 = c * 128, y0 = r * 128;
      const int tw = std::min(128, want.w - x0), th = std::min(128, want.h - y0);
      std::vector<std::uint8_t> jpegLooks;
      // A lossy tile must match the decode of a fresh JPEG of the wanted pixels byte for byte, and
      // an exact tile must match the visible wanted pixels.
      if (lossy[std::size_t(r * cols + c)]) jpegLooks = JPEGTileLooks(want, c, r);
      long error = 0;
      for (int y = 0; y < th; ++y) {
        const std::size_t at = (std::size_t(y0 + y) * std::size_t(want.w) + std::size_t(x0)) * 4;
        const std::uint8_t* wantRow = jpegLooks.empty() ? &exp[at] : &jpegLooks[std::size_t(y) * std::size_t(tw) * 4];
        ASSERT_EQ(std::memcmp(&got[at], wantRow, std::size_t(tw) * 4), 0)
            << "tile " << c << "," << r << (jpegLooks.empty() ? " (exact)" : " (jpeg)") << " row " << y;
        // The error is summed against the exact picture for every tile; it is zero for exact
        // tiles.
        for (int i = 0; i < tw * 4; ++i) error += std::abs(int(got[at + std::size_t(i)]) - int(exp[at + std::size_t(i)]));
      }
      // A JPEG tile stays close to the picture on average.
      EXPECT_LE(double(error) / (tw * th * 4), 6.0) << "tile " << c << "," << r;
    }
  }
}

TEST(FrameRoundTrip, RandomEditSequencesReproduceTheImage) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    DeltaEncoder enc;
    Viewer viewer;
    // The width ranges over 200–699 and the height over 150–499, so edge tiles of many widths come
    // up.
    int w = 200 + int(rng() % 500), h = 150 + int(rng() % 350);
    Page page = Page::Make(w, h, seed);
    page.transparentCorner = seed % 2 == 0;
    // Case 5 resizes the artboard and so starts a new canvas size, and the default case resends
    // the same picture to reach the unchanged outcome.
    for (int step = 0; step < 14; ++step) {
      switch (rng() % 9) {
        case 0: page.lines[rng() % page.lines.size()] = testimg::Words(rng, 3); break;  // text edit
        case 1: page.button = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), 255}; break;
        case 2: page.card2X += int(rng() % 7) - 3; page.card2Y += int(rng() % 5) - 2; break;
        case 3: page.photoSeed = rng(); break;
        case 4: page.scroll += int(rng() % 40); break;
        case 5: page.w = 200 + int(rng() % 500); break;  // resized artboard
        case 6: page.transparentCorner = !page.transparentCorner; break;
        case 7: page.header.a = std::uint8_t(rng() % 2 ? 255 : rng()); break;
        default: break;  // the same picture again
      }
      Picture pic = page.Draw();
      // One step in five also flips the low green bit of three random pixels.
      if (rng() % 5 == 0) {
        // Single-pixel edits that only a per-pixel comparison can see.
        for (int k = 0; k < 3; ++k) pic.At(int(rng() % std::uint32_t(pic.w)), int(rng() % std::uint32_t(pic.h)))[1] ^= 1;
      }
      // JPEG is used only for a fully opaque page (no transparent corner, header alpha 255), in
      // one of four such steps.
      const bool asJpeg = !page.transparentCorner && page.header.a == 255 && rng() % 4 == 0;
      ImagePtr img = Encode("art", pic, asJpeg ? "jpeg" : "png");
      Picture want = pic;
      // The source is itself lossy here, so the viewer must reproduce the decoded JPEG, not the
      // drawn picture.
      if (asJpeg) {
        auto dec = DecodeRaster("jpeg", img->Bytes);
        ASSERT_TRUE(dec.Ok());
        std::memcpy(want.px.data(), dec.value.Pix.get(), want.px.size());
      }
      Deliver(enc, viewer, img, want, step);
      // An ASSERT inside Deliver only returns from Deliver, so the fatal failure is checked here
      // to stop the sequence.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(FrameRoundTrip, TwoArtboardsInterleaved) {
  DeltaEncoder enc;
  Viewer viewer;
  // Two artboards of different sizes alternate step by step, so each one's baseline and canvas
  // must survive the other's frames.
  Page a = Page::Make(400, 300, 11), b = Page::Make(260, 520, 12);
  for (int step = 0; step < 8; ++step) {
    Page& pg = step % 2 ? b : a;
    // Adding 40 wraps in 8 bits and changes the button on every visit, so each delivery after the
    // first carries a change.
    pg.button.r = std::uint8_t(pg.button.r + 40);
    Picture pic = pg.Draw();
    Deliver(enc, viewer, Encode(step % 2 ? "b" : "a", pic, "png"), pic, step);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ovelis::sync
