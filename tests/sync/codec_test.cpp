/*
 * Tests the sync image codec: PNG and JPEG encoding, header reading, decoding into RGBA,
 * transparency detection, the format dispatch used by the delta path, and the raster buffer pool.
 * Two local helpers build a solid-colour JPEG and forge the size in its baseline frame header. The
 * fixtures from image_fixtures.h build PNGs of a chosen shape and forge PNG sizes. The decoders
 * are checked against each other: the whole-image decoders (DecodePNG, DecodeJPEG, DecodeBytes)
 * and the raster decoders (DecodeRaster, DecodeRasterInto) must accept and refuse the same files,
 * with the same pixels and the same error texts.
 */
#include "sync/codec.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "image_fixtures.h"

namespace ovelis::sync {
namespace {

using testing::LieAboutPNGSize;
using testing::MakePNG;
using testing::NoiseRGBA;
using testing::PNGShape;
using testing::SolidRGBA;

// Wraps dimensions and a pixel vector into a DecodedImage, moving the vector in so the test data
// is not copied again.
DecodedImage Image(int w, int h, std::vector<std::uint8_t> pix) { return DecodedImage{w, h, std::move(pix)}; }

// Encodes a fully opaque solid-colour image at quality 90; other tests patch the result or read it
// back.
std::vector<std::uint8_t> JPEGOf(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto jpg = EncodeJPEG(Image(w, h, SolidRGBA(w, h, r, g, b, 255)), 90);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(jpg.Ok()) << jpg.err.Text();
  return jpg.value;
}

// Rewrites the frame header of a baseline JPEG to claim another size.
std::vector<std::uint8_t> LieAboutJPEGSize(std::vector<std::uint8_t> jpg, int w, int h) {
  // Scans from offset 2 to step past the SOI marker, and looks for FF C0, the baseline SOF0
  // marker. The bound i + 9 < size keeps the writes at i + 5 … i + 8 inside the buffer.
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == 0xff && jpg[i + 1] == 0xc0) {
      // In SOF0 the marker is followed by a 2-byte length, a 1-byte precision, then height and
      // width as big-endian 16-bit values, so the height goes at i + 5 and the width at i + 7.
      jpg[i + 5] = std::uint8_t(h >> 8);
      jpg[i + 6] = std::uint8_t(h);
      jpg[i + 7] = std::uint8_t(w >> 8);
      jpg[i + 8] = std::uint8_t(w);
      return jpg;
    }
  }
  // A file with no SOF0 marker (for example a progressive one) comes back unchanged, and the test
  // is marked as failed.
  ADD_FAILURE() << "no frame header";
  return jpg;
}

TEST(CodecPNG, RoundTripKeepsEveryPixelAndDropsAlphaWhenOpaque) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pix;
    std::uint8_t wantColorType;
  };
  // Pixel 7 gets alpha 0 and pixel 11 gets alpha 254. A single alpha just short of opaque is
  // enough to keep the alpha channel, which is why the encoder must pick truecolour-with-alpha
  // here.
  auto transparent = NoiseRGBA(5, 3);
  transparent[4 * 7 + 3] = 0;
  transparent[4 * 11 + 3] = 254;
  const Case cases[] = {
      {"opaque", NoiseRGBA(5, 3), SPNG_COLOR_TYPE_TRUECOLOR},
      {"transparent", transparent, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = EncodePNG(Image(5, 3, c.pix));
    ASSERT_TRUE(png.Ok()) << png.err.Text();
    auto hdr = ReadPNGHeader(png.value);
    ASSERT_TRUE(hdr.Ok()) << hdr.err.Text();
    EXPECT_EQ(hdr.value.Width, 5);
    EXPECT_EQ(hdr.value.Height, 3);
    EXPECT_EQ(static_cast<int>(hdr.value.ColorType), c.wantColorType);
    auto back = DecodePNG(png.value);
    ASSERT_TRUE(back.Ok()) << back.err.Text();
    EXPECT_EQ(back.value.Width, 5);
    EXPECT_EQ(back.value.Height, 3);
    EXPECT_EQ(back.value.Pix, c.pix);
  }
}

