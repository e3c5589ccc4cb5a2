#include <malloc.h>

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

}  // namespace ovelis::platform
