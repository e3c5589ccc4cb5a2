/*
 * Tests the encoder entry points that turn a received artboard capture into an ImageData record
 * and rewrite such records. EncodePixmap has two paths for its input. Files already encoded (png,
 * jpeg, webp) pass through byte for byte, taking their size from the header when it can be read.
 * Raw rgba8/bgra8 pixmaps are re-encoded as JPEG when every alpha is 255, and as lossless PNG
 * otherwise. normalizePNG reports a received PNG's real size and alpha, and can hand out decoded
 * pixels with tile hashes. FlattenOntoWhite and CompactOpaquePNG either return a new JPEG record
 * or the same pointer they were given. Expected bytes come from the same codec through PNGOf and
 * JPEGOf.
 */
#include "sync/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image_fixtures.h"
#include "sync/codec.h"
#include "sync/tile_hash.h"

namespace ovelis::sync {
namespace {

using testing::LieAboutPNGSize;
using testing::MakePNG;
using testing::NoiseRGBA;
using testing::PadPNG;
using testing::PNGShape;
using testing::Record;
using testing::SolidRGBA;

using Bytes = std::vector<std::uint8_t>;

// Encodes through the codec under test, so expected files match byte for byte. EXPECT rather than
// ASSERT is used because a helper that returns a value cannot ASSERT; on failure the test goes on
// with whatever value the result carries.
Bytes PNGOf(int w, int h, const Bytes& rgba) {
  auto png = EncodePNG(DecodedImage{w, h, rgba});
  EXPECT_TRUE(png.Ok()) << png.err.Text();
  return png.value;
}

// Quality defaults to 85, the quality encodeRawRGBA is expected to use for opaque pixmaps, so the
// JPEG test further down can compare whole files.
Bytes JPEGOf(int w, int h, const Bytes& rgba, int q = 85) {
  auto jpg = EncodeJPEG(DecodedImage{w, h, rgba}, q);
  EXPECT_TRUE(jpg.Ok()) << jpg.err.Text();
  return jpg.value;
}

TEST(EncodePixmap, EveryFormat) {
  auto opaque = SolidRGBA(3, 2, 10, 20, 30, 255);
  auto translucent = opaque;
  // Byte 4 * 4 + 3 is the alpha of the fifth of the six pixels. Only that one alpha drops, and by
  // the smallest possible step, to show that a single 254 is enough to leave the JPEG path.
  translucent[4 * 4 + 3] = 254;
  // The file is 200 × 150 while its case claims 100 × 100, so a readable header must override the
  // caller's size.
  const Bytes jpeg = JPEGOf(200, 150, SolidRGBA(200, 150, 1, 2, 3, 255));
  const Bytes png = PNGOf(3, 2, translucent);
  // Only a RIFF/WEBP signature with a zero length field. It must pass through with the caller's
  // 640 × 480, so no WebP size is read.
  const Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  const Bytes garbage = {1, 2, 3};

  struct Case {
    const char* name;
    std::string format;
    int w, h;
    Bytes bytes;
    std::string wantFormat;
    int wantW, wantH;
    bool wantAlpha;
    bool passThrough;  // bytes must come back unchanged
  };
  // An unreadable header keeps the caller's size, e.g. 9 × 8 and 100 × 90. Every raw case gives
  // the true size, because re-encoding checks it against the byte count.
  const Case cases[] = {
      {"png", "png", 9, 9, png, "png", 3, 2, true, true},
      {"png with unreadable header", "png", 9, 8, garbage, "png", 9, 8, false, true},
      {"jpeg header wins", "jpeg", 100, 100, jpeg, "jpeg", 200, 150, false, true},
      {"jpeg with unreadable header", "jpeg", 100, 90, garbage, "jpeg", 100, 90, false, true},
      {"webp", "webp", 640, 480, webp, "webp", 640, 480, false, true},
      {"rgba8 opaque", "rgba8", 3, 2, opaque, "jpeg", 3, 2, false, false},
      {"rgba8 alpha 254", "rgba8", 3, 2, translucent, "png", 3, 2, true, false},
      {"bgra8 opaque", "bgra8", 3, 2, opaque, "jpeg", 3, 2, false, false},
      {"bgra8 alpha 254", "bgra8", 3, 2, translucent, "png", 3, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodePixmap("art-1", c.format, c.w, c.h, c.bytes);
    ASSERT_TRUE(got.Ok()) << got.err.Text();
    const ImageData& img = got.value;
    EXPECT_EQ(img.ArtboardID, "art-1");
    EXPECT_EQ(img.Format, c.wantFormat);
    EXPECT_EQ(img.Width, c.wantW);
    EXPECT_EQ(img.Height, c.wantH);
    EXPECT_EQ(img.HasAlpha, c.wantAlpha);
    // The default time point shows that EncodePixmap leaves the capture time unset.
    EXPECT_EQ(img.CapturedAt, std::chrono::system_clock::time_point{});
    // Re-encoded output can be lossy JPEG, so only its decoded size is compared here; exact pixels
    // are checked in the next test.
    if (c.passThrough) {
      EXPECT_EQ(img.Bytes, c.bytes);
    } else {
      auto dec = DecodeBytes(img.Bytes, img.Format);
      ASSERT_TRUE(dec.Ok()) << dec.err.Text();
      EXPECT_EQ(dec.value.Width, c.w);
      EXPECT_EQ(dec.value.Height, c.h);
    }
  }
}

TEST(EncodePixmap, BGRAIsReorderedToRGBA) {
  // Alpha 40 forces the lossless PNG path, so the decode is exact: BGRA 10, 20, 30 must come back
  // as RGBA 30, 20, 10, with alpha 40 left in place.
  auto got = EncodePixmap("a", "bgra8", 1, 1, {10, 20, 30, 40});
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  ASSERT_EQ(got.value.Format, "png");
  auto dec = DecodePNG(got.value.Bytes);
  ASSERT_TRUE(dec.Ok());
  EXPECT_EQ(dec.value.Pix, (Bytes{30, 20, 10, 40}));

  // Transparent pixels come back exactly from the lossless path, every channel in place.
  auto bgra = NoiseRGBA(7, 5, 3);
  // Stepping by 8 lowers the alpha of every other pixel to the index's low byte: 3, 11, ... up to
  // 139 for 7 × 5 × 4 = 140 bytes. Each of these is below 255, so the PNG path is taken.
  for (std::size_t i = 3; i < bgra.size(); i += 8) bgra[i] = std::uint8_t(i);
  got = EncodePixmap("a", "bgra8", 7, 5, bgra);
  ASSERT_TRUE(got.Ok());
  dec = DecodePNG(got.value.Bytes);
  ASSERT_TRUE(dec.Ok());
  // Channels 0 and 2 swap per pixel, while green and alpha keep their place.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    ASSERT_EQ(dec.value.Pix[i], bgra[i + 2]);
    ASSERT_EQ(dec.value.Pix[i + 1], bgra[i + 1]);
    ASSERT_EQ(dec.value.Pix[i + 2], bgra[i]);
    ASSERT_EQ(dec.value.Pix[i + 3], bgra[i + 3]);
  }
}

TEST(EncodePixmap, Errors) {
  struct Case {
    std::string format;
    int w, h;
    std::size_t len;
    std::string want;
  };
  // The wanted length w × h × 4 is printed as a whole number without wrapping. For example, 65536²
  // × 4 = 17179869184, -1 × 1 × 4 = -4, and (-2147483648)² × 4 = 2^64.
  const Case cases[] = {
      {"rgba8", 2, 2, 15, "rgba size mismatch: have 15, want 16 (w=2 h=2)"},
      {"bgra8", 2, 2, 15, "rgba size mismatch: have 15, want 16 (w=2 h=2)"},
      {"rgba8", 2, 2, 17, "rgba size mismatch: have 17, want 16 (w=2 h=2)"},
      {"rgba8", 0, 5, 4, "rgba size mismatch: have 4, want 0 (w=0 h=5)"},
      {"rgba8", -1, 1, 0, "rgba size mismatch: have 0, want -4 (w=-1 h=1)"},
      {"rgba8", 65536, 65536, 16, "rgba size mismatch: have 16, want 17179869184 (w=65536 h=65536)"},
      {"rgba8", -2147483648, -2147483648, 16,
       "rgba size mismatch: have 16, want 18446744073709551616 (w=-2147483648 h=-2147483648)"},
      // Sizes that match the byte count but describe no image are refused by the encoder.
      {"rgba8", -1, -1, 4, "jpeg encode: invalid image size"},
      {"rgba8", 0, 0, 0, "jpeg encode: invalid image size"},
      {"rgba8", 70000, 1, 280000, "jpeg encode: image too large to encode"},
      {"gif", 1, 1, 4, "unsupported pixmap format: gif"},
      {"PNG", 1, 1, 4, "unsupported pixmap format: PNG"},
      {"", 1, 1, 4, "unsupported pixmap format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    // Filling with 255 makes every alpha opaque, so the cases whose byte count matches reach the
    // JPEG encoder and report its error with a "jpeg encode:" prefix.
    Bytes bytes(c.len, 255);
    auto got = EncodePixmap("a", c.format, c.w, c.h, bytes);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.err.Text(), c.want);
  }
  // Transparent pixels take the PNG path, whose encoder failure is wrapped the same way.
  auto got = encodeRawRGBA("a", Bytes(4, 0), -1, -1);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.err.Text(), "png encode: invalid image size");
}

TEST(EncodeRawRGBA, OpaqueIsJPEG85AndTransparentIsLossless) {
  auto opaque = NoiseRGBA(16, 8);
  // Opaque noise must give exactly the bytes of a separate quality-85 JPEG encode of the same
  // pixels.
  auto got = encodeRawRGBA("a", opaque, 16, 8);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.value.Format, "jpeg");
  EXPECT_EQ(got.value.Bytes, JPEGOf(16, 8, opaque, 85));

