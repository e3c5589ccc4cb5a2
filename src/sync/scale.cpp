/*
 * Shrinks an encoded image to fit a maximum width and a pixel-area budget before it goes to the
 * relay. scaleDown first checks the stored size, then decodes and checks the decoded size. It then
 * takes the target size from relaySize, which rounds relayScale's factor, resamples with
 * ResampleBox3 and re-encodes as JPEG or PNG. Any failure along the way returns the input
 * unchanged.
 */
#include "sync/scale.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace ovelis::sync {

bool fitsRelayBudget(int w, int h, int maxWidth, std::int64_t maxPixels) {
  return w <= maxWidth && static_cast<std::int64_t>(w) * h <= maxPixels;
}

// Width is fitted first, then area. Example: 4000 × 3000 with maxWidth 2000 and 1,000,000 pixels
// gives s = 0.5 and an area of 3,000,000, so s becomes 0.5 × sqrt(1/3) ≈ 0.289, about 1155 × 866.
double relayScale(int w, int h, int maxWidth, std::int64_t maxPixels) {
  double s = 1;
  if (w > maxWidth) s = static_cast<double>(maxWidth) / static_cast<double>(w);
  const double area = static_cast<double>(w) * static_cast<double>(h) * s * s;
  if (area > static_cast<double>(maxPixels)) s *= std::sqrt(static_cast<double>(maxPixels) / area);
  return s;
}

ScaledSize relaySize(int w, int h, int maxWidth, std::int64_t maxPixels) {
  const double s = relayScale(w, h, maxWidth, maxPixels);
  // Adding 0.5 before truncation rounds to nearest, and max(1, …) keeps a very thin image from
  // reaching zero on one side, which ResampleBox3 does not accept.
  return {std::max(1, static_cast<int>(w * s + 0.5)), std::max(1, static_cast<int>(h * s + 0.5))};
}

DecodedImage ResampleBox3(const DecodedImage& src, int nw, int nh) {
  DecodedImage dst;
  dst.Width = nw;
  dst.Height = nh;
  dst.Pix.resize(static_cast<std::size_t>(nw) * nh * 4);
  const double sx = static_cast<double>(src.Width) / nw;
  const double sy = static_cast<double>(src.Height) / nh;
  const std::size_t stride = static_cast<std::size_t>(src.Width) * 4;
  // Sample positions depend only on the output column or row: compute them once.
  std::vector<std::size_t> cols(static_cast<std::size_t>(nw) * 3);
  for (int x = 0; x < nw; ++x) {
    for (int m = 0; m < 3; ++m) {
      // The three samples sit at the centres of thirds of the source span. With sx = 3 they land
      // on columns 3x, 3x+1 and 3x+2. Clamping keeps the edge inside the image, and the offsets
      // are stored in bytes.
      const int c = static_cast<int>((m + 0.5) * sx / 3 + x * sx);
      cols[x * 3 + m] = static_cast<std::size_t>(std::clamp(c, 0, src.Width - 1)) * 4;
    }
  }
  const std::uint8_t* rows[3];
  std::uint8_t* out = dst.Pix.data();
  for (int y = 0; y < nh; ++y) {
    for (int k = 0; k < 3; ++k) {
      const int r = static_cast<int>((k + 0.5) * sy / 3 + y * sy);
      rows[k] = src.Pix.data() + static_cast<std::size_t>(std::clamp(r, 0, src.Height - 1)) * stride;
    }
    for (int x = 0; x < nw; ++x, out += 4) {
      const std::size_t* cx = &cols[x * 3];
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (const std::uint8_t* row : rows) {
        for (int m = 0; m < 3; ++m) {
          const std::uint8_t* p = row + cx[m];
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
      // Each channel sums nine 8-bit samples (at most 2,295), and the division truncates.
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(sum[c] / 9);
    }
  }
  return dst;
}

ImagePtr scaleDown(const ImagePtr& image, int maxWidth, std::int64_t maxPixels, int quality) {
  if (!image || maxWidth <= 0 || maxPixels <= 0) return image;
  // The stored dimensions let an image that already fits skip decoding.
  if (fitsRelayBudget(image->Width, image->Height, maxWidth, maxPixels)) return image;
  auto dec = decodeImage(*image);
  if (!dec.Ok()) return image;
  const int w = dec.value.Width, h = dec.value.Height;
  // Checked again with the decoded size, since that is what the resampler works on.
  if (fitsRelayBudget(w, h, maxWidth, maxPixels)) return image;
  const auto [nw, nh] = relaySize(w, h, maxWidth, maxPixels);
  DecodedImage scaled = ResampleBox3(dec.value, nw, nh);
  dec.value.Pix = {};  // the full-size pixels are by far the largest buffer; drop them early
  const bool alpha = image->HasAlpha && hasTransparency(scaled);
  auto bytes = alpha ? EncodePNG(scaled) : EncodeJPEG(scaled, quality);
  if (!bytes.Ok()) return image;
  auto out = std::make_shared<ImageData>();
  // Only the size, format, bytes and alpha flag differ from the input; the artboard id and capture
  // time carry over.
  out->ArtboardID = image->ArtboardID;
  out->Width = nw;
  out->Height = nh;
  out->Format = alpha ? "png" : "jpeg";
  out->Bytes = std::move(bytes.value);
  out->CapturedAt = image->CapturedAt;
  out->HasAlpha = alpha;
  return out;
}

ImagePtr ScaleDown(const ImagePtr& image, int maxWidth) {
  return scaleDown(image, maxWidth, kRelayPixelBudget, kRelayJPEGQuality);
}

}  // namespace ovelis::sync
