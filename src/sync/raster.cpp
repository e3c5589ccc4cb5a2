/*
 * Decodes PNG (libspng) and JPEG (libjpeg) files into RGBA Rasters, and encodes RGBA views back to
 * PNG or JPEG. DecodeRasterSniff and DecodeRaster go through DecodeRasterInto, which picks
 * PngToRaster or JpegToRaster. Both check the header's size before allocating and can report
 * finished bands of rows through RowsReady. PNG encoding tries a palette with BuildPalette, falls
 * back to BuildDirect's grey, RGB or RGBA form, and hands the packed rows to WritePNG. JPEG
 * encoding uses one TurboJPEG compressor per thread, and MinJPEGLength caches a header length per
 * quality.
 */
#include "sync/raster.h"

#include "sync/codec.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace ovelis::sync {
namespace {

// Owns one spng context and frees it once, which is why copying is deleted. Construction leaves
// ctx null when allocation fails, and every caller checks for that before use.
struct SpngCtx {
  spng_ctx* ctx;
  explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngCtx() {
    if (ctx) spng_ctx_free(ctx);
  }
  SpngCtx(const SpngCtx&) = delete;
  SpngCtx& operator=(const SpngCtx&) = delete;
};

base::Error SpngError(std::string_view what, int code) {
  return base::Error::New(std::string(what) + ": " + spng_strerror(code));
}

// TurboJPEG handles are costly to set up; each thread keeps one.
struct TjHandles {
  tjhandle compress = nullptr;
  ~TjHandles() {
    if (compress) tjDestroy(compress);
  }
};
// One per thread, so threads never share a compressor; the handle is destroyed when its thread
// exits.
thread_local TjHandles tls_tj;

// Creates the handle on first use. If tjInitCompress fails, the pointer stays null, so null is
// returned now and creation is tried again on the next call.
tjhandle Compressor() {
  if (!tls_tj.compress) tls_tj.compress = tjInitCompress();
  return tls_tj.compress;
}

// Edges are tested before the area and || stops early, so w * h is only computed when both edges
// are at most 2^17. The product is then at most 2^34 and cannot overflow.
base::Error CheckSize(std::uint64_t w, std::uint64_t h, std::uint64_t maxPixels) {
  if (w == 0 || h == 0) return base::Error::New("image has no pixels");
  if (w > std::uint64_t(kMaxRasterEdge) || h > std::uint64_t(kMaxRasterEdge) || w * h > maxPixels) {
    return base::Error::New("image too large: " + std::to_string(w) + "x" + std::to_string(h));
  }
  return {};
}

}  // namespace

// raw counts the filtered image data: each row is its packed bytes plus one filter byte. A 10000 x
// 10000 RGBA image at 8 bits has rows of 40000 + 1 bytes, so raw is 400,010,000. Such a file must
// then be at least 387,543 bytes long. Unknown colour types are refused.
bool PNGDataCanHold(std::uint64_t fileBytes, const spng_ihdr& ihdr) {
  // Deflate expands at most about 1032:1, so a short file cannot hold a huge image: refusing it
  // up front keeps a few bytes from asking for a large allocation.
  constexpr std::uint64_t kMaxDeflateRatio = 1032;
  int channels = 0;
  switch (ihdr.color_type) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return false;
  }
  const std::uint64_t rowBits = std::uint64_t(ihdr.width) * std::uint64_t(channels) * ihdr.bit_depth;
  const std::uint64_t raw = std::uint64_t(ihdr.height) * ((rowBits + 7) / 8 + 1);
  return raw <= (fileBytes + 64) * kMaxDeflateRatio;
}

