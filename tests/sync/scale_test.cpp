/*
 * Checks the relay down-scaler. relaySize and fitsRelayBudget choose an output size from a maximum
 * width and a pixel budget, and ResampleBox3 averages sampled source pixels. ScaleDown and
 * scaleDown turn an image record into a smaller JPEG or PNG record. Test inputs are made by
 * encoding RGBA buffers through the codec, and scaled results are checked by decoding their bytes
 * again. A record that needs no scaling, or cannot be decoded, must come back as the very same
 * pointer.
 */
#include "sync/scale.h"

#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "sync/codec.h"

namespace ovelis::sync {
namespace {

using testing::NoiseRGBA;
using testing::Record;
using testing::SolidRGBA;

using Bytes = std::vector<std::uint8_t>;

// Wraps the PNG encoding of rgba in a png record. The alpha argument sets the record's alpha flag
// apart from the pixels, which the transparency cases rely on.
ImagePtr PNGRecord(int w, int h, const Bytes& rgba, bool alpha) {
  auto png = EncodePNG(DecodedImage{w, h, rgba});
  EXPECT_TRUE(png.Ok()) << png.err.Text();
  return Record("png", png.value, w, h, alpha);
}

TEST(RelaySize, WidthAndPixelBudget) {
  struct Case {
    int w, h, maxWidth;
    std::int64_t budget;
    int wantW, wantH;
  };
  const Case cases[] = {
      {4000, 3000, 1000, 24000000, 1000, 750},
      {8000, 6000, 10000, 24000000, 5657, 4243},  // 48 million pixels: budget alone
      {8000, 6000, 4000, 24000000, 4000, 3000},   // width first, then within budget
      {100, 100, 1000, 2500, 50, 50},
      {10000, 1, 1000, 24000000, 1000, 1},         // 0.1 rounds to 0, kept at 1
      {1, 10000, 1000, 100, 1, 1000},              // 0.1 wide rounds to 0, kept at 1
      {3, 2, 2, 24000000, 2, 1},                   // 1.33 rounds down
      {3, 5, 2, 24000000, 2, 3},                   // 3.33 rounds down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Every case is over the width or the budget, so each must be resized. For example, 8000 ×
    // 6000 scaled by √(24M / 48M) ≈ 0.7071 gives 5656.9 × 4242.6, which is expected as 5657 ×
    // 4243.
    EXPECT_FALSE(fitsRelayBudget(c.w, c.h, c.maxWidth, c.budget));
    auto got = relaySize(c.w, c.h, c.maxWidth, c.budget);
    EXPECT_EQ(got.Width, c.wantW);
    EXPECT_EQ(got.Height, c.wantH);
  }
  EXPECT_TRUE(fitsRelayBudget(1000, 750, 1000, 24000000));
  // The budget is inclusive: exactly 24 million pixels fits, and one more row does not.
  EXPECT_TRUE(fitsRelayBudget(6000, 4000, 6000, 24000000));
  EXPECT_FALSE(fitsRelayBudget(6000, 4001, 6000, 24000000));
  EXPECT_FALSE(fitsRelayBudget(1001, 1, 1000, 24000000));
  EXPECT_FALSE(fitsRelayBudget(70000, 70000, 100000, 24000000));  // area beyond 32 bits
}

// Each output pixel averages a 3 × 3 grid of samples spread over its source cell, truncating.
TEST(ResampleBox3, SamplesAndTruncates) {
  {
    // 3 × 3 → 1 × 1: all nine pixels, sums 9k + 8 truncate to k.
    Bytes pix(9 * 4);
    for (int i = 0; i < 9; ++i) {
      pix[i * 4] = std::uint8_t(i == 0 ? 18 : 10);   // 98 / 9 = 10.9
      pix[i * 4 + 1] = std::uint8_t(i);              // 36 / 9 = 4
      pix[i * 4 + 2] = 255;
      pix[i * 4 + 3] = std::uint8_t(i == 8 ? 0 : 255);  // 2040 / 9 = 226.7
    }
    auto out = ResampleBox3(DecodedImage{3, 3, pix}, 1, 1);
    EXPECT_EQ(out.Pix, (Bytes{10, 4, 255, 226}));
  }
  {
    // 5 × 1 → 2 × 1: step 2.5 samples columns 0, 1, 2 and 2, 3, 4; the single row three times.
    Bytes pix;
    const std::uint8_t vals[5] = {10, 20, 31, 40, 100};
    for (auto v : vals) pix.insert(pix.end(), {v, std::uint8_t(v / 2), 0, 255});
    auto out = ResampleBox3(DecodedImage{5, 1, pix}, 2, 1);
    // (10+20+31)×3/9 = 20.3; (31+40+100)×3/9 = 57
    EXPECT_EQ(out.Pix, (Bytes{20, 10, 0, 255, 57, 28, 0, 255}));
  }
  {
    // 8 × 1 → 2 × 1: step 4 samples columns 0, 2, 3 and 4, 6, 7; columns 1 and 5 are skipped.
    Bytes pix(8 * 4, 0);
    // Only columns 1 and 5 are bright, so sampling either of them would pull the average far above
    // 9.
    for (int x = 0; x < 8; ++x) pix[x * 4] = std::uint8_t(x == 1 || x == 5 ? 250 : 9);
    auto out = ResampleBox3(DecodedImage{8, 1, pix}, 2, 1);
    EXPECT_EQ(out.Pix[0], 9);
    EXPECT_EQ(out.Pix[4], 9);
  }
}

TEST(ScaleDown, ReturnsTheInputWhenNothingIsToBeDone) {
  const auto small = PNGRecord(1000, 750, SolidRGBA(1000, 750, 5, 6, 7, 255), false);
  // Records that claim to be large but whose bytes are small or undecodable.
  const auto claimsLargeDecodesSmall = PNGRecord(10, 10, SolidRGBA(10, 10, 5, 6, 7, 255), false);
  // A copy that keeps the 10 × 10 PNG bytes but claims 5000 × 5000. Decoding shows that it already
  // fits, so it must come back unscaled.
  auto lying = std::make_shared<ImageData>(*claimsLargeDecodesSmall);
  lying->Width = 5000;
  lying->Height = 5000;
  const ImagePtr lyingPtr = lying;
  const auto webp = Record("webp", Bytes(100, 1), 5000, 5000, false);
  const auto corrupt = Record("png", Bytes(100, 1), 5000, 5000, false);

  // EXPECT_EQ on the shared pointers checks identity, so each unscaled case must return the input
  // object itself.
  EXPECT_EQ(ScaleDown(small, 1000), small);
  EXPECT_EQ(ScaleDown(lyingPtr, 1000), lyingPtr);
  EXPECT_EQ(ScaleDown(webp, 1000), webp);
  EXPECT_EQ(ScaleDown(corrupt, 1000), corrupt);
  EXPECT_EQ(ScaleDown(nullptr, 1000), nullptr);
  EXPECT_EQ(ScaleDown(small, 0), small);
  EXPECT_EQ(ScaleDown(small, -5), small);
  // A zero or negative pixel budget leaves the record alone, just as a zero or negative width
  // does.
  EXPECT_EQ(scaleDown(small, 10, 0, 90), small);
  EXPECT_EQ(scaleDown(small, 10, -1, 90), small);
}

TEST(ScaleDown, ShrinksToTheWidthAsJPEG) {
  const auto in = Record("jpeg", EncodeJPEG(DecodedImage{4000, 3000, SolidRGBA(4000, 3000, 200, 40, 90, 255)}, 80).value,
                         4000, 3000, false);
  const auto out = ScaleDown(in, 1000);
  ASSERT_NE(out, in);
  EXPECT_EQ(out->Width, 1000);
  EXPECT_EQ(out->Height, 750);
  EXPECT_EQ(out->Format, "jpeg");
  EXPECT_FALSE(out->HasAlpha);
  EXPECT_EQ(out->ArtboardID, "a1");
  EXPECT_EQ(out->CapturedAt, in->CapturedAt);
  auto dec = DecodeJPEG(out->Bytes);
  ASSERT_TRUE(dec.Ok());
  EXPECT_EQ(dec.value.Width, 1000);
  EXPECT_EQ(dec.value.Height, 750);
  // A solid colour survives JPEG within 4 per channel.
  EXPECT_NEAR(dec.value.Pix[0], 200, 4);
  EXPECT_NEAR(dec.value.Pix[1], 40, 4);
  EXPECT_NEAR(dec.value.Pix[2], 90, 4);
}

TEST(ScaleDown, KeepsSurvivingTransparencyAsExactPNG) {
  struct Case {
    const char* name;
    Bytes pix;  // 5 × 1
    bool hasAlpha;
    std::string wantFormat;
    bool wantAlpha;
  };
  Bytes translucent;
  const std::uint8_t alphas[5] = {255, 255, 255, 40, 200};
  for (int x = 0; x < 5; ++x) translucent.insert(translucent.end(), {std::uint8_t(x * 50), 7, 9, alphas[x]});
  // PNG output needs both the record's alpha flag and some output pixel with alpha below 255; in
  // every other case the result is JPEG.
  const Case cases[] = {
      {"transparent", translucent, true, "png", true},
      {"flag off: JPEG regardless", translucent, false, "jpeg", false},
      {"flag on but opaque", SolidRGBA(5, 1, 1, 2, 3, 255), true, "jpeg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = PNGRecord(5, 1, c.pix, c.hasAlpha);
    const auto out = scaleDown(in, 2, 24000000, 90);
    ASSERT_NE(out, in);
    EXPECT_EQ(out->Format, c.wantFormat);
    EXPECT_EQ(out->HasAlpha, c.wantAlpha);
    EXPECT_EQ(out->Width, 2);
    EXPECT_EQ(out->Height, 1);
    if (c.wantAlpha) {
      auto dec = DecodePNG(out->Bytes);
      ASSERT_TRUE(dec.Ok());
      // columns 0,1,2 and 2,3,4: R (0+50+100)/3 = 50, (100+150+200)/3 = 150; A 255, 165
      EXPECT_EQ(dec.value.Pix, (Bytes{50, 7, 9, 255, 150, 7, 9, 165}));
    }
  }
  // Transparency that falls between the samples does not survive.
  Bytes skipped = SolidRGBA(8, 1, 1, 2, 3, 255);
  skipped[1 * 4 + 3] = 0;
  // Step 4 samples columns 0, 2, 3 and 4, 6, 7, so the zero alpha in column 1 never reaches the
  // output.
  const auto out = scaleDown(PNGRecord(8, 1, skipped, true), 2, 24000000, 90);
  EXPECT_EQ(out->Format, "jpeg");
  EXPECT_FALSE(out->HasAlpha);
}

TEST(ScaleDown, PixelBudgetAndQuality) {
  const auto in = PNGRecord(100, 80, NoiseRGBA(100, 80), false);
  // 8000 pixels against a budget of 2000 halves each side, giving 50 × 40. The noise makes the
  // quality difference show up in the JPEG size.
  const auto lo = scaleDown(in, 1000, 2000, 30);
  const auto hi = scaleDown(in, 1000, 2000, 95);
  ASSERT_NE(lo, in);
  EXPECT_EQ(lo->Width, 50);
  EXPECT_EQ(lo->Height, 40);
  EXPECT_EQ(lo->Format, "jpeg");
  EXPECT_LT(lo->Bytes.size(), hi->Bytes.size());
}

}  // namespace
}  // namespace ovelis::sync
