// The codec's libspng calls, all of them in png_spng.cpp: the reference decoder (the fallback of the
// fast one and the judge of every file it does not take), the reading of the chunks before the pixel
// data, the plain PNG writer and the zlib writer of packed scanlines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "sync/codec_detail.h"

namespace ovelis::sync::detail {

// What the chunks up to the first pixel data say, as libspng reads and checks them.
struct PNGInfo {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint8_t BitDepth = 0;
  std::uint8_t ColorType = 0;
  std::uint8_t Interlace = 0;
  bool HasTRNS = false;
  std::uint16_t TrnsGray = 0, TrnsRed = 0, TrnsGreen = 0, TrnsBlue = 0;
  std::uint32_t TrnsEntries = 0;           // palette alpha values given
  std::array<std::uint8_t, 256> TrnsAlpha{};
  std::array<std::array<std::uint8_t, 3>, 256> Palette{};  // zero past the entries of PLTE
};

// False when libspng refuses the header or a chunk before the pixel data, or when the size breaks
// the limits; SpngDecodePNGTo then gives the error.
bool ReadPNGInfo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PNGInfo& info);

// Decodes with libspng alone.
base::Error SpngDecodePNGTo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink);

// Packed scanlines without filter bytes, in the layout the colour type and depth give.
struct PackedPNG {
  int Width = 0;
  int Height = 0;
  int ColorType = 6;
  int BitDepth = 8;
  const std::uint8_t* Data = nullptr;
  std::size_t RowBytes = 0;
  std::span<const std::array<std::uint8_t, 3>> Palette;
  std::span<const std::uint8_t> PaletteAlpha;  // leading palette entries' alpha; empty = opaque
};

// A PNG written by libspng over zlib: `level` 0-9, adaptive filters or none, and zlib's filtered
// strategy with the adaptive filters. The window is cut to the data's size.
base::Result<std::vector<std::uint8_t>> SpngWritePNG(const PackedPNG& p, int level, bool adaptiveFilters);

}  // namespace ovelis::sync::detail
