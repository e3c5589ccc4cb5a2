/*
 * Builds the two frame layouts (keyframe and tile delta) and decides, per image, which one a
 * viewer needs. DeltaEncoder keeps one baseline per artboard and size, keyed by BaselineKey,
 * holding tile hashes, the source image, a bounded list of older pictures, and, for the most
 * recent keys, the decoded pixels and a cache of encoded tile files. Decide first tries a byte
 * comparison against the baselines, then decodes and hashes (encoding a few changed tiles early),
 * records the new baseline, compares hashes with the previous one and assembles a delta from the
 * changed tiles. Since reuses the kept grids, pixels and cached tile files to build a delta for a
 * device that is behind. prev_, order_, withPixels_ and generation_ are shared under mu_; each
 * image's tileFiles and each decode's earlyTiles have their own mutex, and encodeEarly takes
 * early.mu before mu_.
 */
#include "sync/delta.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/parallel.h"
#include "sync/predecoded.h"
#include "sync/tile_hash.h"
#include "sync/tile_png.h"

namespace ovelis::sync {
namespace {

// Tile hashes come from the predecoded tiling but are indexed here as delta tiles, so both tilings
// must cover the same pixels.
static_assert(kDeltaTileSize == kTileSize);

// Writes the low 16 bits big-endian, so 0x1234 becomes 0x12 0x34; callers keep values within 16
// bits (metadata length at most 65535, column and row checked).
void PutU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

}  // namespace

// ordered_json keeps insertion order, which is what fixes the key order of the frame metadata.
std::string MarshalKeyframeMeta(const KeyframeMeta& m) {
  nlohmann::ordered_json j;
  j["artboardId"] = m.ArtboardID;
  j["gridCols"] = m.GridCols;
  j["gridRows"] = m.GridRows;
  j["tileSize"] = m.TileSize;
  j["tileCount"] = m.TileCount;
  j["canvasWidth"] = m.CanvasWidth;
  j["canvasHeight"] = m.CanvasHeight;
  // Ids come from plug-ins; a malformed UTF-8 sequence is replaced rather than failing the frame.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A board "a" at 800 by 600 gives "a@800x600", so each size of an artboard has its own baseline.
std::string BaselineKey(std::string_view artboardID, int w, int h) {
  std::string k(artboardID);
  k += '@';
  k += std::to_string(w);
  k += 'x';
  k += std::to_string(h);
  return k;
}

base::Result<std::vector<std::uint8_t>> EncodeKeyframe(const ImageData* img) {
  if (!img) return base::Error::New("encode keyframe: nil image");
  KeyframeMeta meta;
  meta.ArtboardID = img->ArtboardID;
  // Partial edge tiles count as whole: a width of 300 gives 3 columns of 128.
  meta.GridCols = CeilDiv(img->Width, kDeltaTileSize);
  meta.GridRows = CeilDiv(img->Height, kDeltaTileSize);
  meta.TileSize = kDeltaTileSize;
  meta.TileCount = 0;
  meta.CanvasWidth = img->Width;
  meta.CanvasHeight = img->Height;
  std::string js = MarshalKeyframeMeta(meta);
  // The metadata length is written as 16 bits, so larger JSON cannot be framed.
  if (js.size() > kMaxFrameMetaBytes) {
    return base::Error::New("metadata too large: " + std::to_string(js.size()) + " bytes");
  }
  std::vector<std::uint8_t> out;
  // The 4 is the marker, the frame kind and the 2-byte metadata length.
  out.reserve(4 + js.size() + img->Bytes.size());
  out.push_back(kFrameMarker);
  out.push_back(kFrameKeyframe);
  PutU16(out, std::uint32_t(js.size()));
  out.insert(out.end(), js.begin(), js.end());
  out.insert(out.end(), img->Bytes.begin(), img->Bytes.end());
  return out;
}

base::Result<std::vector<std::uint8_t>> AssembleDelta(const KeyframeMeta& meta, std::span<const EncodedTile> tiles) {
  KeyframeMeta m = meta;
  m.TileCount = int(tiles.size());
  std::string js = MarshalKeyframeMeta(m);
  if (js.size() > kMaxFrameMetaBytes) {
    return base::Error::New("delta metadata too large: " + std::to_string(js.size()) + " bytes");
  }
  std::uint64_t dataLen = 0;
  for (const auto& t : tiles) {
    // Column and row are written as u16 in the index entry.
    if (t.Col < 0 || t.Col > 0xffff || t.Row < 0 || t.Row > 0xffff) {
      return base::Error::New("delta tile position out of range");
    }
    // Every offset, including the last tile's, must fit in 32 bits.
    if (dataLen > 0xffffffffull) return base::Error::New("delta tile data too large");
    dataLen += t.Data.size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(4 + js.size() + 8 * tiles.size() + dataLen);
  out.push_back(kFrameMarker);
  out.push_back(kFrameDelta);
  PutU16(out, std::uint32_t(js.size()));
  out.insert(out.end(), js.begin(), js.end());
  // Offsets are relative to the start of the data area: tiles of 100 and 250 bytes get offsets 0
  // and 100, placed after the 8-byte index entries of every tile.
  std::uint32_t off = 0;
  for (const auto& t : tiles) {
    PutU16(out, std::uint32_t(t.Col));
    PutU16(out, std::uint32_t(t.Row));
    PutU32(out, off);
    off += std::uint32_t(t.Data.size());
  }
  for (const auto& t : tiles) out.insert(out.end(), t.Data.begin(), t.Data.end());
  return out;
}

base::Result<std::vector<std::uint8_t>> EncodeDeltaTile(const RgbaView& tile) {
  // The PNG is always encoded; a tile with transparency returns it even when it failed, since JPEG
  // cannot carry alpha.
  auto png = EncodeRasterPNG(tile);
  if (hasTransparency(tile)) return png;
  // A JPEG is taken only when twice its length is below the PNG's; its fixed headers alone rule
  // that out for small PNGs, so those skip the JPEG encoding.
  const std::size_t minJpeg = MinJPEGLength(kTileJPEGQuality);
  // With a minimum JPEG length of 600, a PNG of 1200 bytes or less is returned at once, as no JPEG
  // could be under half of it; a minimum of 0 skips this shortcut.
  if (png.Ok() && minJpeg > 0 && png.value.size() <= 2 * minJpeg) return png;
  auto jpg = EncodeJPEG(tile, kTileJPEGQuality);
  if (!png.Ok() && !jpg.Ok()) return png.err;
  if (!png.Ok()) return jpg;
  if (!jpg.Ok()) return png;
  // A 5000-byte PNG loses to a 2400-byte JPEG but wins against a 2600-byte one.
  if (2 * jpg.value.size() < png.value.size()) return jpg;
  return png;
}

DeltaEncoder::DeltaEncoder(std::uint64_t maxPixels, asio::any_io_executor pool)
    : maxPixels_(maxPixels), pool_(std::move(pool)) {}

void DeltaEncoder::Reset(const std::string& artboardID) {
  std::lock_guard lk(mu_);
  resetLocked(artboardID);
}

// Caller holds mu_; drops every size's baseline of the artboard, its pixel slot and its key list.
void DeltaEncoder::resetLocked(const std::string& artboardID) {
  auto it = order_.find(artboardID);
  if (it == order_.end()) return;
  for (const auto& key : it->second) {
    prev_.erase(key);
    std::erase(withPixels_, key);
  }
  order_.erase(it);
}

std::pair<std::shared_ptr<const DeltaEncoder::tileGrid>, std::shared_ptr<DeltaEncoder::tileFiles>>
DeltaEncoder::remember(const std::string& artboardID, const std::string& key, std::shared_ptr<const tileGrid> grid,
                       const ImagePtr& source, std::shared_ptr<const Predecoded> pixels) {
  std::lock_guard lk(mu_);
  // The key list holds the artboard's keys oldest first; a ninth key evicts the oldest key's
  // baseline altogether.
  auto& keys = order_[artboardID];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    keys.push_back(key);
    if (keys.size() > kMaxBaselinesPerArtboard) {
      prev_.erase(keys.front());
      std::erase(withPixels_, keys.front());
      keys.erase(keys.begin());
    }
  }
  baseline& b = prev_[key];
  std::shared_ptr<const tileGrid> prev = b.grid;
  // The replaced grid joins `older`; trimming at kKeptPictures leaves at most 31 older entries, 32
  // pictures with the baseline.
  if (b.grid) {
    b.older.push_back({b.source, b.grid});
    if (b.older.size() >= kKeptPictures) b.older.erase(b.older.begin());
  }
  b.grid = std::move(grid);
  b.source = source;
  // A new generation on every call lets sameAsBaseline see that a baseline was replaced while it
  // compared without the lock.
  b.generation = ++generation_;
  // Tile files belong to one image, so a fresh cache starts with each baseline.
  b.files = std::make_shared<tileFiles>();
  b.pixels = std::move(pixels);
  // Moves the key to the most recent end; the key pushed out past kKeysWithPixels loses only its
  // pixels, keeping its grid and history.
  std::erase(withPixels_, key);
  withPixels_.push_back(key);
  if (withPixels_.size() > kKeysWithPixels) {
    if (auto it = prev_.find(withPixels_.front()); it != prev_.end()) it->second.pixels.reset();
    withPixels_.erase(withPixels_.begin());
  }
  // The previous grid is null for a key seen for the first time.
  return {prev, b.files};
}

// True when the file is byte for byte the one a current baseline was made from. Deciding it in full
// would find the very same grid and answer unchanged, leaving the maps as they are, so the answer
// is given without decoding.
bool DeltaEncoder::sameAsBaseline(const ImageData& img) {
  // Candidates copy the source pointer so its bytes stay alive during the unlocked memcmp.
  struct candidate {
    std::string key;
    ImagePtr source;
    std::uint64_t generation;
  };
  std::vector<candidate> cands;
  {
    std::lock_guard lk(mu_);
    auto it = order_.find(img.ArtboardID);
    if (it == order_.end()) return false;
    for (const auto& key : it->second) {
      auto b = prev_.find(key);
      if (b == prev_.end() || !b->second.source) continue;
      const ImageData& src = *b->second.source;
      if (src.Format == img.Format && src.Bytes.size() == img.Bytes.size()) {
        cands.push_back({key, b->second.source, b->second.generation});
      }
    }
  }
  for (const auto& c : cands) {
    // The comparison runs without the lock; the generation check below notices a baseline that
    // was replaced meanwhile.
    if (c.source.get() != &img && !img.Bytes.empty() &&
        std::memcmp(c.source->Bytes.data(), img.Bytes.data(), img.Bytes.size()) != 0) {
      continue;
    }
    std::lock_guard lk(mu_);
    auto b = prev_.find(c.key);
    if (b != prev_.end() && b->second.generation == c.generation) return true;
  }
  return false;
}

namespace {

// Edge tiles are clipped: with width 300, column 2 starts at x 256 and is 44 wide; the view points
// into the raster with its full stride.
RgbaView TileView(const Raster& r, int col, int row) {
  const int x0 = col * kDeltaTileSize, y0 = row * kDeltaTileSize;
  const int x1 = std::min(r.Width, x0 + kDeltaTileSize), y1 = std::min(r.Height, y0 + kDeltaTileSize);
  return RgbaView{r.Row(y0) + std::size_t(x0) * 4, x1 - x0, y1 - y0, r.Stride()};
}

}  // namespace

// Called for each band as decoding finishes it, possibly from several pool tasks at once; the
// first call looks up the baseline grid once for all of them.
void DeltaEncoder::encodeEarly(earlyTiles& early, const std::string& artboardID, const Predecoded& px, int band) {
  std::shared_ptr<const tileGrid> prev;
  {
    std::lock_guard lk(early.mu);
    if (!early.looked) {
      early.looked = true;
      const std::string key = BaselineKey(artboardID, px.Pixels.Width, px.Pixels.Height);
      std::lock_guard lk2(mu_);
      if (auto it = prev_.find(key); it != prev_.end()) early.prev = it->second.grid;
    }
    prev = early.prev;
  }
  // A baseline of another shape gives no usable comparison, so nothing is encoded early.
  if (!prev || prev->hashes.size() != px.Hashes.size() || prev->cols != px.Cols) return;
  for (int col = 0; col < px.Cols; ++col) {
    // Tile indices are row-major: band times columns plus column.
    const int i = band * px.Cols + col;
    if (px.Hashes[std::size_t(i)] == prev->hashes[std::size_t(i)]) continue;
    {
      std::lock_guard lk(early.mu);
      // Slots are reserved under the lock before encoding, so at most kEarlyTiles encodings start
      // across all bands while the encoding itself runs unlocked.
      if (early.started >= kEarlyTiles) return;
      ++early.started;
    }
    auto enc = EncodeDeltaTile(TileView(px.Pixels, col, band));
    std::lock_guard lk(early.mu);
    early.done.emplace(i, std::move(enc));
  }
}

Decision DeltaEncoder::Decide(const ImagePtr& imgp, std::shared_ptr<const Predecoded> decoded) {
  Decision d;
  if (!imgp) {
    d.Keyframe = true;
    return d;
  }
  const ImageData& img = *imgp;
  if (sameAsBaseline(img)) {
    d.Unchanged = true;
    return d;
  }

  // Normalisation may have decoded this very image already; otherwise decode it here, hashing
  // each band on the pool while later ones decode, and encoding the first few changed tiles right
  // away so that a small edit is ready about when decoding ends.
  std::shared_ptr<const Predecoded> px = std::move(decoded);
  // A given decode of another size, or over the pixel limit, is dropped and the file decoded here
  // instead.
  if (px && (px->Pixels.Width != img.Width || px->Pixels.Height != img.Height ||
             std::uint64_t(px->Pixels.Width) * std::uint64_t(px->Pixels.Height) > maxPixels_)) {
    px = nullptr;
  }
  earlyTiles early;
  if (!px) {
    auto own = std::make_shared<Predecoded>();
    auto onBand = [&](const Predecoded& p, int band) { encodeEarly(early, img.ArtboardID, p, band); };
    // A true result from DecodeAndHash is taken as a failed decode: the artboard's baselines are
    // forgotten and a keyframe sent.
    if (DecodeAndHash(*own, img.Format, img.Bytes, maxPixels_, false, onBand, pool_)) {
      Reset(img.ArtboardID);
      d.Keyframe = true;
      return d;
    }
    px = std::move(own);
  }
  const Raster& r = px->Pixels;
  auto grid = std::make_shared<tileGrid>();
  grid->w = r.Width;
  grid->h = r.Height;
  grid->cols = px->Cols;
  grid->rows = px->Rows;
  grid->hashes = px->Hashes;

  // Pixels are kept for deltas to devices a few pictures behind, unless the image is huge.
  auto keep = r.ByteSize() <= kMaxPredecodedBytes ? px : nullptr;
  // The image becomes the baseline before the comparison, so it stays the baseline even when a
  // keyframe is answered below.
  auto [prev, files] = remember(img.ArtboardID, BaselineKey(img.ArtboardID, grid->w, grid->h), grid, imgp, keep);
  if (!prev || prev->cols != grid->cols || prev->rows != grid->rows || prev->w != grid->w || prev->h != grid->h ||
      prev->hashes.size() != grid->hashes.size()) {
    d.Keyframe = true;
    return d;
  }

  std::vector<int> changed;
  for (std::size_t i = 0; i < grid->hashes.size(); ++i) {
    if (grid->hashes[i] != prev->hashes[i]) changed.push_back(int(i));
  }
  if (changed.empty()) {
    d.Unchanged = true;
    return d;
  }
  // Of 100 tiles, 31 changed gives 0.31 and a keyframe; 30 still gives a delta.
  if (double(changed.size()) / double(grid->hashes.size()) > kDeltaThreshold) {
    d.Keyframe = true;
    return d;
  }

  // Tiles encoded early are taken as they are (a tile's file depends only on its own pixels).
  {
    // Failed early encodings are skipped and redone by encodeTiles; emplace keeps any file already
    // stored.
    std::lock_guard lk(files->mu);
    for (auto& [i, enc] : early.done) {
      if (enc.Ok()) files->files.emplace(i, std::make_shared<const std::vector<std::uint8_t>>(std::move(enc.value)));
    }
  }
  std::vector<EncodedTile> tiles;
  if (!encodeTiles(*px, *files, changed, tiles)) {
    d.Keyframe = true;
    return d;
  }
  auto frame = AssembleDelta(metaOf(img.ArtboardID, *grid), tiles);
  if (!frame.Ok()) {
    d.Keyframe = true;
    return d;
  }
  d.Delta = std::move(frame.value);
  return d;
}

KeyframeMeta DeltaEncoder::metaOf(const std::string& artboardID, const tileGrid& grid) {
  KeyframeMeta meta;
  meta.ArtboardID = artboardID;
  meta.GridCols = grid.cols;
  meta.GridRows = grid.rows;
  meta.CanvasWidth = grid.w;
  meta.CanvasHeight = grid.h;
  return meta;
}

// Column and row are derived from each index, cached files are copied, and the rest are encoded in
// parallel, each task writing only its own slots in tiles and errs, so no lock is needed there.
bool DeltaEncoder::encodeTiles(const Predecoded& px, tileFiles& files, const std::vector<int>& changed,
                               std::vector<EncodedTile>& tiles) {
  const int cols = px.Cols;
  tiles.assign(changed.size(), EncodedTile{});
  std::vector<int> todo;
  {
    std::lock_guard lk(files.mu);
    for (std::size_t i = 0; i < changed.size(); ++i) {
      tiles[i].Col = changed[i] % cols;
      tiles[i].Row = changed[i] / cols;
      auto it = files.files.find(changed[i]);
      if (it != files.files.end()) {
        tiles[i].Data = *it->second;
      } else {
        todo.push_back(int(i));
      }
    }
  }
  std::vector<base::Error> errs(todo.size());
  base::ParallelFor(pool_, todo.size(), [&](std::size_t k) {
    EncodedTile& t = tiles[std::size_t(todo[k])];
    auto enc = EncodeDeltaTile(TileView(px.Pixels, t.Col, t.Row));
    if (enc.Ok()) {
      t.Data = std::move(enc.value);
    } else {
      errs[k] = enc.err;
    }
  });
  // A single failed tile fails the whole set, and nothing from this call is cached.
  for (const auto& e : errs) {
    if (e) return false;
  }
  std::lock_guard lk(files.mu);
  // Tiles stay in `changed` order, which is ascending index as AssembleDelta expects; emplace
  // keeps a file another caller stored meanwhile.
  for (int i : todo) {
    const EncodedTile& t = tiles[std::size_t(i)];
    files.files.emplace(changed[std::size_t(i)], std::make_shared<const std::vector<std::uint8_t>>(t.Data));
  }
  return true;
}

// Starts from keyframe, so every early return answers it.
Decision DeltaEncoder::Since(const ImagePtr& held, const ImagePtr& newest) {
  Decision d;
  d.Keyframe = true;
  if (!held || !newest || held->ArtboardID != newest->ArtboardID) return d;
  std::shared_ptr<const tileGrid> from, to;
  std::shared_ptr<const Predecoded> px;
  std::shared_ptr<tileFiles> files;
  {
    std::lock_guard lk(mu_);
    auto keys = order_.find(newest->ArtboardID);
    if (keys == order_.end()) return d;
    for (const auto& key : keys->second) {
      auto b = prev_.find(key);
      // Sources are matched by pointer, so only the very image Decide last saw for a key qualifies
      // as `newest`.
      if (b == prev_.end() || b->second.source != newest) continue;
      to = b->second.grid;
      px = b->second.pixels;
      files = b->second.files;
      for (const auto& k : b->second.older) {
        if (k.source == held) from = k.grid;
      }
    }
  }
  // Both pictures must still be kept, and the pixels too, since changed tiles are encoded from the
  // newest pixels.
  if (!from || !to || !px || !files || from->hashes.size() != to->hashes.size() || from->cols != to->cols) return d;
  std::vector<int> changed;
  for (std::size_t i = 0; i < to->hashes.size(); ++i) {
    if (to->hashes[i] != from->hashes[i]) changed.push_back(int(i));
  }
  if (changed.empty()) {
    d.Keyframe = false;
    d.Unchanged = true;
    return d;
  }
  // The same 30% threshold as Decide applies to the tiles that differ between the two pictures.
  if (double(changed.size()) / double(to->hashes.size()) > kDeltaThreshold) return d;
  std::vector<EncodedTile> tiles;
  if (!encodeTiles(*px, *files, changed, tiles)) return d;
  const KeyframeMeta meta = metaOf(newest->ArtboardID, *to);
  auto frame = AssembleDelta(meta, tiles);
  // The keyframe carries the image file and the same kind of header.
  if (!frame.Ok() || frame.value.size() >= newest->Bytes.size() + 4 + MarshalKeyframeMeta(meta).size()) return d;
  d.Keyframe = false;
  d.Delta = std::move(frame.value);
  return d;
}

}  // namespace ovelis::sync
