// The two records that cross almost every component: an artboard of a design tool and one
// encoded image of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovelis::sync {

struct Artboard {
  std::string ID;
  std::string Name;
  int Width = 0;
  int Height = 0;
  std::string DocID;     // carried through from the plug-in, never filled by the helper
  std::string DocName;
  std::string BaseName;

  bool operator==(const Artboard&) const = default;
};

// An encoded image; shared as std::shared_ptr<const ImageData> and never modified once published.
struct ImageData {
  std::string ArtboardID;
  int Width = 0;
  int Height = 0;
  std::string Format;  // "png", "jpeg" or "webp"
  std::vector<std::uint8_t> Bytes;
  std::chrono::system_clock::time_point CapturedAt;
  bool HasAlpha = false;  // only ever true for "png"
};

using ImagePtr = std::shared_ptr<const ImageData>;

}  // namespace ovelis::sync
