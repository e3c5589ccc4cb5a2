// The JPEG half of the codec: headers and encoding through TurboJPEG, decoding through libjpeg's
// scanline interface so that rows can be handed on while the rest of the file still decodes.
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "sync/codec.h"
#include "sync/codec_detail.h"
#include "platform/thread_cache.h"

namespace ovelis::sync {
namespace {

struct TjFree {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};
using TjPtr = std::unique_ptr<void, TjFree>;

// One handle per thread and direction: creating one costs more than encoding a small tile. A
// handle that saw an error can keep stale state into the next call, so it is replaced then.
TjPtr& tjDecoderSlot() {
  TjPtr& h = platform::ThreadCache<TjPtr>([] { return TjPtr(); });
  if (!h) h.reset(tjInitDecompress());
  return h;
}
TjPtr& tjEncoderSlot() {
  TjPtr& h = platform::ThreadCache<TjPtr>([] { return TjPtr(); });
  if (!h) h.reset(tjInitCompress());
  return h;
}

// The error text of a failed call, retiring the handle that made it.
base::Error tjFailure(TjPtr& slot, std::string_view prefix) {
  base::Error err = base::Error::New(std::string(prefix) + tjGetErrorStr2(slot.get()));
  slot.reset();
  return err;
}

// libjpeg reports errors through callbacks that must not return; they jump back to the decode
// call, which keeps no object with a destructor alive across the jump.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Progressive files may carry any number of scans, each a pass over the whole coefficient buffer;
// past this many a file is refused rather than keeping a thread busy.
constexpr int kMaxJpegScans = 500;

extern "C" {
static void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  e->pub.format_message(c, e->message);
  std::longjmp(e->jump, 1);
}
// Level -1 is corrupt data (a cut file, a bad Huffman code): libjpeg would carry on and pad the
// picture with grey, which is not the picture that was sent.
static void jpegEmit(j_common_ptr c, int level) {
  if (level < 0) jpegErrorExit(c);
}
static void jpegScanLimit(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
  }
}
}

// CMYK files in the wild are written inverted (Adobe), so the ink values read as coverage
// complements: the colour is their product.
void cmykToRGBA(std::uint8_t* p, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels * 4; i += 4) {
    const unsigned k = p[i + 3];
    for (int ch = 0; ch < 3; ++ch) p[i + ch] = static_cast<std::uint8_t>((p[i + ch] * k + 127) / 255);
    p[i + 3] = 255;
  }
}

enum class JpegFailure { None, Library, Size, Memory };

// Decodes in row order into the sink, telling it after every band of 128 rows. On failure,
// errors.message or sizeErr says why.
JpegFailure jpegDecodeRows(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, detail::PixelSink& sink,
                           JpegErrors& errors, base::Error& sizeErr) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpegErrorExit;
  errors.pub.emit_message = jpegEmit;
  errors.message[0] = '\0';
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegFailure::Library;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = jpegScanLimit;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  sizeErr = detail::CheckDecodeSize("jpeg", cinfo.image_width, cinfo.image_height, maxPixels);
  if (sizeErr) {
    jpeg_destroy_decompress(&cinfo);
    return JpegFailure::Size;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  const int w = int(cinfo.image_width), h = int(cinfo.image_height);
  std::uint8_t* pix = sink.Allocate(w, h, true);
  if (!pix) {
    jpeg_destroy_decompress(&cinfo);
    return JpegFailure::Memory;
  }
  const std::size_t stride = std::size_t(w) * 4;
  jpeg_start_decompress(&cinfo);
  const bool wantsRows = sink.WantsRows();
  int done = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[16];
    const int at = int(cinfo.output_scanline);
    const int want = std::min<int>(16, int(cinfo.output_height) - at);
    for (int i = 0; i < want; ++i) rows[i] = pix + stride * std::size_t(at + i);
    jpeg_read_scanlines(&cinfo, rows, JDIMENSION(want));
    const int y = int(cinfo.output_scanline);
    if (cmyk) cmykToRGBA(pix + stride * std::size_t(at), std::size_t(w) * std::size_t(y - at));
    // The last band waits for the end of the file, so it is only reported for a whole file.
    if (wantsRows && y / 128 > done / 128 && y < h) {
      const int upto = y / 128 * 128;
      sink.Rows(done, upto);
      done = upto;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  sink.Rows(done, h);
  return JpegFailure::None;
}

// Length of the headers TurboJPEG writes before the entropy-coded data, plus the end marker.
std::size_t jpegHeaderLength(const std::vector<std::uint8_t>& j) {
  std::size_t i = 2;  // after SOI
  while (i + 4 <= j.size() && j[i] == 0xff) {
    std::uint8_t marker = j[i + 1];
    std::size_t seg = (std::size_t(j[i + 2]) << 8) | j[i + 3];
    i += 2 + seg;
    if (marker == 0xda) return i + 2;  // SOS: entropy data follows; EOI closes the file
  }
  return 0;
}

}  // namespace