// The view starts at row 2, column 3 of an 8×6 image. That is byte 2·32 + 3·4 = 76, and the 4×3
// region is read through a 32-byte stride.
TEST(CodecPNG, EncodesARegionOfALargerImageByStride) {
  auto big = NoiseRGBA(8, 6);
  const std::size_t stride = 8 * 4;
  std::span<const std::uint8_t> view(big.data() + stride * 2 + 3 * 4, big.size() - stride * 2 - 3 * 4);
  auto png = EncodePNG(view, 4, 3, stride);
  ASSERT_TRUE(png.Ok()) << png.err.Text();
  auto back = DecodePNG(png.value);
  ASSERT_TRUE(back.Ok());
  ASSERT_EQ(back.value.Width, 4);
  for (int y = 0; y < 3; ++y) {
    // Decoded row y (16 bytes, 4 pixels) must equal row y + 2 of the source, starting at byte 12.
    EXPECT_EQ(0, std::memcmp(back.value.Pix.data() + y * 16, big.data() + (y + 2) * stride + 12, 16)) << y;
  }
}

TEST(CodecPNG, EncoderRefusesBadViews) {
  auto pix = SolidRGBA(2, 2, 1, 2, 3, 4);
  // Width 0 and height −1 are refused before any row is read.
  EXPECT_FALSE(EncodePNG(pix, 0, 2, 8).Ok());
  EXPECT_FALSE(EncodePNG(pix, 2, -1, 8).Ok());
  // A 2-pixel row needs 8 bytes, so a stride of 4 would overlap the rows.
  EXPECT_FALSE(EncodePNG(pix, 2, 2, 4).Ok());   // stride shorter than a row
  // Three rows at stride 8 need 24 bytes, but the buffer holds 16.
  EXPECT_FALSE(EncodePNG(pix, 2, 3, 8).Ok());   // buffer shorter than the image
  EXPECT_FALSE(EncodeJPEG(pix, 2, 3, 8, 85).Ok());
  EXPECT_FALSE(EncodeJPEG(Image(0, 0, {}), 85).Ok());
}

