// One artboard edit makes the same bytes on every system the service is built for: the keyframe
// file and the delta frame are digested and compared with digests recorded from the Linux build.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>

#include "platform/digest.h"
#include "sync/delta.h"
#include "sync/design_images.h"
#include "sync/encoder.h"

namespace ovelis::sync {
namespace {

std::string HexDigest(std::span<const std::uint8_t> bytes) {
  auto d = platform::Sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string out;
  for (auto b : d) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

// When the encoding changes on purpose, the failure prints the new digests: record them here, from
// the Linux build, and the Windows build must then agree with them.
constexpr char kKeyframeDigest[] = "ed2417d3724104ee4282d113fe6f6bcf56a4b6310a8f8872234d872bf2f091e2";
constexpr char kDeltaDigest[] = "e97019aefab856e6cfb14a9372d2479166e730adef8e36c69c24c9e1afd5476b";

TEST(FrameBytes, OneEditEncodesToTheRecordedBytesOnEverySystem) {
  auto page = testimg::Page::Make(1280, 800, 7);
  page.transparentCorner = true;  // stays PNG: the lossless path plug-ins use most
  auto before = page.Draw();
  std::mt19937 rng(11);
  testimg::ApplyEdit(page, testimg::kText, 1, rng);
  auto after = page.Draw();

  DeltaEncoder enc;
  auto first = EncodePixmap("ab", "rgba8", before.w, before.h, before.px);
  auto second = EncodePixmap("ab", "rgba8", after.w, after.h, after.px);
  ASSERT_TRUE(first.Ok() && second.Ok());
  ASSERT_EQ(first.value.Format, "png");
  auto k = std::make_shared<ImageData>(std::move(first.value));
  auto d = std::make_shared<ImageData>(std::move(second.value));
  ASSERT_TRUE(enc.Decide(k).Keyframe);
  auto delta = enc.Decide(d);
  ASSERT_FALSE(delta.Keyframe || delta.Unchanged) << "a one-line text edit goes as a delta";

  EXPECT_EQ(HexDigest(k->Bytes), kKeyframeDigest) << "keyframe file (" << k->Bytes.size() << " bytes)";
  EXPECT_EQ(HexDigest(delta.Delta), kDeltaDigest) << "delta frame (" << delta.Delta.size() << " bytes)";
}

}  // namespace
}  // namespace ovelis::sync