namespace {

// Every header check runs before Raster::Make, so a refused file allocates no pixels.
base::Error PngToRaster(Raster& r, std::span<const std::uint8_t> bytes, std::uint64_t maxPixels,
                        const RowsReady& onRows, bool wholeFile) {
  SpngCtx c(0);
  if (!c.ctx) return base::Error::New("png decode: out of memory");
  // Ancillary chunks are skipped by the RGBA decode; cap what they may hold in memory.
  spng_set_chunk_limits(c.ctx, std::size_t(1) << 24, std::size_t(1) << 25);
  spng_set_image_limits(c.ctx, kMaxRasterEdge, kMaxRasterEdge);
  if (int rc = spng_set_png_buffer(c.ctx, bytes.data(), bytes.size())) return SpngError("png decode", rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(c.ctx, &ihdr)) return SpngError("png decode", rc);
  if (auto err = CheckSize(ihdr.width, ihdr.height, maxPixels)) return base::Error::Wrap("png decode", err);
  if (!PNGDataCanHold(bytes.size(), ihdr)) return base::Error::New("png decode: image data too short for its size");
  std::size_t len = 0;
  if (int rc = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &len)) return SpngError("png decode", rc);
  r = Raster::Make(int(ihdr.width), int(ihdr.height));
  // The library's RGBA8 size must equal the raster's 4 * width * height, or the whole-image decode
  // would not fill the buffer exactly.
  if (len != r.ByteSize()) return base::Error::New("png decode: unexpected decoded size");
  // True only for grey, truecolor and indexed images without a tRNS chunk. Those carry no alpha,
  // so every alpha byte of the RGBA8 output is 255.
  const auto opaqueModel = [&] {
    spng_trns trns{};
    bool hasTrns = spng_get_trns(c.ctx, &trns) == 0;
    return !hasTrns && (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                        ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR || ihdr.color_type == SPNG_COLOR_TYPE_INDEXED);
  };
  // Interlaced rows are not final until the last pass. Such images, like calls without a callback,
  // decode whole, and onRows (if set) gets one call for rows 0 to Height.
  if (!onRows || ihdr.interlace_method != 0) {
    if (int rc = spng_decode_image(c.ctx, r.Pix.get(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
      return SpngError("png decode", rc);
    }
    r.Opaque = opaqueModel();
    if (wholeFile) {
      if (int rc = spng_decode_chunks(c.ctx)) return SpngError("png decode", rc);
    }
    if (onRows) onRows(r, 0, r.Height);
    return {};
  }
  // A null buffer with SPNG_DECODE_PROGRESSIVE only sets up decoding; spng_decode_row then fills
  // one row per call.
  if (int rc = spng_decode_image(c.ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return SpngError("png decode", rc);
  }
  r.Opaque = opaqueModel();
  int done = 0;
  for (int y = 0; y < r.Height; ++y) {
    int rc = spng_decode_row(c.ctx, r.Row(y), r.Stride());
    // SPNG_EOI on the last row marks the end of the image data and is not an error; on any other
    // row it fails the decode.
    if (rc != 0 && !(rc == SPNG_EOI && y == r.Height - 1)) return SpngError("png decode", rc);
    // A 300-row image is reported as [0,128), [128,256) and [256,300).
    if ((y + 1) % 128 == 0 || y + 1 == r.Height) {
      onRows(r, done, y + 1);
      done = y + 1;
    }
  }
  // Reads the chunks after the image data so that damage there fails the decode, even though the
  // pixels in r are already complete.
  if (wholeFile) {
    if (int rc = spng_decode_chunks(c.ctx)) return SpngError("png decode", rc);
  }
  return {};
}

// libjpeg reports fatal errors through a callback that must not return; it jumps back to the
// decode call, which keeps no object with a destructor alive across the jump.
struct JpegErrors {
  // Must stay the first member: libjpeg keeps a pointer to pub, and the callbacks cast that
  // pointer back to JpegErrors.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Progressive files may carry any number of scans, each a pass over the whole coefficient buffer;
// past this many a file is refused rather than keeping a thread busy.
constexpr int kMaxJpegScans = 500;

extern "C" {
// The text goes into e->message before the jump because JpegToRaster reads it once JpegDecodeRows
// has returned false.
static void JpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  e->pub.format_message(c, e->message);
  std::longjmp(e->jump, 1);
}
static void JpegSilent(j_common_ptr) {}
// Installed as libjpeg's progress monitor. Once the input scan number passes kMaxJpegScans, it
// aborts through the same jump as a fatal error, with its own message.
static void JpegScanLimit(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
  }
}
}

// Decodes in row order into r, telling onRows after every band of 128 rows. Warnings (a few stray
// bytes, a short scan) still leave a complete picture, as with the TurboJPEG decoder; errors do not.
// Returns false with errors.message set on failure.
bool JpegDecodeRows(Raster& r, std::span<const std::uint8_t> bytes, std::uint64_t maxPixels,
                    const RowsReady& onRows, JpegErrors& errors, base::Error& sizeErr) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = JpegErrorExit;
  errors.pub.output_message = JpegSilent;
  errors.message[0] = '\0';
  // Nonzero only when a callback jumps back. The decompressor is released here, and r may hold a
  // partly decoded raster.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = JpegScanLimit;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Checked before Raster::Make so a header cannot force a large allocation. A size error returns
  // false with sizeErr set and no jump.
  sizeErr = CheckSize(cinfo.image_width, cinfo.image_height, maxPixels);
  if (sizeErr) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // JCS_EXT_RGBA writes four bytes per pixel with alpha 255, matching the Raster layout and the
  // Opaque flag set below.
  cinfo.out_color_space = JCS_EXT_RGBA;
  r = Raster::Make(int(cinfo.image_width), int(cinfo.image_height));
  r.Opaque = true;
  jpeg_start_decompress(&cinfo);
  int done = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    // Asks for up to 16 rows per call. libjpeg may return fewer, so the band test uses
    // output_scanline after the read.
    JSAMPROW rows[16];
    const int at = int(cinfo.output_scanline);
    const int want = std::min<int>(16, int(cinfo.output_height) - at);
    for (int i = 0; i < want; ++i) rows[i] = r.Row(at + i);
    jpeg_read_scanlines(&cinfo, rows, JDIMENSION(want));
    const int y = int(cinfo.output_scanline);
    // done stays a multiple of 128 until the end. If a read leaves y at 136, upto is 128: rows
    // [0,128) are reported and rows 128 to 135 wait for the next band. At y == Height the rest is
    // reported.
    if (onRows && (y / 128 > done / 128 || y == r.Height)) {
      const int upto = y == r.Height ? y : y / 128 * 128;
      onRows(r, done, upto);
      done = upto;
    }
  }
  // Errors raised while finishing also jump to setjmp.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

base::Error JpegToRaster(Raster& r, std::span<const std::uint8_t> bytes, std::uint64_t maxPixels,
                         const RowsReady& onRows) {
  // jpeg_mem_src takes an unsigned long length, which holds only 32 bits on some platforms, so
  // larger inputs are refused.
  if (bytes.size() > 0xffffffffu) return base::Error::New("jpeg decode: file too large");
  JpegErrors errors;
  base::Error sizeErr;
  // sizeErr is set only by the size check; any other false return comes from the jump, whose text
  // is in errors.message.
  if (!JpegDecodeRows(r, bytes, maxPixels, onRows, errors, sizeErr)) {
    if (sizeErr) return base::Error::Wrap("jpeg decode", sizeErr);
    return base::Error::New(std::string("jpeg decode: ") + errors.message);
  }
  return {};
}

// --- PNG writing -------------------------------------------------------------------------------

struct PngOut {
  // The defaults describe 8-bit RGBA without palette or transparency chunks, so
  // EncodePlainRasterPNG only fills rowBytes and data.
  int colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int bitDepth = 8;
  std::vector<std::uint8_t> data;  // scanlines packed as PNG stores them, without filter bytes
  std::size_t rowBytes = 0;
  spng_plte plte{};
  spng_trns trns{};
  bool hasPlte = false;
  bool hasTrns = false;
};

base::Result<std::vector<std::uint8_t>> WritePNG(const PngOut& p, int width, int height, int level,
                                                 int filterChoice) {
  SpngCtx c(SPNG_CTX_ENCODER);
  if (!c.ctx) return base::Error::New("png encode: out of memory");
  spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  // A window (and match table) no larger than the data: the same matches are found, and small
  // tiles do not pay for setting up half a megabyte of deflate state.
  const std::size_t raw = (p.rowBytes + 1) * std::size_t(height);
  // Grows from 9 until the window covers the raw data, stopping at 15. A 16 x 16 8-bit palette
  // tile (raw 17 * 16 = 272) gets 9, so memory level 3. A 256 x 256 RGBA tile (262,400 bytes) gets
  // 15 and memory level 9.
  int windowBits = 9;
  while (windowBits < 15 && (std::size_t(1) << windowBits) < raw) ++windowBits;
  spng_set_option(c.ctx, SPNG_IMG_WINDOW_BITS, windowBits);
  spng_set_option(c.ctx, SPNG_IMG_MEM_LEVEL, std::max(1, windowBits - 6));
  spng_set_option(c.ctx, SPNG_FILTER_CHOICE, filterChoice);
  // Z_FILTERED suits filtered truecolor rows; unfiltered palette indexes compress best with the
  // default string matching.
  spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_STRATEGY, filterChoice == SPNG_FILTER_CHOICE_NONE ? 0 : 1);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(width);
  ihdr.height = std::uint32_t(height);
  ihdr.bit_depth = std::uint8_t(p.bitDepth);
  ihdr.color_type = std::uint8_t(p.colorType);
  if (int rc = spng_set_ihdr(c.ctx, &ihdr)) return SpngError("png encode", rc);
  if (p.hasPlte) {
    // Copied because p is const and the setter takes a non-const pointer.
    auto plte = p.plte;
    if (int rc = spng_set_plte(c.ctx, &plte)) return SpngError("png encode", rc);
  }
  if (p.hasTrns) {
    auto trns = p.trns;
    if (int rc = spng_set_trns(c.ctx, &trns)) return SpngError("png encode", rc);
  }
  if (int rc = spng_encode_image(c.ctx, p.data.data(), p.data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return SpngError("png encode", rc);
  }
  std::size_t len = 0;
  int err = 0;
  // The encoder hands over its output buffer, which is copied and then released with std::free. A
  // null buffer reports the encoder's error, or SPNG_EINTERNAL when it gave none.
  void* buf = spng_get_png_buffer(c.ctx, &len, &err);
  if (!buf) return SpngError("png encode", err ? err : SPNG_EINTERNAL);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

// memcpy reads four bytes at any alignment, in native byte order. The code below takes the low
// byte as red and the high byte as alpha.
inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Finds up to 256 distinct RGBA values; false when there are more.
class PaletteBuilder {
 public:
  // Returns the palette index of v, adding it when new; -1 once the palette would overflow.
  int Index(std::uint32_t v) {
    // Open addressing with linear probing over 1024 slots. At most 256 slots are ever filled, so a
    // probe always reaches an empty one.
    std::uint32_t slot = Hash(v);
    for (;;) {
      std::int16_t& s = slots_[slot];
      if (s < 0) {
        // The 257th distinct colour gets -1 and is not stored.
        if (count_ == 256) return -1;
        s = std::int16_t(count_);
        colours_[count_] = v;
        return count_++;
      }
      if (colours_[s] == v) return s;
      slot = (slot + 1) & (kSlots - 1);
    }
  }
  int Count() const { return count_; }
  std::uint32_t Colour(int i) const { return colours_[i]; }

 private:
  static constexpr std::uint32_t kSlots = 1024;
  // Multiplies by an odd constant and keeps the top 10 of 32 bits, giving a slot in 0..1023.
  static std::uint32_t Hash(std::uint32_t v) { return (v * 0x9E3779B1u) >> 22; }
  // -1 marks an empty slot; filled slots hold an index into colours_.
  std::array<std::int16_t, kSlots> slots_ = MakeEmpty();
  std::array<std::uint32_t, 256> colours_{};
  int count_ = 0;
  static std::array<std::int16_t, kSlots> MakeEmpty() {
    std::array<std::int16_t, kSlots> a;
    a.fill(-1);
    return a;
  }
};

// Palette form when the image has at most 256 colours; empty optional data otherwise.
bool BuildPalette(const RgbaView& img, PngOut& out) {
  PaletteBuilder pal;
  // One byte per pixel holds its first-seen index until the final order is known.
  std::vector<std::uint8_t> idx(std::size_t(img.Width) * std::size_t(img.Height));
  std::size_t k = 0;
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* row = img.Row(y);
    std::uint32_t last = 0;
    int lastIdx = -1;
    for (int x = 0; x < img.Width; ++x) {
      std::uint32_t v = Load32(row + 4 * x);
      // A run of one colour reuses the last index. lastIdx < 0 forces a lookup on each row's first
      // pixel, because last = 0 could equal a real pixel.
      if (v != last || lastIdx < 0) {
        lastIdx = pal.Index(v);
        // out is only written after every pixel fits, so a false return leaves it unchanged.
        if (lastIdx < 0) return false;
        last = v;
      }
      idx[k++] = std::uint8_t(lastIdx);
    }
  }
  const int n = pal.Count();
  // Non-opaque entries first keeps the tRNS chunk as short as possible.
  std::array<int, 256> order{};
  int m = 0;
  for (int i = 0; i < n; ++i)
    if ((pal.Colour(i) >> 24) != 0xff) order[m++] = i;
  const int translucent = m;
  for (int i = 0; i < n; ++i)
    if ((pal.Colour(i) >> 24) == 0xff) order[m++] = i;
  std::array<std::uint8_t, 256> remap{};
  // remap turns a first-seen index into its place in order. If colours 0 and 2 are translucent,
  // they become 0 and 1, and opaque colour 1 becomes 2.
  for (int i = 0; i < n; ++i) remap[order[i]] = std::uint8_t(i);

  out.colorType = SPNG_COLOR_TYPE_INDEXED;
  // The fewest bits that index n entries: n = 3 gives 2 bits, n = 17 gives 8.
  out.bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  out.hasPlte = true;
  out.plte.n_entries = std::uint32_t(n);
  for (int i = 0; i < n; ++i) {
    std::uint32_t v = pal.Colour(order[i]);
    // The low three bytes are red, green and blue; alpha goes only to tRNS.
    out.plte.entries[i] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 0};
  }
  if (translucent > 0) {
    out.hasTrns = true;
    out.trns.n_type3_entries = std::uint32_t(translucent);
    for (int i = 0; i < translucent; ++i) out.trns.type3_alpha[i] = std::uint8_t(pal.Colour(order[i]) >> 24);
  }
  const int bd = out.bitDepth;
  const int perByte = 8 / bd;
  // Rows round up to whole bytes: width 10 at 2 bits is 20 bits, so 3 bytes.
  out.rowBytes = (std::size_t(img.Width) * std::size_t(bd) + 7) / 8;
  // Zero-filled so the packing loop can OR the indexes in.
  out.data.assign(out.rowBytes * std::size_t(img.Height), 0);
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* src = idx.data() + std::size_t(y) * std::size_t(img.Width);
    std::uint8_t* dst = out.data.data() + std::size_t(y) * out.rowBytes;
    if (bd == 8) {
      for (int x = 0; x < img.Width; ++x) dst[x] = remap[src[x]];
      continue;
    }
    for (int x = 0; x < img.Width; ++x) {
      // The first pixel of a byte takes its most significant bits: at 2 bits, x = 0 shifts by 6
      // and x = 3 by 0.
      int shift = 8 - bd * (x % perByte + 1);
      dst[x / perByte] |= std::uint8_t(remap[src[x]] << shift);
    }
  }
  return true;
}