// Every PNG colour model decodes to RGBA with its transparency chunk applied.
TEST(CodecPNG, DecodesEveryColourModel) {
  // Palette entry 0 is made fully transparent through tRNS. The RGB and grey tRNS values act as
  // colour keys: only pixels exactly equal to (1, 2, 3) or grey 7 become transparent.
  spng_plte plte{};
  plte.n_entries = 2;
  plte.entries[0] = {10, 20, 30, 255};
  plte.entries[1] = {40, 50, 60, 255};
  spng_trns palTrns{};
  palTrns.n_type3_entries = 1;
  palTrns.type3_alpha[0] = 0;
  spng_trns rgbTrns{};
  rgbTrns.red = 1;
  rgbTrns.green = 2;
  rgbTrns.blue = 3;
  spng_trns greyTrns{};
  greyTrns.gray = 7;
  // 16-bit samples are written as native uint16 values with memcpy. The expected 8-bit output is
  // the high byte of each value: 0x1234 gives 0x12, 0xab00 gives 0xab and 0x00ff gives 0.
  std::vector<std::uint8_t> rgba16(2 * 8);
  const std::uint16_t px16[] = {0x1234, 0x5678, 0x9abc, 0xffff, 0x0101, 0x0202, 0x0303, 0xff00};
  std::memcpy(rgba16.data(), px16, sizeof px16);
  std::vector<std::uint8_t> grey16(2 * 2);
  const std::uint16_t g16[] = {0xab00, 0x00ff};
  std::memcpy(grey16.data(), g16, sizeof g16);

  struct Case {
    const char* name;
    PNGShape shape;
    std::vector<std::uint8_t> want;  // 2 × 1 RGBA
  };
  // The colour types are the PNG standard's: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA.
  // grey1's 0x80 packs bits 1 and 0, which give white then black. palette4's 0x10 packs indices 1
  // then 0.
  const Case cases[] = {
      {"grey8", {2, 1, 0, 8, false, {7, 200}, {}, {}}, {7, 7, 7, 255, 200, 200, 200, 255}},
      {"grey8+tRNS", {2, 1, 0, 8, false, {7, 200}, {}, greyTrns}, {7, 7, 7, 0, 200, 200, 200, 255}},
      {"grey16", {2, 1, 0, 16, false, grey16, {}, {}}, {0xab, 0xab, 0xab, 255, 0, 0, 0, 255}},
      {"grey1", {2, 1, 0, 1, false, {0x80}, {}, {}}, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"rgb8", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"rgb8+tRNS", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, rgbTrns}, {1, 2, 3, 0, 4, 5, 6, 255}},
      {"palette", {2, 1, 3, 8, false, {0, 1}, plte, {}}, {10, 20, 30, 255, 40, 50, 60, 255}},
      {"palette+tRNS", {2, 1, 3, 8, false, {0, 1}, plte, palTrns}, {10, 20, 30, 0, 40, 50, 60, 255}},
      {"palette4", {2, 1, 3, 4, false, {0x10}, plte, {}}, {40, 50, 60, 255, 10, 20, 30, 255}},
      {"grey+alpha8", {2, 1, 4, 8, false, {9, 100, 8, 255}, {}, {}}, {9, 9, 9, 100, 8, 8, 8, 255}},
      {"rgba8", {2, 1, 6, 8, false, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"rgba16", {2, 1, 6, 16, false, rgba16, {}, {}}, {0x12, 0x56, 0x9a, 0xff, 0x01, 0x02, 0x03, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = MakePNG(c.shape);
    auto hdr = ReadPNGHeader(png);
    ASSERT_TRUE(hdr.Ok()) << hdr.err.Text();
    EXPECT_EQ(static_cast<int>(hdr.value.ColorType), c.shape.ColorType);
    EXPECT_EQ(hdr.value.BitDepth, c.shape.BitDepth);
    auto img = DecodeBytes(png, "png");
    ASSERT_TRUE(img.Ok()) << img.err.Text();
    EXPECT_EQ(img.value.Pix, c.want);
  }
}

// The transparency test at the file's own depth: a 16-bit alpha of 0xff00 is not opaque even
// though its 8-bit reduction is 255.
TEST(CodecPNG, TransparencyIsJudgedAtTheFileDepth) {
  spng_plte plte{};
  plte.n_entries = 3;
  plte.entries[0] = {10, 20, 30, 255};
  plte.entries[1] = {40, 50, 60, 255};
  plte.entries[2] = {70, 80, 90, 255};
  // A tRNS entry counts only when some pixel uses it. Entry 2 is transparent here, but the data
  // only holds indices 0 and 1, so the image is still judged opaque.
  spng_trns unusedEntry{};  // entry 2 is transparent but no pixel uses it
  unusedEntry.n_type3_entries = 3;
  unusedEntry.type3_alpha[0] = 255;
  unusedEntry.type3_alpha[1] = 255;
  unusedEntry.type3_alpha[2] = 0;
  spng_trns usedEntry = unusedEntry;
  usedEntry.type3_alpha[1] = 128;
  spng_trns rgbTrns{};
  rgbTrns.red = 4;
  rgbTrns.green = 5;
  rgbTrns.blue = 6;

  // Builds a 2×2 16-bit RGBA image in which only pixel 3 takes the given alpha; the other three
  // are 0xffff.
  auto rgba16 = [](std::uint16_t alpha) {
    std::vector<std::uint8_t> raw(8 * 4);
    for (int p = 0; p < 4; ++p) {
      const std::uint16_t v[] = {0x1111, 0x2222, 0x3333, std::uint16_t(p == 3 ? alpha : 0xffff)};
      std::memcpy(raw.data() + p * 8, v, 8);
    }
    return raw;
  };
  // Makes one pixel of 9×9 noise fully transparent. The point (8, 8) lies on the 8×8 grid that
  // Adam7's first pass samples, so the interlaced cases check that transparency is found wherever
  // the pixel sits.
  auto interlacedRGBA = [](int tx, int ty) {
    auto pix = NoiseRGBA(9, 9);
    pix[(ty * 9 + tx) * 4 + 3] = 0;
    return pix;
  };
  struct Case {
    const char* name;
    PNGShape shape;
    bool want;
  };
  const Case cases[] = {
      {"rgb8", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}}, false},
      {"rgb8+tRNS unmatched", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 7}, {}, rgbTrns}, false},
      {"rgb8+tRNS matched", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, rgbTrns}, true},
      {"palette+tRNS unused", {2, 1, 3, 8, false, {0, 1}, plte, unusedEntry}, false},
      {"palette+tRNS used", {2, 1, 3, 8, false, {0, 1}, plte, usedEntry}, true},
      {"grey+alpha opaque", {2, 1, 4, 8, false, {9, 255, 8, 255}, {}, {}}, false},
      {"grey+alpha 254", {2, 1, 4, 8, false, {9, 255, 8, 254}, {}, {}}, true},
      {"rgba16 opaque", {2, 2, 6, 16, false, rgba16(0xffff), {}, {}}, false},
      {"rgba16 alpha ff00", {2, 2, 6, 16, false, rgba16(0xff00), {}, {}}, true},
      {"rgba16 alpha 00ff", {2, 2, 6, 16, false, rgba16(0x00ff), {}, {}}, true},
      {"interlaced opaque", {9, 9, 6, 8, true, NoiseRGBA(9, 9), {}, {}}, false},
      {"interlaced, last pass", {9, 9, 6, 8, true, interlacedRGBA(1, 8), {}, {}}, true},
      {"interlaced, first pass", {9, 9, 6, 8, true, interlacedRGBA(8, 8), {}, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PNGHasTransparency(MakePNG(c.shape));
    ASSERT_TRUE(got.Ok()) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
}

// 40×24 RGB(200, 100, 50) must come back at that size, with every channel within 3 of the
// original, because JPEG is lossy, and with no transparency at all.
TEST(CodecJPEG, RoundTripAndHeader) {
  auto jpg = JPEGOf(40, 24, 200, 100, 50);
  auto hdr = ReadJPEGHeader(jpg);
  ASSERT_TRUE(hdr.Ok()) << hdr.err.Text();
  EXPECT_EQ(hdr.value.Width, 40);
  EXPECT_EQ(hdr.value.Height, 24);
  auto img = DecodeBytes(jpg, "jpeg");
  ASSERT_TRUE(img.Ok()) << img.err.Text();
  ASSERT_EQ(img.value.Width, 40);
  ASSERT_EQ(img.value.Height, 24);
  ASSERT_EQ(img.value.Pix.size(), 40u * 24 * 4);
  EXPECT_FALSE(hasTransparency(img.value));
  for (std::size_t i = 0; i < img.value.Pix.size(); i += 4) {
    ASSERT_NEAR(img.value.Pix[i], 200, 3);
    ASSERT_NEAR(img.value.Pix[i + 1], 100, 3);
    ASSERT_NEAR(img.value.Pix[i + 2], 50, 3);
  }
}

// Noise defeats compression, so file size follows the quality setting and 95 must produce a larger
// file than 50.
TEST(CodecJPEG, HigherQualityIsLarger) {
  auto img = Image(64, 64, NoiseRGBA(64, 64));
  auto q50 = EncodeJPEG(img, 50);
  auto q95 = EncodeJPEG(img, 95);
  ASSERT_TRUE(q50.Ok() && q95.Ok());
  EXPECT_LT(q50.value.size(), q95.value.size());
}

TEST(CodecJPEG, DecodesInvertedCMYK) {
  tjhandle h = tjInitCompress();
  // Adobe CMYK files store inverted ink: 255 is no ink.
  std::vector<std::uint8_t> cmyk(16 * 16 * 4);
  for (std::size_t i = 0; i < cmyk.size(); i += 4) {
    cmyk[i] = 255;      // no cyan
    cmyk[i + 1] = 0;    // full magenta
    cmyk[i + 2] = 255;  // no yellow
    cmyk[i + 3] = 255;  // no black
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 tells TurboJPEG to use width × pixel size. The buffer TurboJPEG allocates is
  // copied into a vector before tjFree releases it.
  ASSERT_EQ(0, tjCompress2(h, cmyk.data(), 16, 0, 16, TJPF_CMYK, &buf, &size, TJSAMP_444, 95, 0));
  std::vector<std::uint8_t> jpg(buf, buf + size);
  tjFree(buf);
  tjDestroy(h);
  // Read with Adobe's inversion, no cyan, full magenta and no yellow decode to roughly (255, 0,
  // 255), with alpha exactly 255.
  auto img = DecodeJPEG(jpg);
  ASSERT_TRUE(img.Ok()) << img.err.Text();
  EXPECT_NEAR(img.value.Pix[0], 255, 3);
  EXPECT_NEAR(img.value.Pix[1], 0, 3);
  EXPECT_NEAR(img.value.Pix[2], 255, 3);
  EXPECT_EQ(img.value.Pix[3], 255);
}

// The bytes are a valid PNG, so each refusal comes from the format label alone. Matching is case
// sensitive ("PNG" is refused), and the label is quoted with escapes in the error text.
TEST(CodecDecode, OtherFormatsAreUndecodable) {
  struct Case {
    std::string format;
    std::string want;
  };
  const Case cases[] = {
      {"webp", "undecodable format \"webp\" for delta"},
      {"", "undecodable format \"\" for delta"},
      {"PNG", "undecodable format \"PNG\" for delta"},
      {"a\"b\n", "undecodable format \"a\\\"b\\n\" for delta"},
  };
  auto png = MakePNG({1, 1, 6, 8, false, {1, 2, 3, 4}, {}, {}});
  for (const auto& c : cases) {
    ImageData img;
    img.Format = c.format;
    img.Bytes = png;
    auto got = decodeImage(img);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.err.Text(), c.want);
  }
}

TEST(CodecDecode, QuotesLikeErrorTexts) {
  // The escaping rules: a backslash is doubled, a tab becomes \t, and control byte 1 becomes \x01.
  EXPECT_EQ(QuoteText("gif"), "\"gif\"");
  EXPECT_EQ(QuoteText("a\\b\t\x01"), "\"a\\\\b\\t\\x01\"");
  // The complete UTF-8 sequence c3 bc passes through unchanged, while the lone trailing c3 is
  // escaped as \xc3.
  EXPECT_EQ(QuoteText("gr\xc3\xbc\xc3"), "\"gr\xc3\xbc\\xc3\"");
}

// Hostile files: every prefix, flipped bytes, lying headers. None may crash (the sanitizers
// watch), and damage the format can detect must be an error.
TEST(CodecHostile, TruncatedAndCorruptFilesFail) {
  auto png = EncodePNG(Image(16, 16, NoiseRGBA(16, 16))).value;
  auto jpg = EncodeJPEG(Image(16, 16, NoiseRGBA(16, 16)), 85).value;
  ASSERT_TRUE(DecodePNG(png).Ok());
  ASSERT_TRUE(DecodeJPEG(jpg).Ok());
  // Every prefix up to four bytes short of the file must fail. The last four bytes are the IEND
  // chunk's CRC, so a prefix that lacks only those is not required to fail.
  for (std::size_t n = 0; n + 4 < png.size(); ++n) {  // the end marker's CRC is not needed
    std::span<const std::uint8_t> cut(png.data(), n);
    EXPECT_FALSE(DecodePNG(cut).Ok()) << n;
    EXPECT_FALSE(PNGHasTransparency(cut).Ok()) << n;
  }
  // The last tested prefix drops three bytes: the two-byte EOI marker and one byte before it.
  for (std::size_t n = 0; n + 2 < jpg.size(); ++n) {
    EXPECT_FALSE(DecodeJPEG(std::span<const std::uint8_t>(jpg.data(), n)).Ok()) << n;
  }
  // Starting at 8 skips the PNG signature, so every flipped byte lies inside a chunk.
  for (std::size_t i = 8; i < png.size(); ++i) {
    auto bad = png;
    bad[i] ^= 0x5a;
    EXPECT_FALSE(DecodePNG(bad).Ok()) << i;  // every chunk carries a CRC
  }
  // A JPEG carries no checksum, so a flipped byte may still decode. What comes back is either a
  // codec error or an opaque image of the size the damaged header claims, within the limits, and
  // the raster path agrees pixel for pixel. The markers that frame the file are always noticed.
  int refused = 0, decoded = 0;
  // XOR with 0xff changes every bit of the byte. Both decoders must agree on success for each
  // damaged file.
  for (std::size_t i = 0; i < jpg.size(); ++i) {
    SCOPED_TRACE("jpeg byte " + std::to_string(i));
    auto bad = jpg;
    bad[i] ^= 0xff;
    auto img = DecodeJPEG(bad);
    auto raster = DecodeRaster("jpeg", bad);
    ASSERT_EQ(raster.Ok(), img.Ok());
    // Bytes 0–1 are the SOI marker and the last two are EOI, so flipping either must always be
    // refused.
    if (i < 2 || i + 2 >= jpg.size()) {
      EXPECT_FALSE(img.Ok()) << "start or end marker";
    }
    if (!img.Ok()) {
      ++refused;
      // rfind(prefix, 0) == 0 is a starts-with test: every JPEG failure must begin with "jpeg: ".
      EXPECT_EQ(img.err.Text().rfind("jpeg: ", 0), 0u) << img.err.Text();
      EXPECT_EQ(raster.err.Text(), img.err.Text());
      continue;
    }
    auto hdr = ReadJPEGHeader(bad);
    ASSERT_TRUE(hdr.Ok()) << hdr.err.Text();
    ++decoded;
    const DecodedImage& d = img.value;
    EXPECT_EQ(d.Width, hdr.value.Width);
    EXPECT_EQ(d.Height, hdr.value.Height);
    ASSERT_GT(d.Width, 0);
    ASSERT_GT(d.Height, 0);
    // A damaged header may claim any size, but whatever decodes must stay within kMaxDecodePixels
    // and hold exactly width × height × 4 bytes.
    EXPECT_LE(std::uint64_t(d.Width) * std::uint64_t(d.Height), kMaxDecodePixels);
    ASSERT_EQ(d.Pix.size(), std::size_t(d.Width) * std::size_t(d.Height) * 4);
    EXPECT_FALSE(hasTransparency(d));
    ASSERT_EQ(raster.value.Width, d.Width);
    ASSERT_EQ(raster.value.Height, d.Height);
    EXPECT_TRUE(raster.value.Opaque);
    EXPECT_EQ(0, std::memcmp(raster.value.Pix.get(), d.Pix.data(), d.Pix.size()));
  }
  // The four framing marker bytes alone guarantee at least four refusals.
  EXPECT_GE(refused, 4);
  EXPECT_GT(decoded, 0);  // e.g. a changed quantisation table: a wrong picture, but a sane one
  // PNG-like opening bytes followed by a JPEG SOI marker; neither decoder may accept it.
  const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 0xff, 0xd8, 0xff};
  EXPECT_FALSE(DecodePNG(junk).Ok());
  EXPECT_FALSE(DecodeJPEG(junk).Ok());
  EXPECT_FALSE(ReadPNGHeader({}).Ok());
  EXPECT_FALSE(ReadJPEGHeader({}).Ok());
}