base::Result<JPEGHeader> ReadJPEGHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::Error::New("jpeg: empty input");
  TjPtr& h = tjDecoderSlot();
  if (!h) return base::Error::New("jpeg: out of memory");
  int w = 0, ht = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(h.get(), bytes.data(), bytes.size(), &w, &ht, &subsamp, &cs) != 0) {
    return tjFailure(h, "jpeg: ");
  }
  if (w <= 0 || ht <= 0) return base::Error::New("jpeg: zero-sized image");
  return JPEGHeader{w, ht};
}

namespace detail {

base::Error DecodeJPEGTo(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels, PixelSink& sink) {
  if (bytes.empty()) return base::Error::New("jpeg: empty input");
  if (bytes.size() > 0xffffffffu) return base::Error::New("jpeg: file too large");
  JpegErrors errors;
  base::Error sizeErr;
  switch (jpegDecodeRows(bytes, maxPixels, sink, errors, sizeErr)) {
    case JpegFailure::None: return {};
    case JpegFailure::Size: return sizeErr;
    case JpegFailure::Memory: return base::Error::New("jpeg: out of memory");
    case JpegFailure::Library: break;
  }
  return base::Error::New(std::string("jpeg: ") + errors.message);
}

}  // namespace detail

base::Result<std::vector<std::uint8_t>> EncodeJPEG(std::span<const std::uint8_t> rgba, int width, int height,
                                                   std::size_t stride, int quality) {
  if (width <= 0 || height <= 0) return base::Error::New("invalid image size");
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (stride < row) return base::Error::New("row stride shorter than a row");
  if (rgba.size() < stride * static_cast<std::size_t>(height - 1) + row) {
    return base::Error::New("pixel buffer shorter than the image");
  }
  if (width > 65535 || height > 65535) return base::Error::New("image too large to encode");
  if (stride > 0x7fffffff) return base::Error::New("row stride too large");
  TjPtr& h = tjEncoderSlot();
  if (!h) return base::Error::New("out of memory");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), rgba.data(), width, static_cast<int>(stride), height, TJPF_RGBA, &buf, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), 0) != 0) {
    base::Error err = tjFailure(h, "");
    tjFree(buf);
    return err;
  }
  std::vector<std::uint8_t> out(buf, buf + size);
  tjFree(buf);
  return out;
}

base::Result<std::vector<std::uint8_t>> EncodeJPEG(const DecodedImage& img, int quality) {
  return EncodeJPEG(img.Pix, img.Width, img.Height, static_cast<std::size_t>(img.Width) * 4, quality);
}

base::Result<std::vector<std::uint8_t>> EncodeJPEG(const RgbaView& img, int quality) {
  if (!img.Pix || img.Width <= 0 || img.Height <= 0) return base::Error::New("invalid image size");
  const std::size_t len = img.Stride * std::size_t(img.Height - 1) + std::size_t(img.Width) * 4;
  return EncodeJPEG(std::span<const std::uint8_t>(img.Pix, len), img.Width, img.Height, img.Stride, quality);
}

std::size_t MinJPEGLength(int quality) {
  quality = std::clamp(quality, 1, 100);
  static std::array<std::atomic<std::size_t>, 101> cache{};
  std::size_t v = cache[quality].load(std::memory_order_relaxed);
  if (v != 0) return v;
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  auto j = EncodeJPEG(RgbaView{px.data(), 16, 16, 64}, quality);
  v = j.Ok() ? jpegHeaderLength(j.value) : 0;
  // 0 means "unknown": no bound, so callers always try the encoding.
  if (v != 0) cache[quality].store(v, std::memory_order_relaxed);
  return v;
}

}  // namespace ovelis::sync
