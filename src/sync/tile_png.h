// The PNG writer behind delta tiles: files as small as a bounded effort allows, since every
// changed tile of every edit travels to every viewer.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "sync/codec.h"

namespace ovelis::sync {

// A lossless PNG of the pixels in the most compact colour model that holds them exactly (palette
// with 1-8 bit indexes, grey, RGB or RGBA) with filters and deflate settings chosen per model,
// deflated by libdeflate.
base::Result<std::vector<std::uint8_t>> EncodeRasterPNG(const RgbaView& img);
// The same colour models written by libspng over zlib, as tiles were before; for comparison.
base::Result<std::vector<std::uint8_t>> EncodeRasterPNGZlib(const RgbaView& img);
// A plain RGBA PNG with adaptive filters and default compression (libspng, zlib), the way most
// design tools write their exports.
base::Result<std::vector<std::uint8_t>> EncodePlainRasterPNG(const RgbaView& img);

namespace detail {
// For benchmarks: EncodeRasterPNG writes through zlib (EncodeRasterPNGZlib), as tiles were before.
void UseZlibTiles(bool on);
}  // namespace detail

}  // namespace ovelis::sync