TEST(CodecHostile, LyingSizesAreRefusedBeforeAllocating) {
  auto png = EncodePNG(Image(4, 4, NoiseRGBA(4, 4))).value;
  struct Case {
    std::uint32_t w, h;
    const char* want;
  };
  // 16000 × 16001 = 256,016,000 pixels is refused as too large before anything is allocated. 2^20
  // × 1 and 5000 × 5000 pass the size check and fail only because the data is short. For the
  // nullptr cases only the refusal is checked, not the text.
  const Case cases[] = {
      {16000, 16001, "png: image too large (16000x16001)"},
      {1u << 20, 1, "png: image data too short for its size"},
      {5000, 5000, "png: image data too short for its size"},
      {0, 5, nullptr},
      {(1u << 20) + 1, 1, nullptr},
      {0x80000000u, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto lie = LieAboutPNGSize(png, c.w, c.h);
    auto got = DecodePNG(lie);
    ASSERT_FALSE(got.Ok());
    if (c.want) {
      EXPECT_EQ(got.err.Text(), c.want);
    }
    EXPECT_FALSE(PNGHasTransparency(lie).Ok());
  }
  // The header reader passes on the claimed 65000 × 65000; it is the decoder that refuses it by
  // size.
  auto jpg = LieAboutJPEGSize(JPEGOf(16, 16, 1, 2, 3), 65000, 65000);
  auto hdr = ReadJPEGHeader(jpg);
  ASSERT_TRUE(hdr.Ok()) << hdr.err.Text();
  EXPECT_EQ(hdr.value.Width, 65000);
  auto got = DecodeJPEG(jpg);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.err.Text(), "jpeg: image too large (65000x65000)");
  // A 64×64 claim over 16×16 data passes the size limit but cannot be decoded.
  EXPECT_FALSE(DecodeJPEG(LieAboutJPEGSize(JPEGOf(16, 16, 1, 2, 3), 64, 64)).Ok());
  // A width of 0 is refused by the header reader itself.
  EXPECT_FALSE(ReadJPEGHeader(LieAboutJPEGSize(JPEGOf(16, 16, 1, 2, 3), 0, 16)).Ok());
}

