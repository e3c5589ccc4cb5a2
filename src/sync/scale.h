// Down-scaling to a width and pixel budget for the cloud relay.
#pragma once

#include <cstdint>

#include "sync/codec.h"
#include "sync/image_data.h"

namespace ovelis::sync {

inline constexpr std::int64_t kRelayPixelBudget = 24000000;
inline constexpr int kRelayJPEGQuality = 90;

// scaleDown(image, maxWidth, kRelayPixelBudget, kRelayJPEGQuality).
ImagePtr ScaleDown(const ImagePtr& image, int maxWidth);

// At most maxWidth wide and maxPixels in area, keeping the aspect ratio; JPEG of the given quality
// unless transparency survives the scaling (then PNG). The input itself when it already fits, when
// a limit is not positive or when anything fails.
ImagePtr scaleDown(const ImagePtr& image, int maxWidth, std::int64_t maxPixels, int quality);

// The scale factor that fits w × h into the limits.
double relayScale(int w, int h, int maxWidth, std::int64_t maxPixels);
bool fitsRelayBudget(int w, int h, int maxWidth, std::int64_t maxPixels);
// The scaled size: each side rounded to nearest, at least 1.
struct ScaledSize {
  int Width = 0;
  int Height = 0;
};
ScaledSize relaySize(int w, int h, int maxWidth, std::int64_t maxPixels);

// 3 × 3 box-filter resampling of a whole image to nw × nh (both at least 1).
DecodedImage ResampleBox3(const DecodedImage& src, int nw, int nh);

}  // namespace ovelis::sync
