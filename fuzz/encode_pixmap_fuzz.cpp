// Feeds arbitrary pixmaps to EncodePixmap. Input layout: one byte picks the format, one byte of
// flags, two 16-bit sizes, then the pixmap bytes. With flag bit 0 the height is derived from the
// byte count so raw pixmaps usually have a consistent size and reach the encoders; with bit 1 the
// CRCs of PNG chunks are recomputed so mutations get past the checksum into the decoder; with bit 2
// the decoded pixels are asked for as well.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sync/codec.h"
#include "sync/encoder.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fixPNGCRCs(std::vector<std::uint8_t>& b) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t len = std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
                              std::uint32_t(b[at + 2]) << 8 | b[at + 3];
    if (len > b.size() - at - 12) return;
    const auto crc = static_cast<std::uint32_t>(crc32(0, b.data() + at + 4, len + 4));
    for (int i = 0; i < 4; ++i) b[at + 8 + len + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovelis::sync;
  if (size < 6) return 0;
  static const char* const kFormats[] = {"png", "jpeg", "webp", "rgba8", "bgra8", "gif"};
  const char* format = kFormats[data[0] % 6];
  const std::uint8_t flags = data[1];
  int w = static_cast<std::int16_t>(data[2] | data[3] << 8);
  int h = static_cast<std::int16_t>(data[4] | data[5] << 8);
  std::vector<std::uint8_t> bytes(data + 6, data + size);
  if (flags & 1) {
    w = 1 + (w & 0xff);
    h = static_cast<int>(bytes.size() / (static_cast<std::size_t>(w) * 4));
    bytes.resize(static_cast<std::size_t>(w) * h * 4);
  }
  if (flags & 2) fixPNGCRCs(bytes);
  const std::vector<std::uint8_t> input = bytes;
  // With bit 2 the pixels are also asked for; normalisation then decodes another way, and both
  // ways must reach the same answer.
  std::shared_ptr<const Predecoded> decoded;
  auto got = EncodePixmap("fuzz", format, w, h, std::move(bytes), (flags & 4) ? &decoded : nullptr);
  if (flags & 4) {
    auto plain = EncodePixmap("fuzz", format, w, h, input);
    check(plain.Ok() == got.Ok());
    if (plain.Ok()) {
      check(plain.value.HasAlpha == got.value.HasAlpha && plain.value.Width == got.value.Width &&
            plain.value.Height == got.value.Height && plain.value.Bytes == got.value.Bytes);
    }
    if (decoded) {
      check(got.Ok() && decoded->Pixels.Width == got.value.Width && decoded->Pixels.Height == got.value.Height);
      check(decoded->Hashes.size() == std::size_t(decoded->Cols) * std::size_t(decoded->Rows));
    }
  }
  if (!got.Ok()) {
    check(!got.err.Text().empty());
    return 0;
  }
  const ImageData& img = got.value;
  check(img.ArtboardID == "fuzz");
  check(!img.HasAlpha || img.Format == "png");
  const std::string_view f = format;
  if (f == "png" || f == "jpeg" || f == "webp") {
    check(img.Bytes == input);
    check(img.Format == f);
    return 0;
  }
  // Raw pixels were encoded: the result must decode to the stated size with the stated alpha.
  auto dec = DecodeBytes(img.Bytes, img.Format);
  check(dec.Ok());
  check(dec.value.Width == w && dec.value.Height == h);
  check(hasTransparency(dec.value) == img.HasAlpha);
  return 0;
}
