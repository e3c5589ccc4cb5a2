// The fast PNG decoder against libspng on every input: both refuse it, or both decode it to the
// same size, opaque flag and pixels. The mutator keeps chunk framing and CRCs right most of the
// time (pngtest::Mutate, or libFuzzer's own change with the CRCs fixed afterwards), so inputs get
// past the checksums to the checks behind them. Odd-length inputs run the portable kernels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sync/codec.h"
#include "sync/codec_detail.h"
#include "sync/png_builder.h"
#include "sync/png_spng.h"
#include "sync/png_unfilter.h"

using namespace ovelis::sync;

namespace {

// Keeps every input quick; the limit applies to both decoders alike.
constexpr std::uint64_t kMaxPixels = 1 << 20;

class Sink final : public detail::PixelSink {
 public:
  std::uint8_t* Allocate(int w, int h, bool opaque) noexcept override {
    width = w;
    height = h;
    this->opaque = opaque;
    pix.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    return pix.data();
  }
  void Rows(int y0, int y1) override {
    if (y0 != done || y1 <= y0 || y1 > height) std::abort();
    done = y1;
  }
  bool WantsRows() const override { return true; }

  int width = 0, height = 0, done = 0;
  bool opaque = false;
  std::vector<std::uint8_t> pix;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  detail::ForcePortablePNG(size % 2 == 1);
  Sink ours, ref;
  const ovelis::base::Error a = detail::DecodePNGTo(bytes, kMaxPixels, ours);
  const ovelis::base::Error b = detail::SpngDecodePNGTo(bytes, kMaxPixels, ref);
  if (bool(a) != bool(b)) std::abort();
  if (a) {
    if (a.Text() != b.Text()) std::abort();
    return 0;
  }
  if (ours.width != ref.width || ours.height != ref.height || ours.opaque != ref.opaque || ours.pix != ref.pix ||
      ours.done != ours.height) {
    std::abort();
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(data, data + size);
  if (rng() % 4 == 0) {
    b.resize(std::max<std::size_t>(size, 1) + 64);
    b.resize(LLVMFuzzerMutate(b.data(), size, b.size()));
    if (rng() % 4 != 0) pngtest::FixCRCs(b);
  } else {
    b = pngtest::Mutate(std::move(b), rng);
  }
  if (b.size() > maxSize) b.resize(maxSize);
  std::memcpy(data, b.data(), b.size());
  return b.size();
}
