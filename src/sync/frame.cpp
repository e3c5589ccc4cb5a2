/*
 * Parses and applies binary frames: a 4-byte header (marker, kind, big-endian 16-bit metadata
 * length), the metadata JSON, then either one image file (keyframe) or a tile index of 8-byte
 * entries followed by the tile data (delta). ParseFrame checks the whole layout and returns spans
 * into the caller's bytes, which must outlive the result. FrameDecoder::Apply then decodes the
 * pixels and either replaces a canvas through store or patches an existing one in place. Canvases
 * are keyed per artboard and canvas size; store caps how many sizes each artboard keeps, and
 * current_ remembers the size the artboard's last frame used.
 */
#include "sync/frame.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sync/tile_hash.h"

namespace ovelis::sync {
namespace {

// Big-endian readers; the caller must already have checked that 2 or 4 bytes are there.
std::uint32_t GetU16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

base::Error Bad(const std::string& why) { return base::Error::New("bad frame: " + why); }

}  // namespace

// Parsing with exceptions off, so malformed text comes back as a discarded value instead of
// throwing.
base::Result<KeyframeMeta> ParseKeyframeMeta(std::string_view json) {
  auto j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error::New("frame metadata is not a JSON object");
  KeyframeMeta m;
  auto id = j.find("artboardId");
  if (id == j.end() || !id->is_string()) return base::Error::New("frame metadata: missing artboardId");
  m.ArtboardID = id->get<std::string>();
  struct field {
    const char* key;
    int* dst;
  };
  // Each of these six keys must be a present integer in [0, INT_MAX]; other keys are ignored. For
  // example, "tileSize": -1 fails the range test, and 3000000000 is caught by the unsigned test
  // before it could wrap.
  const field fields[] = {{"gridCols", &m.GridCols},   {"gridRows", &m.GridRows},
                          {"tileSize", &m.TileSize},   {"tileCount", &m.TileCount},
                          {"canvasWidth", &m.CanvasWidth}, {"canvasHeight", &m.CanvasHeight}};
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end() || !it->is_number_integer()) {
      return base::Error::New(std::string("frame metadata: missing or non-integer ") + f.key);
    }
    // Unsigned values above the signed range come back from get<std::int64_t> wrapped; test first.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT_MAX)) {
      return base::Error::New(std::string("frame metadata: ") + f.key + " out of range");
    }
    std::int64_t v = it->get<std::int64_t>();
    if (v < 0 || v > INT_MAX) return base::Error::New(std::string("frame metadata: ") + f.key + " out of range");
    *f.dst = int(v);
  }
  return m;
}

base::Result<ParsedFrame> ParseFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return Bad("shorter than its header");
  if (frame[0] != kFrameMarker) return Bad("unknown format marker");
  if (frame[1] != kFrameKeyframe && frame[1] != kFrameDelta) return Bad("unknown frame kind");
  // At most 65535 bytes of metadata; frame.size() is at least 4 here, so the subtraction below
  // cannot wrap.
  const std::size_t metaLen = GetU16(frame.data() + 2);
  if (frame.size() - 4 < metaLen) return Bad("metadata runs past the end");
  auto meta = ParseKeyframeMeta(
      std::string_view(reinterpret_cast<const char*>(frame.data() + 4), metaLen));
  if (!meta.Ok()) return base::Error::Wrap("bad frame", meta.err);
  ParsedFrame out;
  out.Meta = meta.value;
  const KeyframeMeta& m = out.Meta;
  if (m.TileSize != kDeltaTileSize) return Bad("tile size is not 128");
  if (m.CanvasWidth <= 0 || m.CanvasHeight <= 0) return Bad("empty canvas");
  // For a 300x130 canvas with 128-pixel tiles the grid must be exactly 3 columns by 2 rows.
  if (m.GridCols != CeilDiv(m.CanvasWidth, kDeltaTileSize) || m.GridRows != CeilDiv(m.CanvasHeight, kDeltaTileSize)) {
    return Bad("grid does not match the canvas");
  }
  std::span<const std::uint8_t> rest = frame.subspan(4 + metaLen);

  if (frame[1] == kFrameKeyframe) {
    out.Kind = FrameKind::Keyframe;
    // A keyframe carries no tile index: everything after the metadata is the image file.
    if (m.TileCount != 0) return Bad("keyframe with tiles");
    if (rest.empty()) return Bad("keyframe without an image");
    out.Image = rest;
    return out;
  }

  out.Kind = FrameKind::Delta;
  const std::size_t n = std::size_t(m.TileCount);
  if (n == 0) return Bad("delta without tiles");
  // Dividing instead of multiplying keeps 8 * n from overflowing. Each entry is column (u16), row
  // (u16) and an offset (u32) into the data area that follows the index.
  if (n > rest.size() / 8) return Bad("tile index runs past the end");
  const std::uint8_t* index = rest.data();
  std::span<const std::uint8_t> data = rest.subspan(8 * n);
  out.Tiles.reserve(n);
  std::int64_t lastTile = -1;
  std::uint32_t prevOff = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* e = index + 8 * k;
    const int col = int(GetU16(e)), row = int(GetU16(e + 2));
    const std::uint32_t off = GetU32(e + 4);
    if (col >= m.GridCols || row >= m.GridRows) return Bad("tile outside the grid");
    // Row-major position; requiring it to rise strictly also rules out duplicate tiles.
    const std::int64_t tile = std::int64_t(row) * m.GridCols + col;
    if (tile <= lastTile) return Bad("tiles not in ascending order");
    lastTile = tile;
    // Offsets 0, 100 with 250 data bytes give tiles of 100 and 150 bytes. Strictly rising offsets,
    // together with the last one lying below data.size(), mean no tile is empty.
    if (k == 0 ? off != 0 : off <= prevOff) return Bad("tile offsets not ascending from 0");
    if (off >= data.size()) return Bad("tile offset past the end");
    // A tile's length is known only once the next entry's offset is read, so each entry closes the
    // previous tile.
    if (k > 0) out.Tiles.back().Data = data.subspan(prevOff, off - prevOff);
    out.Tiles.push_back({col, row, {}});
    prevOff = off;
  }
  out.Tiles.back().Data = data.subspan(prevOff);
  return out;
}

