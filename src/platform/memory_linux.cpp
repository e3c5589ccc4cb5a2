#include <malloc.h>
#include <sys/mman.h>

#include "platform/memory.h"

namespace ovelis::platform {

// By default glibc raises the threshold to the largest block freed so far and then keeps such
// blocks: ten 20 MiB uploads, one after another within the incoming budget, left the service at
// 280 MB.
void ReturnLargeBlocksToSystem() {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void* MapLargeBuffer(std::size_t n, std::size_t& len) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  len = 0;
  if (n < 2 * kHuge) return nullptr;
  std::size_t rounded = (n + kHuge - 1) / kHuge * kHuge;
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, rounded, MADV_HUGEPAGE);
  len = rounded;
  return p;
}

void UnmapLargeBuffer(void* p, std::size_t len) {
  if (p) ::munmap(p, len);
}

}  // namespace ovelis::platform
