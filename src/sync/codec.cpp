// What the PNG and JPEG halves of the codec share: the size limits, the image types they decode
// into, format dispatch, alpha scans and the quoting of error texts.
#include "sync/codec.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>
#include <new>

#include "sync/codec_detail.h"

namespace ovelis::sync {
namespace detail {

// maxPixels can only narrow the global limit. Both sides are checked first, so each is at most
// 2^20 and w * h cannot overflow 64 bits. A 20000 × 20000 header, 400 M pixels, is refused.
base::Error CheckDecodeSize(std::string_view codec, std::uint64_t w, std::uint64_t h, std::uint64_t maxPixels) {
  if (w == 0 || h == 0) return base::Error::New(std::string(codec) + ": zero-sized image");
  const std::uint64_t limit = std::min(maxPixels, kMaxDecodePixels);
  if (w > kMaxDecodeSide || h > kMaxDecodeSide || w * h > limit) {
    return base::Error::New(std::string(codec) + ": image too large (" + std::to_string(w) + "x" +
                            std::to_string(h) + ")");
  }
  return {};
}

}  // namespace detail

namespace {

// Decodes into the vector of a DecodedImage. It ignores the opaque flag and asks for no row
// callbacks.
class VectorSink final : public detail::PixelSink {
 public:
  explicit VectorSink(DecodedImage& img) : img_(img) {}
  // Allocate is noexcept, so bad_alloc is turned into a null return for the decoder. Width and
  // Height are set only on success, so a failed image stays 0 × 0.
  std::uint8_t* Allocate(int w, int h, bool) noexcept override {
    try {
      img_.Pix.resize(std::size_t(w) * std::size_t(h) * 4);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    img_.Width = w;
    img_.Height = h;
    return img_.Pix.data();
  }
  void Rows(int, int) override {}
  bool WantsRows() const override { return false; }

 private:
  DecodedImage& img_;
};

// Decodes into a caller-owned Raster and forwards row progress. onRows_ is held by reference; the
// RowsReady passed to DecodeRasterInto lives for that whole call.
class RasterSink final : public detail::PixelSink {
 public:
  RasterSink(Raster& r, const RowsReady& onRows) : r_(r), onRows_(onRows) {}
  std::uint8_t* Allocate(int w, int h, bool opaque) noexcept override {
    r_ = Raster::Make(w, h);
    r_.Opaque = opaque;
    // Null when Raster::Make could not allocate, which the decoder sees as an allocation failure.
    return r_.Pix.get();
  }
  void Rows(int y0, int y1) override {
    if (onRows_) onRows_(r_, y0, y1);
  }
  // Without a callback the decoder is told not to report rows at all.
  bool WantsRows() const override { return bool(onRows_); }

 private:
  Raster& r_;
  const RowsReady& onRows_;
};

// Always uses the global pixel limit; only the raster path lets a caller narrow it.
base::Result<DecodedImage> decodeVector(std::span<const std::uint8_t> bytes, bool png) {
  DecodedImage img;
  VectorSink sink(img);
  auto err = png ? detail::DecodePNGTo(bytes, kMaxDecodePixels, sink)
                 : detail::DecodeJPEGTo(bytes, kMaxDecodePixels, sink);
  if (err) return err;
  return img;
}

base::Error undecodable(std::string_view format) {
  return base::Error::New("undecodable format " + QuoteText(format) + " for delta");
}

}  // namespace

namespace {

// The last few large pixel buffers given back, for rasters of the same size: an artboard edited
// again and again decodes into the same size every time.
class rasterBuffers {
 public:
  std::uint8_t* take(std::size_t n) {
    // Buffers under 1 MiB are never pooled, and a buffer is reused only for an exact byte match. A
    // 1024 × 1024 raster needs 4 MiB.
    if (n < kMinBytes) return nullptr;
    std::lock_guard l(mu_);
    // The most recently used first: its pages are the likeliest to be in the cache.
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      if (it->second == n) {
        std::uint8_t* p = it->first;
        held_ -= n;
        // std::next(it).base() is the forward iterator of the same element it points at.
        free_.erase(std::next(it).base());
        return p;
      }
    }
    return nullptr;
  }
  void give(std::uint8_t* p, std::size_t n) {
    // Buffers to free are collected and deleted only after the lock is released.
    std::vector<std::uint8_t*> drop;
    // A buffer too small to pool, or larger than the whole 96 MiB budget, is freed at once.
    if (n < kMinBytes || n > kMaxHeld) {
      drop.push_back(p);
    } else {
      std::lock_guard l(mu_);
      free_.push_back({p, n});
      held_ += n;
      // The oldest buffers are evicted until at most 96 MiB and at most four buffers remain. With
      // 90 MiB held in three 30 MiB buffers, giving a fourth raises the total to 120 MiB, and
      // dropping the oldest brings it back to 90 MiB.
      while (held_ > kMaxHeld || free_.size() > kMaxBuffers) {
        drop.push_back(free_.front().first);
        held_ -= free_.front().second;
        free_.erase(free_.begin());
      }
    }
    for (auto* d : drop) delete[] d;
  }

