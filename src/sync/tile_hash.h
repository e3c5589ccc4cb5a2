// Per-tile fingerprints of a decoded image. The bytes of a tile are the high bytes of its pixels'
// 16-bit alpha-premultiplied R, G, B, A values, pixel by pixel, row by row. Each row is read as
// 8-byte little-endian words (a last half word zero-extended); word j of a row updates lane j mod 4
// of xxHash64's four lanes (seed 0), and the lanes are merged and mixed with the tile's byte count
// as xxHash64 finishes. The hashes only tell which tiles changed and never leave the process.
#pragma once

#include <cstdint>
#include <vector>

#include "base/asio.h"
#include "sync/codec.h"

namespace ovelis::sync {

inline constexpr int kTileSize = 128;

inline constexpr int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// Hashes of every tile, by tile index (row * cols + col). `opaque` promises that every alpha byte
// is 255, which skips the premultiplication checks. Large images are hashed with the help of
// tasks on `pool` when one is given.
std::vector<std::uint64_t> HashTiles(const RgbaView& img, bool opaque, const asio::any_io_executor& pool = {});

// Hashes the tiles of one band (tile row) into out[band * cols ...], out holding the whole grid.
// Only the band's own pixel rows are read, so a band can be hashed as soon as it is decoded.
// Unless `opaque`, answers whether the band has a pixel that is not fully opaque.
bool HashBand(const RgbaView& img, int band, bool opaque, std::uint64_t* out);

// The high byte of the 16-bit premultiplied value of channel c under alpha a (both 8-bit, not
// premultiplied): c16 = c * 0x101 scaled by a16 / 0xffff.
inline std::uint8_t PremultipliedHigh(std::uint8_t c, std::uint8_t a) {
  return std::uint8_t((std::uint32_t(c) * 0x101u * a / 0xffu) >> 8);
}

}  // namespace ovelis::sync
