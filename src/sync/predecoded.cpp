/*
 * Decodes an image into out.Pixels and hashes its tiles band by band while decoding continues.
 * Each row range the decoder finishes is split into tile bands. Images under 2^18 pixels hash
 * those bands on the calling thread; larger ones hash them as tasks of `hashing`. All tasks finish
 * before the transparency flag is stored and the decode error is returned.
 */
#include "sync/predecoded.h"

#include <atomic>

#include "base/parallel.h"
#include "sync/tile_hash.h"

namespace ovelis::sync {

base::Error DecodeAndHash(Predecoded& out, std::string_view format, std::span<const std::uint8_t> bytes,
                          std::uint64_t maxPixels, bool findTransparency, const BandHashed& onBand,
                          const asio::any_io_executor& pool) {
  // `out.Pixels` outlives `hashing`, whose tasks read it.
  base::ParallelTasks hashing(pool);
  std::atomic<bool> transparent{false};
  auto onRows = [&](const Raster& ras, int y0, int y1) {
    // Sized on the first call, once the dimensions are known. Later calls leave the vector alone,
    // so the data pointer captured by earlier tasks stays valid.
    if (out.Hashes.empty()) {
      out.Cols = CeilDiv(ras.Width, kTileSize);
      out.Rows = CeilDiv(ras.Height, kTileSize);
      out.Hashes.resize(std::size_t(out.Cols) * std::size_t(out.Rows));
    }
    const RgbaView view{ras.Pix.get(), ras.Width, ras.Height, ras.Stride()};
    const bool small = std::uint64_t(ras.Width) * std::uint64_t(ras.Height) < (std::uint64_t(1) << 18);
    const bool findAlpha = findTransparency && !ras.Opaque;
    for (int band = y0 / kTileSize; band < CeilDiv(y1, kTileSize); ++band) {
      auto work = [view, band, opaque = ras.Opaque, findAlpha, hashes = out.Hashes.data(), &transparent, &onBand,
                   &out] {
        // The hash looks at every alpha byte anyway (translucent pixels hash premultiplied).
        if (HashBand(view, band, opaque, hashes) && findAlpha) transparent = true;
        if (onBand) onBand(out, band);
      };
      if (small) {
        work();
      } else {
        hashing.Run(work);
      }
    }
  };
  auto err = DecodeRasterInto(out.Pixels, format, bytes, maxPixels, onRows);
  // Waits even after a decode error, since tasks already started still read out.Pixels and write
  // the hashes.
  hashing.Wait();
  out.Transparent = transparent.load();
  return err;
}

}  // namespace ovelis::sync