 private:
  static constexpr std::size_t kMinBytes = std::size_t(1) << 20;
  static constexpr std::size_t kMaxHeld = std::size_t(96) << 20;
  static constexpr std::size_t kMaxBuffers = 4;
  std::mutex mu_;
  std::vector<std::pair<std::uint8_t*, std::size_t>> free_;  // oldest first
  std::size_t held_ = 0;
};

rasterBuffers& buffers() {
  // Never destroyed: rasters may be released by threads that outlive static destruction.
  static auto* b = new rasterBuffers;
  return *b;
}

}  // namespace

void RasterRelease::operator()(std::uint8_t* p) const {
  // The byte size recorded by Make tells give which size class the buffer belongs to.
  if (p) buffers().give(p, bytes);
}

Raster Raster::Make(int w, int h) {
  Raster r;
  const std::size_t n = std::size_t(w) * std::size_t(h) * 4;
  std::uint8_t* p = buffers().take(n);
  // A failed allocation leaves Pix null and the raster 0 × 0 instead of throwing.
  if (!p) p = new (std::nothrow) std::uint8_t[n];
  r.Pix = std::unique_ptr<std::uint8_t[], RasterRelease>(p, RasterRelease{n});
  if (r.Pix) {
    r.Width = w;
    r.Height = h;
  }
  return r;
}

base::Result<DecodedImage> DecodePNG(std::span<const std::uint8_t> bytes) { return decodeVector(bytes, true); }

base::Result<DecodedImage> DecodeJPEG(std::span<const std::uint8_t> bytes) { return decodeVector(bytes, false); }

base::Result<DecodedImage> DecodeBytes(std::span<const std::uint8_t> bytes, std::string_view format) {
  if (format == "png") return DecodePNG(bytes);
  if (format == "jpeg") return DecodeJPEG(bytes);
  return undecodable(format);
}

base::Result<DecodedImage> decodeImage(const ImageData& img) { return DecodeBytes(img.Bytes, img.Format); }

base::Error DecodeRasterInto(Raster& out, std::string_view format, std::span<const std::uint8_t> bytes,
                             std::uint64_t maxPixels, const RowsReady& onRows) {
  RasterSink sink(out, onRows);
  if (format == "png") return detail::DecodePNGTo(bytes, maxPixels, sink);
  if (format == "jpeg") return detail::DecodeJPEGTo(bytes, maxPixels, sink);
  return undecodable(format);
}

base::Result<Raster> DecodeRaster(std::string_view format, std::span<const std::uint8_t> bytes,
                                  std::uint64_t maxPixels) {
  Raster r;
  if (auto err = DecodeRasterInto(r, format, bytes, maxPixels, nullptr)) return err;
  return r;
}

base::Result<Raster> DecodeRasterSniff(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels) {
  static const std::uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Inputs shorter than a signature match neither test and end in the error below.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPNG, 8) == 0) return DecodeRaster("png", bytes, maxPixels);
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return DecodeRaster("jpeg", bytes, maxPixels);
  }
  return base::Error::New("unknown image format");
}

bool hasTransparency(std::span<const std::uint8_t> rgba) {
  const std::uint8_t* p = rgba.data();
  // A trailing partial pixel is ignored. With 37 pixels, two blocks of 16 are scanned, then 5
  // pixels one by one.
  const std::size_t n = rgba.size() / 4;
  // AND-reduce blocks of alpha bytes so the common opaque case runs without a branch per pixel.
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned acc = 0xff;
    for (std::size_t k = 0; k < 16; ++k) acc &= p[(i + k) * 4 + 3];
    if (acc != 0xff) return true;
  }
  for (; i < n; ++i) {
    if (p[i * 4 + 3] != 0xff) return true;
  }
  return false;
}

bool hasTransparency(const DecodedImage& img) { return hasTransparency(std::span<const std::uint8_t>(img.Pix)); }

bool hasTransparency(const RgbaView& img) {
  // Rows are scanned separately because Stride may exceed 4 × Width, and the padding must not
  // count. A height of 0 or less scans nothing and gives false.
  if (!img.Pix || img.Width <= 0) return false;
  const std::size_t row = std::size_t(img.Width) * 4;
  for (int y = 0; y < img.Height; ++y) {
    if (hasTransparency(std::span<const std::uint8_t>(img.Row(y), row))) return true;
  }
  return false;
}

std::string QuoteText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Other control characters and DEL become two hex digits, so 0x1b is written as \x1b.
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Valid UTF-8 sequences stay as they are; stray bytes are escaped.
    std::size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects overlong three-byte forms and the encoded surrogates.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    } else if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects overlong four-byte forms and code points above U+10FFFF.
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Only the lead byte is escaped and scanning resumes at the next byte, so a valid character
      // right after a bad byte is kept. For the bytes 0xe2 '(' the output is \xe2 followed by (.
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ovelis::sync