void BuildDirect(const RgbaView& img, PngOut& out) {
  bool opaque = true, grey = true;
  // Stops after the first row that leaves both flags false, since neither can become true again.
  for (int y = 0; y < img.Height && (opaque || grey); ++y) {
    const std::uint8_t* row = img.Row(y);
    for (int x = 0; x < img.Width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      opaque &= p[3] == 255;
      grey &= p[0] == p[1] && p[1] == p[2];
    }
  }
  // Grey and opaque gives 1 channel, grey with alpha 2, colour 3, colour with alpha 4.
  const int channels = (grey ? 1 : 3) + (opaque ? 0 : 1);
  out.colorType = grey ? (opaque ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_GRAYSCALE_ALPHA)
                       : (opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  out.bitDepth = 8;
  out.rowBytes = std::size_t(img.Width) * std::size_t(channels);
  out.data.resize(out.rowBytes * std::size_t(img.Height));
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* src = img.Row(y);
    std::uint8_t* dst = out.data.data() + std::size_t(y) * out.rowBytes;
    switch (channels) {
      case 1:
        for (int x = 0; x < img.Width; ++x) dst[x] = src[4 * x];
        break;
      case 2:
        for (int x = 0; x < img.Width; ++x) {
          dst[2 * x] = src[4 * x];
          dst[2 * x + 1] = src[4 * x + 3];
        }
        break;
      case 3:
        for (int x = 0; x < img.Width; ++x) {
          dst[3 * x] = src[4 * x];
          dst[3 * x + 1] = src[4 * x + 1];
          dst[3 * x + 2] = src[4 * x + 2];
        }
        break;
      // Four channels are the RGBA row itself, copied whole.
      default:
        std::memcpy(dst, src, out.rowBytes);
    }
  }
}

