// Hostile frames against a viewer's decoder: every frame is either applied or refused with an
// error, never read out of bounds, and a refused frame leaves the canvas as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sync/delta.h"
#include "sync/frame.h"
#include "sync/tile_png.h"

using namespace ovelis::sync;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> Solid(int w, int h, std::uint8_t seed, bool jpeg) {
  std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(seed + (i % 4 == 3 ? 255 : i / 4 % 7));
  RgbaView v{px.data(), w, h, std::size_t(w) * 4};
  return jpeg ? EncodeJPEG(v, 85).value : EncodeRasterPNG(v).value;
}

// A well-formed delta for the 300 x 200 canvas built from the input, to be mutated below; plain
// random bytes rarely get past the metadata JSON.
std::vector<std::uint8_t> Synthesize(const std::uint8_t*& data, std::size_t& size) {
  std::vector<EncodedTile> tiles;
  const int n = size ? 1 + data[0] % 6 : 1;
  for (int tile = 0, k = 0; tile < 6 && k < n; ++tile) {
    const std::uint8_t b = size > std::size_t(1 + k) ? data[1 + k] : std::uint8_t(k);
    if ((b & 1) == 0 && k + (6 - tile) > n) continue;
    const int col = tile % 3, row = tile / 3;
    const int w = col == 2 ? 44 : 128, h = row == 1 ? 72 : 128;
    tiles.push_back({col, row, Solid(w, h, b, (b & 2) != 0)});
    ++k;
  }
  const std::size_t used = std::min<std::size_t>(size, 1 + std::size_t(n));
  data += used;
  size -= used;
  return AssembleDelta({"v", 3, 2, 128, 0, 300, 200}, tiles).value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameDecoder dec(1 << 20);
  static const std::vector<std::uint8_t> kKeyframe = [] {
    auto img = std::make_shared<ImageData>();
    img->ArtboardID = "v";
    img->Width = 300;
    img->Height = 200;
    img->Format = "png";
    img->Bytes = Solid(300, 200, 9, false);
    return EncodeKeyframe(img).value;
  }();
  Check(!dec.Apply(kKeyframe));
  if (size == 0) return 0;

  std::vector<std::uint8_t> frame;
  const std::uint8_t mode = data[0];
  ++data, --size;
  if (mode & 1) {
    frame = Synthesize(data, size);
    // The rest of the input is a list of (position, value) pokes into the frame.
    for (std::size_t i = 0; i + 2 < size && !frame.empty(); i += 3) {
      const std::size_t at = ((std::size_t(data[i]) << 8) | data[i + 1]) % frame.size();
      frame[at] = data[i + 2];
    }
    if (mode & 2 && !frame.empty()) frame.resize(frame.size() - std::min<std::size_t>(frame.size(), mode >> 2));
  } else {
    frame.assign(data, data + size);
  }

  const std::vector<std::uint8_t> before = dec.Current("v")->Pix;
  std::string id;
  auto err = dec.Apply(frame, &id);
  if (err) {
    Check(dec.Current("v")->Pix == before);
  } else {
    const auto* c = dec.Current(id);
    Check(c != nullptr && c->Pix.size() == std::size_t(c->Width) * std::size_t(c->Height) * 4);
  }
  auto parsed = ParseFrame(frame);
  if (parsed.Ok()) {
    for (const auto& t : parsed.value.Tiles) {
      Check(t.Data.data() >= frame.data() && t.Data.data() + t.Data.size() <= frame.data() + frame.size());
    }
  }
  return 0;
}
