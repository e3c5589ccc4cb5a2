// Any file handed to the delta encoder: no crash, and whenever it decodes, the frames made for it
// and for an edited copy rebuild the picture in a viewer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sync/delta.h"
#include "sync/frame.h"
#include "sync/tile_hash.h"
#include "sync/tile_png.h"

using namespace ovelis::sync;

namespace {

constexpr std::uint64_t kMaxPixels = 1 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

int Outcomes(const Decision& d) { return int(d.Keyframe) + int(!d.Delta.empty()) + int(d.Unchanged); }

// Premultiplied 8-bit view of two pixels compared, as the tile hash sees them.
bool LooksSame(const std::uint8_t* a, const std::uint8_t* b) {
  for (int c = 0; c < 3; ++c)
    if (PremultipliedHigh(a[c], a[3]) != PremultipliedHigh(b[c], b[3])) return false;
  return a[3] == b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const char* kFormats[] = {"png", "jpeg", "webp", "gif"};
  const std::uint8_t sel = data[0];
  const std::uint8_t edit = data[1];
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = "fz";
  img->Format = kFormats[sel & 3];
  img->Bytes.assign(data + 2, data + size);

  DeltaEncoder enc(kMaxPixels);
  Decision first = enc.Decide(img);
  Check(Outcomes(first) == 1 && first.Keyframe);
  auto decoded = DecodeRaster(img->Format, img->Bytes, kMaxPixels);
  img->Width = decoded.Ok() ? decoded.value.Width : 0;
  img->Height = decoded.Ok() ? decoded.value.Height : 0;
  auto kf = EncodeKeyframe(img);
  Check(kf.Ok());
  if (!decoded.Ok()) {
    // Undecodable: every later Decide is a keyframe again.
    Check(enc.Decide(img).Keyframe);
    return 0;
  }
  const Raster& r = decoded.value;

  // The same file again, and a copy of it, are unchanged.
  Check(enc.Decide(img).Unchanged);
  Check(enc.Decide(std::make_shared<ImageData>(*img)).Unchanged);

  FrameDecoder viewer(kMaxPixels);
  // Frames are sniffed by content; a PNG labelled "jpeg" never reaches here (it does not decode).
  Check(!viewer.Apply(kf.value));

  // Edit a few tiles picked by the input, and send the edit as a PNG.
  const int cols = CeilDiv(r.Width, 128), rows = CeilDiv(r.Height, 128);
  std::vector<std::uint8_t> px(r.Pix.get(), r.Pix.get() + r.ByteSize());
  const int edits = 1 + (edit & 7);
  for (int e = 0; e < edits; ++e) {
    const int tile = int((std::size_t(edit) * 131 + std::size_t(e) * 977) % std::size_t(cols * rows));
    const int x = (tile % cols) * 128 + (e * 37) % std::min(128, r.Width - (tile % cols) * 128);
    const int y = (tile / cols) * 128 + (e * 53) % std::min(128, r.Height - (tile / cols) * 128);
    std::uint8_t* p = px.data() + (std::size_t(y) * std::size_t(r.Width) + std::size_t(x)) * 4;
    p[0] ^= 0xff;
    p[3] = (edit & 8) ? std::uint8_t(255) : std::uint8_t(p[3] ^ 0x80);
  }
  auto png = EncodePlainRasterPNG(RgbaView{px.data(), r.Width, r.Height, std::size_t(r.Width) * 4});
  Check(png.Ok());
  auto next = std::make_shared<ImageData>(*img);
  next->Format = "png";
  next->Bytes = std::move(png.value);
  Decision d = enc.Decide(next);
  Check(Outcomes(d) == 1);
  if (d.Keyframe) {
    auto k2 = EncodeKeyframe(next);
    Check(k2.Ok());
    Check(!viewer.Apply(k2.value));
  } else if (!d.Delta.empty()) {
    Check(!viewer.Apply(d.Delta));
  }
  const auto* c = viewer.Current("fz");
  Check(c && c->Width == r.Width && c->Height == r.Height);
  // Exact wherever no JPEG tile landed; JPEG tiles only come from opaque pixels.
  auto parsed = d.Delta.empty() ? decltype(ParseFrame(d.Delta)){} : ParseFrame(d.Delta);
  std::vector<bool> lossy(std::size_t(cols * rows));
  if (!d.Delta.empty()) {
    Check(parsed.Ok());
    for (const auto& t : parsed.value.Tiles) lossy[std::size_t(t.Row * cols + t.Col)] = t.Data[0] == 0xff;
  }
  // Before the edit the viewer held the first file's own decode, after it the edited pixels.
  for (int y = 0; y < r.Height; ++y) {
    for (int x = 0; x < r.Width; ++x) {
      if (lossy[std::size_t((y / 128) * cols + x / 128)]) continue;
      const std::size_t at = (std::size_t(y) * std::size_t(r.Width) + std::size_t(x)) * 4;
      Check(LooksSame(c->Pix.data() + at, px.data() + at));
    }
  }
  return 0;
}