  auto translucent = opaque;
  // The last byte is the last pixel's alpha. Setting it to 0 forces PNG, and the decoded buffer
  // must equal the input, including the colour stored under alpha 0.
  translucent.back() = 0;
  got = encodeRawRGBA("a", translucent, 16, 8);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.value.Format, "png");
  EXPECT_TRUE(got.value.HasAlpha);
  auto dec = DecodePNG(got.value.Bytes);
  ASSERT_TRUE(dec.Ok());
  EXPECT_EQ(dec.value.Pix, translucent);
}

// The alpha flag of a received PNG follows its colour model: grey is opaque without looking,
// every other model is decoded with its transparency chunk applied.
TEST(NormalizePNG, ColourModels) {
  // A two-entry palette, both entries opaque; palUsed below makes only entry 0 translucent, with
  // alpha 100.
  spng_plte plte{};
  plte.n_entries = 2;
  plte.entries[0] = {10, 20, 30, 255};
  plte.entries[1] = {40, 50, 60, 255};
  spng_trns palUsed{};
  palUsed.n_type3_entries = 1;
  palUsed.type3_alpha[0] = 100;
  spng_trns rgbTrns{};
  // The colour 1, 2, 3 marked transparent is the first pixel of the rgb8 case, so that pixel
  // becomes transparent.
  rgbTrns.red = 1;
  rgbTrns.green = 2;
  rgbTrns.blue = 3;
  spng_trns greyTrns{};
  // Grey value 7 is the first pixel of the grey8 case, yet that case still expects no alpha, since
  // grey images are judged opaque without decoding.
  greyTrns.gray = 7;
  // Two pixels × four channels × two bytes. Samples are host-endian as PNGShape asks, and the
  // second pixel's alpha 0xff00 is below 0xffff.
  Bytes rgba16(8 * 2);
  const std::uint16_t px16[] = {1, 2, 3, 0xffff, 4, 5, 6, 0xff00};
  std::memcpy(rgba16.data(), px16, sizeof px16);
  Bytes grey16(4, 0x11);
  Bytes ga16(8, 0x22);
  // The second grey+alpha pixel has alpha 0xfffe, one step short of opaque at 16 bits.
  const std::uint16_t ga16px[] = {0x2222, 0xffff, 0x3333, 0xfffe};
  std::memcpy(ga16.data(), ga16px, sizeof ga16px);

  struct Case {
    const char* name;
    PNGShape shape;
    bool want;
  };
  // PNGShape fields run width, height, colour type, bit depth, interlace, raw pixels, palette,
  // tRNS. The colour types are PNG's 0 grey, 2 rgb, 3 palette, 4 grey+alpha and 6 rgba. In the
  // unused-entry case both pixels use index 1, so only the pixels actually drawn decide alpha.
  const Case cases[] = {
      {"grey8", {2, 1, 0, 8, false, {7, 8}, {}, {}}, false},
      {"grey8 with tRNS on a used value", {2, 1, 0, 8, false, {7, 8}, {}, greyTrns}, false},
      {"grey16", {2, 1, 0, 16, false, grey16, {}, {}}, false},
      {"rgb8", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}}, false},
      {"rgb8 with tRNS on a used colour", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, rgbTrns}, true},
      {"palette", {2, 1, 3, 8, false, {0, 1}, plte, {}}, false},
      {"palette with tRNS", {2, 1, 3, 8, false, {0, 1}, plte, palUsed}, true},
      {"palette with tRNS on an unused entry", {2, 1, 3, 8, false, {1, 1}, plte, palUsed}, false},
      {"grey+alpha opaque", {2, 1, 4, 8, false, {7, 255, 8, 255}, {}, {}}, false},
      {"grey+alpha", {2, 1, 4, 8, false, {7, 255, 8, 0}, {}, {}}, true},
      {"grey+alpha16", {2, 1, 4, 16, false, ga16, {}, {}}, true},
      {"rgba8 opaque", {2, 1, 6, 8, false, {1, 2, 3, 255, 4, 5, 6, 255}, {}, {}}, false},
      {"rgba8 alpha 254", {2, 1, 6, 8, false, {1, 2, 3, 255, 4, 5, 6, 254}, {}, {}}, true},
      {"rgba16 alpha 0xff00", {2, 1, 6, 16, false, rgba16, {}, {}}, true},
      {"interlaced rgba", {2, 1, 6, 8, true, {1, 2, 3, 255, 4, 5, 6, 0}, {}, {}}, true},
  };
  // Asked to hand out the decoded pixels, normalisation decodes another way: the answer must not
  // change, and what it hands out must be the file's pixels.
  for (bool keep : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep ? " (decoded kept)" : ""));
      const Bytes png = MakePNG(c.shape);
      std::shared_ptr<const Predecoded> px;
      // The caller's 50 × 60 must lose to the header's 2 × 1. The out pointer is passed only when
      // keep is set.
      ImageData img = normalizePNG("id", 50, 60, png, keep ? &px : nullptr);
      EXPECT_EQ(img.ArtboardID, "id");
      EXPECT_EQ(img.Format, "png");
      EXPECT_EQ(img.Width, 2);
      EXPECT_EQ(img.Height, 1);
      EXPECT_EQ(img.HasAlpha, c.want);
      EXPECT_EQ(img.Bytes, png);
      // Set only when keep is true. The pixels and tile hashes must equal those of an independent
      // DecodeRaster followed by HashTiles with the same Opaque flag.
      if (px) {
        auto ref = DecodeRaster("png", png);
        ASSERT_TRUE(ref.Ok());
        ASSERT_EQ(px->Pixels.ByteSize(), ref.value.ByteSize());
        EXPECT_EQ(0, std::memcmp(px->Pixels.Pix.get(), ref.value.Pix.get(), ref.value.ByteSize()));
        const RgbaView v{ref.value.Pix.get(), ref.value.Width, ref.value.Height, ref.value.Stride()};
        EXPECT_EQ(px->Hashes, HashTiles(v, ref.value.Opaque));
      }
    }
  }
}

