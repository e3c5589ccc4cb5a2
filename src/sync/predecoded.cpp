#include "sync/predecoded.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sync/tile_hash.h"
#include "sync/work_pool.h"

namespace ovelis::sync {

base::Error DecodeAndHash(Predecoded& out, std::string_view format, std::span<const std::uint8_t> bytes,
                          std::uint64_t maxPixels, bool findTransparency, const BandHashed& onBand) {
  // `out.Pixels` outlives `hashing`, whose tasks read it.
  detail::TaskGroup hashing;
  std::atomic<bool> transparent{false};
  auto onRows = [&](const Raster& ras, int y0, int y1) {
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
  hashing.Wait();
  out.Transparent = transparent.load();
  return err;
}

namespace {

class Keeper {
 public:
  ~Keeper() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      entries_.clear();
    }
    cv_.notify_all();
    if (janitor_.joinable()) janitor_.join();
  }

  void Keep(const ImagePtr& img, std::shared_ptr<const Predecoded> px) {
    if (!img || !px) return;
    const std::size_t bytes = px->Pixels.ByteSize();
    if (bytes > kMaxBytes) return;
    std::lock_guard lk(mu_);
    if (stop_) return;
    entries_.push_back({img, std::move(px), bytes, Clock::now() + ttl_});
    total_ += bytes;
    while (entries_.size() > kMaxEntries || total_ > kMaxBytes) dropOldest();
    if (!janitor_.joinable()) janitor_ = std::thread([this] { Sweep(); });
    cv_.notify_all();
  }

  std::shared_ptr<const Predecoded> Find(const ImagePtr& img) {
    if (!img) return nullptr;
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) {
      // Same control block: the very object, not merely one at a reused address.
      if (!e.image.owner_before(img) && !img.owner_before(e.image) && !e.image.expired()) return e.px;
    }
    return nullptr;
  }

  void SetLifetime(std::chrono::milliseconds ttl) {
    std::lock_guard lk(mu_);
    ttl_ = ttl;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
    total_ = 0;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Four decoded 4K frames: enough for a few tools or artboards changing at once.
  static constexpr std::size_t kMaxEntries = 4;
  static constexpr std::size_t kMaxBytes = kMaxPredecodedBytes;

  struct Entry {
    std::weak_ptr<const ImageData> image;
    std::shared_ptr<const Predecoded> px;
    std::size_t bytes;
    Clock::time_point expires;
  };

  void dropOldest() {
    total_ -= entries_.front().bytes;
    entries_.pop_front();
  }

  // Frees the pixels of entries nobody asked for in time, so an idle service holds none.
  void Sweep() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      const auto now = Clock::now();
      while (!entries_.empty() && (entries_.front().expires <= now || entries_.front().image.expired())) {
        dropOldest();
      }
      if (entries_.empty()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, entries_.front().expires);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  std::size_t total_ = 0;
  std::chrono::milliseconds ttl_{2000};
  bool stop_ = false;
  std::thread janitor_;
};

Keeper& TheKeeper() {
  static Keeper k;
  return k;
}

}  // namespace

void KeepPredecoded(const ImagePtr& img, std::shared_ptr<const Predecoded> px) { TheKeeper().Keep(img, std::move(px)); }

std::shared_ptr<const Predecoded> FindPredecoded(const ImagePtr& img) { return TheKeeper().Find(img); }

namespace detail {
void SetPredecodedLifetime(std::chrono::milliseconds ttl) { TheKeeper().SetLifetime(ttl); }
void ClearPredecoded() { TheKeeper().Clear(); }
}  // namespace detail

}  // namespace ovelis::sync