// The delta path decodes into its own buffer type, with bands reported as they finish; it must
// accept and refuse exactly what the other decoders do, with the same pixels and the same errors.
TEST(CodecDecode, EveryImageTypeFollowsTheSameRules) {
  auto png = EncodePNG(Image(20, 300, NoiseRGBA(20, 300))).value;
  auto jpg = EncodeJPEG(Image(20, 300, NoiseRGBA(20, 300)), 85).value;
  // cut and flip take their vector by value, so every case gets its own altered copy.
  auto cut = [](std::vector<std::uint8_t> b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  auto flip = [](std::vector<std::uint8_t> b, std::size_t at) {
    b[at] ^= 0x5a;
    return b;
  };
  std::vector<std::uint8_t> cmyk;
  {
    tjhandle h = tjInitCompress();
    std::vector<std::uint8_t> ink(32 * 200 * 4);
    // In CMYK the fourth byte is K, so every pixel gets K = 200, and the other inks follow the
    // pattern (i × 7) & 0xff.
    for (std::size_t i = 0; i < ink.size(); ++i) ink[i] = std::uint8_t(i % 4 == 3 ? 200 : (i * 7) & 0xff);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(0, tjCompress2(h, ink.data(), 32, 0, 200, TJPF_CMYK, &buf, &size, TJSAMP_444, 90, 0));
    cmyk.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(h);
  }
  struct Case {
    const char* name;
    std::string format;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // Dropping 12 bytes removes exactly the empty IEND chunk (4-byte length, 4-byte type, 4-byte
  // CRC). Dropping 2 bytes from the JPEG removes its EOI marker.
  const Case cases[] = {
      {"png", "png", png, true},
      {"png without its end chunk", "png", cut(png, 12), false},
      {"png cut in its pixels", "png", cut(png, png.size() / 2), false},
      {"png with a damaged pixel chunk", "png", flip(png, png.size() - 30), false},
      {"png claiming too many pixels", "png", LieAboutPNGSize(png, 16000, 16001), false},
      {"png claiming more than its data holds", "png", LieAboutPNGSize(png, 5000, 5000), false},
      {"jpeg", "jpeg", jpg, true},
      {"jpeg cut in its pixels", "jpeg", cut(jpg, jpg.size() / 3), false},
      {"jpeg without its end marker", "jpeg", cut(jpg, 2), false},
      {"jpeg claiming too many pixels", "jpeg", LieAboutJPEGSize(jpg, 65000, 65000), false},
      {"cmyk jpeg", "jpeg", cmyk, true},
      {"webp", "webp", {'R', 'I', 'F', 'F'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = DecodeBytes(c.bytes, c.format);
    Raster r;
    int reported = 0;
    // Checks that bands arrive in order with no gaps, each starting where the previous one ended.
    // reported ends up holding the end row of the last band.
    auto err = DecodeRasterInto(r, c.format, c.bytes, kMaxDecodePixels, [&](const Raster&, int y0, int y1) {
      EXPECT_EQ(y0, reported);
      reported = y1;
    });
    ASSERT_EQ(whole.Ok(), c.ok) << (whole.Ok() ? "" : whole.err.Text());
    if (!c.ok) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), whole.err.Text());
      // std::max(r.Height, 1) covers files refused before their header set a height. Even then no
      // band may have been reported.
      EXPECT_LT(reported, std::max(r.Height, 1)) << "a refused file's last band was reported";
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(r.Width, whole.value.Width);
    ASSERT_EQ(r.Height, whole.value.Height);
    // On success the bands must cover every row, and the raster must hold the same bytes as the
    // whole-image decode.
    EXPECT_EQ(reported, r.Height);
    EXPECT_EQ(0, std::memcmp(r.Pix.get(), whole.value.Pix.data(), whole.value.Pix.size()));
  }
}

// A caller may narrow the pixel limit for its own use, never widen it.
TEST(CodecDecode, CallersMayOnlyNarrowThePixelLimit) {
  auto png = EncodePNG(Image(20, 10, NoiseRGBA(20, 10))).value;
  // 20 × 10 is 200 pixels. A limit of 200 accepts the file, and 199 refuses it with the same text
  // the built-in limit gives.
  EXPECT_TRUE(DecodeRaster("png", png, 200).Ok());
  auto narrow = DecodeRaster("png", png, 199);
  ASSERT_FALSE(narrow.Ok());
  EXPECT_EQ(narrow.err.Text(), "png: image too large (20x10)");
  // Passing the largest possible uint64 does not lift the built-in limit: the 16000 × 16001 claim
  // is still refused.
  auto wide = DecodeRaster("png", LieAboutPNGSize(png, 16000, 16001), ~std::uint64_t(0));
  ASSERT_FALSE(wide.Ok());
  EXPECT_EQ(wide.err.Text(), "png: image too large (16000x16001)");
}

TEST(CodecAlpha, HasTransparencyScansEveryAlpha) {
  // For each width the single non-opaque alpha of 254 is placed at every position in turn, so no
  // position, including the last, may be skipped.
  for (int n : {1, 15, 16, 17, 40}) {
    auto pix = SolidRGBA(n, 1, 0, 0, 0, 255);
    EXPECT_FALSE(hasTransparency(Image(n, 1, pix))) << n;
    for (int p = 0; p < n; ++p) {
      auto one = pix;
      one[p * 4 + 3] = 254;
      EXPECT_TRUE(hasTransparency(Image(n, 1, one))) << n << " " << p;
    }
  }
  // An empty image has no alphas, so it counts as opaque.
  EXPECT_FALSE(hasTransparency(Image(0, 0, {})));
}

}  // namespace
}  // namespace ovelis::sync