TEST(NormalizePNG, DamagedFilesKeepTheirBytesAndClaimNoAlpha) {
  // Every alpha is 0, so a readable file would be flagged alpha; HasAlpha staying false in every
  // case shows that damage suppresses the flag.
  auto pix = SolidRGBA(8, 8, 1, 2, 3, 0);
  const Bytes png = PNGOf(8, 8, pix);
  Bytes badPixels = png;
  badPixels[png.size() - 20] ^= 0xff;  // inside the pixel chunk
  // Dropping 30 bytes removes the 12-byte IEND and the tail of the pixel data, while the header
  // stays readable.
  Bytes truncated(png.begin(), png.end() - 30);
  struct Case {
    const char* name;
    Bytes bytes;
    int wantW, wantH;
  };
  // A header that cannot be read (20 bytes end before IHDR does) or an empty file falls back to 50
  // × 60. Otherwise the header's size is reported, even 5000 × 5000 from a header whose pixels
  // cannot match it.
  const Case cases[] = {
      {"header unreadable", Bytes(png.begin(), png.begin() + 20), 50, 60},
      {"empty", {}, 50, 60},
      {"pixels corrupt", badPixels, 8, 8},
      {"pixels truncated", truncated, 8, 8},
      {"header lies about the size", LieAboutPNGSize(png, 5000, 5000), 5000, 5000},
  };
  for (bool keep : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep ? " (decoded kept)" : ""));
      std::shared_ptr<const Predecoded> px;
      ImageData img = normalizePNG("id", 50, 60, c.bytes, keep ? &px : nullptr);
      EXPECT_EQ(img.Width, c.wantW);
      EXPECT_EQ(img.Height, c.wantH);
      EXPECT_FALSE(img.HasAlpha);
      EXPECT_EQ(img.Bytes, c.bytes);
      // A null pointer is the only thing a damaged file may leave in the out pointer.
      EXPECT_EQ(px, nullptr) << "nothing decoded may be handed out for a damaged file";
    }
  }
}