// Rejects a null buffer, non-positive sizes and a stride shorter than one row of 4-byte pixels.
base::Error CheckView(const RgbaView& img) {
  if (!img.Pix || img.Width <= 0 || img.Height <= 0 || img.Stride < std::size_t(img.Width) * 4) {
    return base::Error::New("empty image");
  }
  return {};
}

// Length of the headers TurboJPEG writes before the entropy-coded data, plus the end marker.
std::size_t JPEGHeaderLength(const std::vector<std::uint8_t>& j) {
  // Each segment is 0xFF, a marker byte and a big-endian length that counts itself but not the
  // marker, hence 2 + seg. Returns 0 when no SOS marker is reached inside the buffer.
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

// new[] without an initialiser leaves the bytes uninitialised.
Raster Raster::Make(int w, int h) {
  Raster r;
  r.Width = w;
  r.Height = h;
  r.Pix.reset(new std::uint8_t[std::size_t(w) * std::size_t(h) * 4]);
  return r;
}

base::Error DecodeRasterInto(Raster& out, std::string_view format, std::span<const std::uint8_t> bytes,
                             std::uint64_t maxPixels, const RowsReady& onRows, bool wholeFile) {
  if (format == "png") return PngToRaster(out, bytes, maxPixels, onRows, wholeFile);
  // wholeFile has no effect on JPEG.
  if (format == "jpeg") return JpegToRaster(out, bytes, maxPixels, onRows);
  return base::Error::New("undecodable format " + QuoteText(format) + " for delta");
}

base::Result<Raster> DecodeRaster(std::string_view format, std::span<const std::uint8_t> bytes,
                                  std::uint64_t maxPixels) {
  Raster r;
  if (auto err = DecodeRasterInto(r, format, bytes, maxPixels, nullptr)) return err;
  return r;
}

base::Result<Raster> DecodeRasterSniff(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels) {
  // The 8-byte PNG signature; a JPEG is recognised by its SOI marker FF D8 followed by the FF of
  // the next marker.
  static const std::uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPNG, 8) == 0) return DecodeRaster("png", bytes, maxPixels);
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return DecodeRaster("jpeg", bytes, maxPixels);
  }
  return base::Error::New("unknown image format");
}

