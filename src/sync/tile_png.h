// The PNG writer behind delta tiles: files as small as a bounded effort allows, since every
// changed tile of every edit travels to every viewer.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "sync/codec.h"

namespace ovelis::sync {

// A lossless PNG of the pixels in the most compact colour model that holds them exactly (palette
// with 1-8 bit indexes, grey, RGB or RGBA) with filters and deflate settings chosen per model.
base::Result<std::vector<std::uint8_t>> EncodeRasterPNG(const RgbaView& img);
// A plain RGBA PNG with adaptive filters and default compression.
base::Result<std::vector<std::uint8_t>> EncodePlainRasterPNG(const RgbaView& img);

}  // namespace ovelis::sync