namespace ovelis::sync {
namespace {

// Buffers are reused for rasters of exactly the same byte size, never for another size.
TEST(RasterBuffers, ReusedOnlyForTheSameSize) {
  // The inner scope destroys the first raster, which returns its 4 MiB (1024 × 1024 × 4 bytes)
  // buffer for later rasters.
  std::uint8_t* first = nullptr;
  {
    auto r = Raster::Make(1024, 1024);
    ASSERT_TRUE(r.Pix);
    first = r.Pix.get();
    std::memset(first, 0xab, r.ByteSize());
  }
  // 1000 × 1000 × 4 bytes is a different size, so it must not get the freed buffer.
  auto other = Raster::Make(1000, 1000);
  EXPECT_NE(other.Pix.get(), first);
  // 2048 × 512 × 4 equals 1024 × 1024 × 4, so the freed buffer is handed out again, now with the
  // new width and height.
  auto same = Raster::Make(2048, 512);  // the same number of bytes
  EXPECT_EQ(same.Pix.get(), first);
  EXPECT_EQ(same.Width, 2048);
  EXPECT_EQ(same.Height, 512);
  // The reused buffer still holds the 0xab pattern, and the whole of it must be writable under the
  // new shape.
  std::memset(same.Pix.get(), 0, same.ByteSize());  // the whole buffer is writable (ASan checks it)
  auto small = Raster::Make(10, 10);
  ASSERT_TRUE(small.Pix);
  std::memset(small.Pix.get(), 0, small.ByteSize());
}

}  // namespace
}  // namespace ovelis::sync