// The comparisons are on ImagePtr, so "nothing to do" means the very same shared pointer comes
// back. That includes a record labelled png that holds JPEG bytes and a record that does not
// decode.
TEST(FlattenOntoWhite, ReturnsTheInputWhenThereIsNothingToDo) {
  const auto jpeg = Record("jpeg", JPEGOf(4, 4, SolidRGBA(4, 4, 9, 9, 9, 255)), 4, 4, false);
  const auto opaquePNG = Record("png", PNGOf(4, 4, SolidRGBA(4, 4, 9, 9, 9, 255)), 4, 4, false);
  const auto claimsAlphaButJPEG = Record("png", JPEGOf(4, 4, SolidRGBA(4, 4, 9, 9, 9, 255)), 4, 4, true);
  const auto corrupt = Record("png", Bytes(40, 1), 4, 4, true);
  for (const auto& img : {jpeg, opaquePNG, claimsAlphaButJPEG, corrupt}) {
    EXPECT_EQ(FlattenOntoWhite(img), img);
  }
  EXPECT_EQ(FlattenOntoWhite(nullptr), nullptr);
}

// Over white, a transparent pixel becomes white, and black at alpha 128 becomes 255 × (1 −
// 128/255) = 127. The tolerance of 4 covers JPEG loss.
TEST(FlattenOntoWhite, DrawsOverWhite) {
  // Four 16 × 16 quadrants: transparent, opaque red, half-transparent black, opaque blue.
  const int w = 32, h = 32;
  Bytes pix(w * h * 4);
  auto at = [&](int x, int y) { return &pix[(y * w + x) * 4]; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = at(x, y);
      // Quadrant index: (y / 16) × 2 + x / 16 gives 0 top-left, 1 top-right, 2 bottom-left and 3
      // bottom-right. For example, x 20, y 5 gives 1.
      const int q = (y / 16) * 2 + x / 16;
      const std::uint8_t px[4][4] = {{0, 0, 0, 0}, {255, 0, 0, 255}, {0, 0, 0, 128}, {0, 0, 255, 255}};
      std::memcpy(p, px[q], 4);
    }
  }
  // The record claims 99 × 99. The output must report the file's 32 × 32 while keeping the
  // record's id "a1" and capture time.
  const auto in = Record("png", PNGOf(w, h, pix), 99, 99, true);
  const auto out = FlattenOntoWhite(in);
  ASSERT_NE(out, in);
  EXPECT_EQ(out->ArtboardID, "a1");
  EXPECT_EQ(out->Format, "jpeg");
  EXPECT_EQ(out->Width, w);
  EXPECT_EQ(out->Height, h);
  EXPECT_EQ(out->CapturedAt, in->CapturedAt);
  EXPECT_FALSE(out->HasAlpha);
  auto dec = DecodeJPEG(out->Bytes);
  ASSERT_TRUE(dec.Ok());
  auto px = [&](int x, int y) { return &dec.value.Pix[(y * w + x) * 4]; };
  const struct {
    int x, y;
    int r, g, b;
  } checks[] = {{8, 8, 255, 255, 255}, {24, 8, 255, 0, 0}, {8, 24, 127, 127, 127}, {24, 24, 0, 0, 255}};
  for (const auto& c : checks) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_NEAR(px(c.x, c.y)[0], c.r, 4);
    EXPECT_NEAR(px(c.x, c.y)[1], c.g, 4);
    EXPECT_NEAR(px(c.x, c.y)[2], c.b, 4);
  }
}

