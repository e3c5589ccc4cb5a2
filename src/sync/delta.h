// The tile delta encoder and the two binary frame layouts every viewer receives.
//
// Keyframe: 0x04 0x01, 16-bit big-endian metadata length L, L bytes of KeyframeMeta JSON, then the
// image file unchanged. Delta: 0x04 0x02, L, the JSON (tileCount = N), N index entries of
// column (u16), row (u16), offset into the data area (u32), all big-endian, then the tile files
// back to back in index order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "sync/codec.h"
#include "sync/image_data.h"
#include "sync/predecoded.h"

namespace ovelis::sync {

inline constexpr std::uint8_t kFrameMarker = 0x04;
inline constexpr std::uint8_t kFrameKeyframe = 0x01;
inline constexpr std::uint8_t kFrameDelta = 0x02;
inline constexpr int kDeltaTileSize = 128;
inline constexpr double kDeltaThreshold = 0.3;
inline constexpr std::size_t kMaxBaselinesPerArtboard = 8;
inline constexpr std::size_t kMaxFrameMetaBytes = 65535;
inline constexpr int kTileJPEGQuality = 85;

// Metadata carried by both frame kinds.
struct KeyframeMeta {
  std::string ArtboardID;
  int GridCols = 0;
  int GridRows = 0;
  int TileSize = kDeltaTileSize;
  int TileCount = 0;
  int CanvasWidth = 0;
  int CanvasHeight = 0;

  bool operator==(const KeyframeMeta&) const = default;
};

// Compact JSON with the keys "artboardId", "gridCols", "gridRows", "tileSize", "tileCount",
// "canvasWidth", "canvasHeight" in that order.
std::string MarshalKeyframeMeta(const KeyframeMeta& m);

// The keyframe frame of an image, or "encode keyframe: nil image" / "metadata too large: %d bytes".
base::Result<std::vector<std::uint8_t>> EncodeKeyframe(const ImageData* img);
inline base::Result<std::vector<std::uint8_t>> EncodeKeyframe(const ImagePtr& img) {
  return EncodeKeyframe(img.get());
}

// Baseline key of an artboard at one size: "%s@%dx%d".
std::string BaselineKey(std::string_view artboardID, int w, int h);

// One tile file of a delta and its place in the grid.
struct EncodedTile {
  int Col = 0;
  int Row = 0;
  std::vector<std::uint8_t> Data;
};

// What Decide concluded; exactly one of Keyframe, a non-empty Delta, or Unchanged holds.
struct Decision {
  bool Keyframe = false;
  std::vector<std::uint8_t> Delta;
  bool Unchanged = false;
};

// Decides per image whether a keyframe, a delta of changed tiles or nothing must be sent, and
// remembers the tile hashes of the last image of each artboard and size as the next baseline.
// Safe for concurrent use: decoding, hashing and tile encoding run outside the lock.
class DeltaEncoder {
 public:
  // maxPixels bounds what one image may decode to; larger images are answered with a keyframe.
  // One image's hashing and tile encoding is shared with tasks on `pool` (the runtime's image
  // pool); without one it all runs on the caller.
  explicit DeltaEncoder(std::uint64_t maxPixels = kMaxDecodePixels, asio::any_io_executor pool = {});
  DeltaEncoder(const DeltaEncoder&) = delete;
  DeltaEncoder& operator=(const DeltaEncoder&) = delete;

  // Records the image as its artboard's baseline for its size and says what to send. Never fails:
  // every internal failure answers keyframe, and an undecodable image also resets the artboard.
  // A null image answers keyframe. `decoded`, when given, must be the decoded form of this very
  // image (as normalisation made it): it stands in for decoding the file, and may be kept as the
  // baseline's pixels.
  Decision Decide(const ImagePtr& img, std::shared_ptr<const Predecoded> decoded = nullptr);

  // Forgets every baseline of the artboard, so its next Decide answers keyframe.
  void Reset(const std::string& artboardID);