base::Result<std::vector<std::uint8_t>> EncodeRasterPNG(const RgbaView& img) {
  if (auto err = CheckView(img)) return base::Error::Wrap("png encode", err);
  PngOut p;
  if (BuildPalette(img, p)) {
    // Filters rarely pay off on indexes. Level 7 is within a few per cent of 9 on tile-sized
    // palette data at a quarter of its time.
    return WritePNG(p, img.Width, img.Height, 7, SPNG_FILTER_CHOICE_NONE);
  }
  // Reset to the defaults, because BuildDirect sets only colour type, depth, rowBytes and data.
  p = PngOut{};
  BuildDirect(img, p);
  // Truecolor tiles are mostly photographic, where levels above 6 gain nothing and cost up to 4x.
  return WritePNG(p, img.Width, img.Height, 6, SPNG_FILTER_CHOICE_ALL);
}

base::Result<std::vector<std::uint8_t>> EncodePlainRasterPNG(const RgbaView& img) {
  if (auto err = CheckView(img)) return base::Error::Wrap("png encode", err);
  PngOut p;
  // Rows are copied one by one because the view's stride may exceed 4 * Width, while WritePNG
  // needs packed rows.
  p.rowBytes = std::size_t(img.Width) * 4;
  p.data.resize(p.rowBytes * std::size_t(img.Height));
  for (int y = 0; y < img.Height; ++y) std::memcpy(p.data.data() + p.rowBytes * std::size_t(y), img.Row(y), p.rowBytes);
  return WritePNG(p, img.Width, img.Height, 6, SPNG_FILTER_CHOICE_ALL);
}