// Returned unchanged are a JPEG, a PNG flagged with alpha, and an unflagged PNG whose pixels do
// have transparency, so the pixels are checked and not only the flag; an undecodable PNG and null
// also come back unchanged.
TEST(CompactOpaquePNG, ReturnsTheInputUnlessItIsAnOpaquePNG) {
  auto pix = NoiseRGBA(32, 32);
  const auto jpeg = Record("jpeg", JPEGOf(32, 32, pix), 32, 32, false);
  const auto flagged = Record("png", PNGOf(32, 32, pix), 32, 32, true);
  auto translucent = pix;
  translucent[3] = 0;
  const auto unflaggedButTransparent = Record("png", PNGOf(32, 32, translucent), 32, 32, false);
  const auto corrupt = Record("png", Bytes(100, 7), 32, 32, false);
  for (const auto& img : {jpeg, flagged, unflaggedButTransparent, corrupt}) {
    EXPECT_EQ(CompactOpaquePNG(img), img);
  }
  EXPECT_EQ(CompactOpaquePNG(nullptr), nullptr);
}

// The JPEG replaces the PNG only when it is at most 80 % of the PNG's size. The PNG of a flat
// image is tiny; padding it with a private chunk sets the ratio exactly.
TEST(CompactOpaquePNG, KeepsThePNGUnlessTheJPEGSavesAFifth) {
  const int w = 24, h = 24;
  auto pix = SolidRGBA(w, h, 40, 90, 200, 255);
  const Bytes png = PNGOf(w, h, pix);
  // The replacement's size is later compared with this quality-90 encode. A flat 24 × 24 image's
  // PNG is smaller than that JPEG, which the assert confirms before padding.
  const std::size_t jpgSize = JPEGOf(w, h, pix, 90).size();
  ASSERT_GT(jpgSize, png.size());

  struct Case {
    const char* name;
    std::size_t pngSize;  // before rounding into a padded file
    bool replaced;
  };
  // (jpg × 5 + 3) / 4 is ceil(1.25 × jpg), the smallest PNG size at which jpg ≤ 80 % of it. For
  // jpg = 401 this gives 502, and 401 / 502 ≈ 0.799, while 401 / 501 ≈ 0.8004.
  const std::size_t at80 = (jpgSize * 5 + 3) / 4;                     // jpg <= 80 % of png
  // Truncated, so jpg ≥ 81 % of the PNG size: for jpg = 400 this gives 493, and 400 / 493 ≈ 0.811.
  const std::size_t at81 = static_cast<std::size_t>(jpgSize / 0.81);  // jpg >= 81 % of png
  const Case cases[] = {
      {"unpadded: JPEG larger", png.size(), false},
      {"JPEG at 81 %", at81, false},
      {"JPEG one byte over 80 %", at80 - 1, false},
      {"JPEG at 80 %", at80, true},
      {"JPEG at 50 %", jpgSize * 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = png;
    // PadPNG grows the file by len + 12, so len is chosen to land exactly on the target; the
    // assert keeps room for the 12 bytes of chunk framing.
    if (c.pngSize > png.size()) {
      ASSERT_GE(c.pngSize, png.size() + 12);
      file = PadPNG(png, c.pngSize - png.size() - 12);
    }
    ASSERT_EQ(file.size(), c.pngSize);
    const auto in = Record("png", file, w, h, false);
    const auto out = CompactOpaquePNG(in);
    if (!c.replaced) {
      EXPECT_EQ(out, in);
      continue;
    }
    ASSERT_NE(out, in);
    EXPECT_EQ(out->Format, "jpeg");
    // The new JPEG must have the size of a quality-90 encode of the same pixels.
    EXPECT_EQ(out->Bytes.size(), jpgSize);
    EXPECT_EQ(out->Width, w);
    EXPECT_EQ(out->Height, h);
    EXPECT_EQ(out->ArtboardID, in->ArtboardID);
    EXPECT_EQ(out->CapturedAt, in->CapturedAt);
    EXPECT_FALSE(out->HasAlpha);
  }
}

}  // namespace
}  // namespace ovelis::sync