  // What a device holding `held`, an image Decide saw earlier, needs to show `newest`, the last
  // image Decide saw for the same artboard and size: Unchanged when their tiles are the same, a
  // delta of the tiles that differ, or Keyframe when `held` is no longer kept, `newest` is no
  // longer the last, too many tiles differ, or the delta would not be smaller than the keyframe.
  // A tile's file is encoded once per image and shared by every delta that carries it.
  Decision Since(const ImagePtr& held, const ImagePtr& newest);

  // Pictures kept per artboard and size for Since, the baseline included: a device acknowledging
  // 1.5 s late under 10 edits a second is 15 pictures behind. A grid is 8 bytes a tile.
  static constexpr std::size_t kKeptPictures = 32;

 private:
  struct tileGrid {
    int cols = 0;
    int rows = 0;
    int w = 0;
    int h = 0;
    std::vector<std::uint64_t> hashes;
  };
  // Tile files of one image, by tile index; filled by whoever encodes a tile first.
  struct tileFiles {
    std::mutex mu;
    std::unordered_map<int, std::shared_ptr<const std::vector<std::uint8_t>>> files;
  };
  struct keptPicture {
    ImagePtr source;
    std::shared_ptr<const tileGrid> grid;
  };
  struct baseline {
    std::shared_ptr<const tileGrid> grid;
    // The image the grid was computed from: an identical file later is answered without decoding.
    ImagePtr source;
    std::uint64_t generation = 0;
    std::vector<keptPicture> older;  // earlier pictures of this key, oldest first
    // The decoded pixels of `source` and its tile files, while the key is among the last decided.
    std::shared_ptr<const Predecoded> pixels;
    std::shared_ptr<tileFiles> files;
  };
  // Keys whose baseline keeps its pixels, most recent last: a few artboards at most are on show.
  static constexpr std::size_t kKeysWithPixels = 2;
  std::vector<std::string> withPixels_;

  // The frame metadata of an image of the grid's size.
  static KeyframeMeta metaOf(const std::string& artboardID, const tileGrid& grid);
  // Encodes the tiles (by index) of px that `files` lacks, in parallel; false when one fails.
  bool encodeTiles(const Predecoded& px, tileFiles& files, const std::vector<int>& tiles,
                          std::vector<EncodedTile>& out);

  // Tiles found changed against the baseline while the image was still being decoded, encoded
  // at once; at most kEarlyTiles, since more than a few means a large edit or a keyframe.
  static constexpr int kEarlyTiles = 4;
  struct earlyTiles {
    std::mutex mu;
    bool looked = false;
    std::shared_ptr<const tileGrid> prev;
    int started = 0;
    std::unordered_map<int, base::Result<std::vector<std::uint8_t>>> done;
  };
  void encodeEarly(earlyTiles& early, const std::string& artboardID, const Predecoded& px, int band);

  bool sameAsBaseline(const ImageData& img);
  // Makes the picture the key's baseline; answers the previous baseline's grid and the new one's
  // tile files.
  std::pair<std::shared_ptr<const tileGrid>, std::shared_ptr<tileFiles>> remember(
      const std::string& artboardID, const std::string& key, std::shared_ptr<const tileGrid> grid,
      const ImagePtr& source, std::shared_ptr<const Predecoded> pixels);
  void resetLocked(const std::string& artboardID);

  const std::uint64_t maxPixels_;
  const asio::any_io_executor pool_;
  std::mutex mu_;  // guards prev_, order_, generation_, withPixels_
  std::unordered_map<std::string, baseline> prev_;
  std::unordered_map<std::string, std::vector<std::string>> order_;
  std::uint64_t generation_ = 0;
};

// Builds a delta frame from already encoded tile files (column, row, file) in ascending tile
// index; fails with "delta metadata too large: %d bytes" when the metadata does not fit.
base::Result<std::vector<std::uint8_t>> AssembleDelta(const KeyframeMeta& meta, std::span<const EncodedTile> tiles);

// The tile file a delta carries for these pixels: a compact lossless PNG, or a JPEG of quality 85
// when the tile is opaque and the JPEG is less than half the PNG's length.
base::Result<std::vector<std::uint8_t>> EncodeDeltaTile(const RgbaView& tile);

}  // namespace ovelis::sync