base::Result<std::vector<std::uint8_t>> EncodeRasterJPEG(const RgbaView& img, int quality) {
  if (auto err = CheckView(img)) return base::Error::Wrap("jpeg encode", err);
  tjhandle h = Compressor();
  if (!h) return base::Error::New("jpeg encode: cannot initialise encoder");
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // TJPF_RGBA reads four-byte pixels and uses only their colour. The view's stride is passed, so
  // padded rows work. buf is allocated by TurboJPEG and released with tjFree on both paths.
  if (tjCompress2(h, img.Pix, img.Width, int(img.Stride), img.Height, TJPF_RGBA, &buf, &len, TJSAMP_420,
                  quality, 0) != 0) {
    if (buf) tjFree(buf);
    return base::Error::New(std::string("jpeg encode: ") + tjGetErrorStr2(h));
  }
  std::vector<std::uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

std::size_t MinJPEGLength(int quality) {
  quality = std::clamp(quality, 1, 100);
  // One slot per quality after clamping to 1..100; zero means not yet known, so a failed encoding
  // is tried again on the next call. Relaxed order suffices because each slot is a single value;
  // at worst two threads both encode and store.
  static std::array<std::atomic<std::size_t>, 101> cache{};
  std::size_t v = cache[quality].load(std::memory_order_relaxed);
  if (v != 0) return v;
  // A small image keeps the encoding cheap; only the length of its headers is kept.
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  auto j = EncodeRasterJPEG(RgbaView{px.data(), 16, 16, 64}, quality);
  v = j.Ok() ? JPEGHeaderLength(j.value) : 0;
  // 0 means "unknown": no bound, so callers always try the encoding.
  if (v != 0) cache[quality].store(v, std::memory_order_relaxed);
  return v;
}

bool AnyTransparent(const RgbaView& img) {
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* row = img.Row(y);
    // ANDs the alpha bytes of a row, so any alpha below 255 clears a bit. The scan stops after the
    // first row that has one.
    std::uint8_t acc = 0xff;
    for (int x = 0; x < img.Width; ++x) acc &= row[4 * x + 3];
    if (acc != 0xff) return true;
  }
  return false;
}

}  // namespace ovelis::sync