base::Error FrameDecoder::Apply(std::span<const std::uint8_t> frame, std::string* artboardID) {
  auto parsed = ParseFrame(frame);
  if (!parsed.Ok()) return parsed.err;
  const ParsedFrame& f = parsed.value;
  const KeyframeMeta& m = f.Meta;
  const std::string key = BaselineKey(m.ArtboardID, m.CanvasWidth, m.CanvasHeight);

  if (f.Kind == FrameKind::Keyframe) {
    // The keyframe image is bounded by maxPixels_ and must match the canvas size exactly.
    auto img = DecodeRasterSniff(f.Image, maxPixels_);
    if (!img.Ok()) return base::Error::Wrap("keyframe image", img.err);
    if (img.value.Width != m.CanvasWidth || img.value.Height != m.CanvasHeight) {
      return Bad("keyframe image size differs from the canvas");
    }
    Canvas c;
    c.Width = img.value.Width;
    c.Height = img.value.Height;
    c.Pix.assign(img.value.Pix.get(), img.value.Pix.get() + img.value.ByteSize());
    store(m.ArtboardID, key, std::move(c));
    if (artboardID) *artboardID = m.ArtboardID;
    return {};
  }

  auto it = canvases_.find(key);
  if (it == canvases_.end()) return Bad("delta for a canvas never received");
  // Decode every tile first so a bad tile leaves the canvas untouched.
  std::vector<Raster> tiles;
  tiles.reserve(f.Tiles.size());
  for (const auto& t : f.Tiles) {
    // Tiles along the right and bottom edges are cut to the canvas: on a 300-pixel-wide canvas,
    // column 2 starts at x0 = 256, so its tile must be 44 pixels wide.
    auto img = DecodeRasterSniff(t.Data, std::uint64_t(kDeltaTileSize) * kDeltaTileSize);
    if (!img.Ok()) return base::Error::Wrap("delta tile", img.err);
    const int x0 = t.Col * kDeltaTileSize, y0 = t.Row * kDeltaTileSize;
    const int w = std::min(m.CanvasWidth, x0 + kDeltaTileSize) - x0;
    const int h = std::min(m.CanvasHeight, y0 + kDeltaTileSize) - y0;
    if (img.value.Width != w || img.value.Height != h) return Bad("tile size differs from its place");
    tiles.push_back(std::move(img.value));
  }
  Canvas& c = it->second;
  // Second pass: every tile has passed its checks, so the rows are copied in at the tile's origin,
  // 4 bytes per pixel.
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const Raster& t = tiles[k];
    const int x0 = f.Tiles[k].Col * kDeltaTileSize, y0 = f.Tiles[k].Row * kDeltaTileSize;
    for (int y = 0; y < t.Height; ++y) {
      std::memcpy(c.Pix.data() + (std::size_t(y0 + y) * std::size_t(c.Width) + std::size_t(x0)) * 4, t.Row(y),
                  t.Stride());
    }
  }
  // A delta makes this size current for the artboard but leaves its place in order_ unchanged.
  current_[m.ArtboardID] = key;
  if (artboardID) *artboardID = m.ArtboardID;
  return {};
}

// order_ keeps each artboard's keys in order of first storage, and storing a known key again does
// not move it. Once the count exceeds kMaxBaselinesPerArtboard, the oldest key's canvas is
// dropped.
FrameDecoder::Canvas& FrameDecoder::store(const std::string& artboardID, const std::string& key, Canvas c) {
  auto& keys = order_[artboardID];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    keys.push_back(key);
    if (keys.size() > kMaxBaselinesPerArtboard) {
      canvases_.erase(keys.front());
      keys.erase(keys.begin());
    }
  }
  current_[artboardID] = key;
  return canvases_[key] = std::move(c);
}

// Null both when no frame of the artboard has been applied and when its canvas is no longer in
// canvases_.
const FrameDecoder::Canvas* FrameDecoder::Current(const std::string& artboardID) const {
  auto k = current_.find(artboardID);
  if (k == current_.end()) return nullptr;
  auto c = canvases_.find(k->second);
  return c == canvases_.end() ? nullptr : &c->second;
}

// Looks up the same key Apply builds, whether or not that size is current.
const FrameDecoder::Canvas* FrameDecoder::Find(const std::string& artboardID, int w, int h) const {
  auto c = canvases_.find(BaselineKey(artboardID, w, h));
  return c == canvases_.end() ? nullptr : &c->second;
}

}  // namespace ovelis::sync
