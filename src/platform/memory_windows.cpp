#include "platform/memory.h"
#include "platform/win_util.h"

namespace ovelis::platform {

// The Windows heap already takes large blocks straight from the system and returns them.
void ReturnLargeBlocksToSystem() {}

void* MapLargeBuffer(std::size_t n, std::size_t& len) {
  constexpr std::size_t kChunk = std::size_t(2) << 20;
  len = 0;
  if (n < 2 * kChunk) return nullptr;
  // Large pages need a privilege users do not have; plain committed pages then.
  std::size_t rounded = (n + kChunk - 1) / kChunk * kChunk;
  void* p = ::VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return nullptr;
  len = rounded;
  return p;
}

void UnmapLargeBuffer(void* p, std::size_t) {
  if (p) ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace ovelis::platform
