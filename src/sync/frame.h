// The receiving side of the binary frames: parsing with every length, offset and position checked,
// and a decoder that keeps the canvases a viewer would show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sync/delta.h"

namespace ovelis::sync {

enum class FrameKind { Keyframe, Delta };

struct TileRef {
  int Col = 0;
  int Row = 0;
  std::span<const std::uint8_t> Data;  // a view into the frame
};

// A frame split into its parts; the spans point into the bytes given to ParseFrame.
struct ParsedFrame {
  FrameKind Kind = FrameKind::Keyframe;
  KeyframeMeta Meta;
  std::span<const std::uint8_t> Image;  // keyframes: the image file
  std::vector<TileRef> Tiles;           // deltas: the tiles, in index order
};

// Reads the metadata JSON: an object with all seven keys, each of the right type and in range.
base::Result<KeyframeMeta> ParseKeyframeMeta(std::string_view json);

// Checks the layout: marker, kind, lengths, a grid that matches the canvas, tile index entries in
// strictly ascending tile order inside the grid, offsets starting at 0, non-decreasing, inside the
// data area, and no empty tile. Pixels are not decoded.
base::Result<ParsedFrame> ParseFrame(std::span<const std::uint8_t> frame);

// What a viewer holds: one canvas per artboard and size, like the encoder's baselines, so a delta
// against a size seen earlier lands on the pixels of that size.
class FrameDecoder {
 public:
  struct Canvas {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pix;  // RGBA, not premultiplied, stride 4 * Width
  };

  explicit FrameDecoder(std::uint64_t maxPixels = kMaxDecodePixels) : maxPixels_(maxPixels) {}

  // Applies a keyframe (replacing the canvas of that artboard and size) or a delta (patching the
  // canvas of that artboard and size, which must exist). A frame that fails any check changes
  // nothing and returns an error. On success `artboardID`, when given, receives the artboard.
  base::Error Apply(std::span<const std::uint8_t> frame, std::string* artboardID = nullptr);

  // The canvas the last applied frame of the artboard produced; null when none.
  const Canvas* Current(const std::string& artboardID) const;
  // The canvas of the artboard at one size; null when none.
  const Canvas* Find(const std::string& artboardID, int w, int h) const;

 private:
  Canvas& store(const std::string& artboardID, const std::string& key, Canvas c);

  const std::uint64_t maxPixels_;
  std::unordered_map<std::string, Canvas> canvases_;                 // by baseline key
  std::unordered_map<std::string, std::vector<std::string>> order_;  // artboard -> keys, oldest first
  std::unordered_map<std::string, std::string> current_;             // artboard -> key
};

}  // namespace ovelis::sync
