// Small image files made in the test itself: PNGs of every colour model straight from libspng,
// and helpers to build RGBA pixel buffers.
#pragma once

#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/image_data.h"

namespace ovelis::sync::testing {

// An image as the plug-in bus records one.
inline ImagePtr Record(std::string format, std::vector<std::uint8_t> bytes, int w, int h, bool alpha) {
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = "a1";
  img->Width = w;
  img->Height = h;
  img->Format = std::move(format);
  img->Bytes = std::move(bytes);
  img->CapturedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  img->HasAlpha = alpha;
  return img;
}

struct PNGShape {
  std::uint32_t Width = 1;
  std::uint32_t Height = 1;
  std::uint8_t ColorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::uint8_t BitDepth = 8;
  bool Interlaced = false;
  std::vector<std::uint8_t> Raw;  // pixels in the file's own layout, 16-bit samples host-endian
  std::optional<spng_plte> Plte;
  std::optional<spng_trns> Trns;
};

inline std::vector<std::uint8_t> MakePNG(const PNGShape& s) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{s.Width, s.Height, s.BitDepth, s.ColorType, 0, 0, std::uint8_t(s.Interlaced ? 1 : 0)};
  int rc = spng_set_ihdr(ctx, &ihdr);
  spng_plte plte;
  spng_trns trns;
  if (rc == 0 && s.Plte) {
    plte = *s.Plte;
    rc = spng_set_plte(ctx, &plte);
  }
  if (rc == 0 && s.Trns) {
    trns = *s.Trns;
    rc = spng_set_trns(ctx, &trns);
  }
  if (rc == 0) {
    rc = spng_encode_image(ctx, const_cast<std::uint8_t*>(s.Raw.data()), s.Raw.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE);
  }
  std::vector<std::uint8_t> out;
  if (rc == 0) {
    size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (buf) out.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    free(buf);
    rc = err;
  }
  spng_ctx_free(ctx);
  if (rc != 0 || out.empty()) throw std::runtime_error(std::string("fixture png: ") + spng_strerror(rc));
  return out;
}

// An RGBA8 PNG of w × h filled with one pixel value.
inline std::vector<std::uint8_t> SolidRGBA(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                           std::uint8_t a) {
  std::vector<std::uint8_t> pix(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < pix.size(); i += 4) {
    pix[i] = r;
    pix[i + 1] = g;
    pix[i + 2] = b;
    pix[i + 3] = a;
  }
  return pix;
}

// Deterministic busy pixels that compress poorly, with every alpha at 255.
inline std::vector<std::uint8_t> NoiseRGBA(int w, int h, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> pix(std::size_t(w) * h * 4);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < pix.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      pix[i + c] = std::uint8_t(x);
    }
    pix[i + 3] = 255;
  }
  return pix;
}

inline std::uint32_t ReadBE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void WriteBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// Inserts a private ancillary chunk of `len` bytes right after IHDR; the file grows by len + 12.
inline std::vector<std::uint8_t> PadPNG(std::vector<std::uint8_t> png, std::size_t len) {
  std::vector<std::uint8_t> chunk(12 + len, 'x');
  WriteBE32(chunk.data(), std::uint32_t(len));
  std::memcpy(chunk.data() + 4, "pdDg", 4);
  WriteBE32(chunk.data() + 8 + len, std::uint32_t(crc32(0, chunk.data() + 4, unsigned(4 + len))));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// Rewrites IHDR's size and fixes its CRC, leaving the pixel data as it was.
inline std::vector<std::uint8_t> LieAboutPNGSize(std::vector<std::uint8_t> png, std::uint32_t w, std::uint32_t h) {
  WriteBE32(png.data() + 16, w);
  WriteBE32(png.data() + 20, h);
  WriteBE32(png.data() + 29, std::uint32_t(crc32(0, png.data() + 12, 17)));
  return png;
}

}  // namespace ovelis::sync::testing
