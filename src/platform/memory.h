// How the C library's allocator treats large blocks.
#pragma once

#include <cstddef>

namespace ovelis::platform {

// Large blocks (uploads, pictures) come from the system and go back to it when freed, instead of
// being kept in the allocator's per-thread arenas.
void ReturnLargeBlocksToSystem();

// A large buffer straight from the system, on huge pages where it offers them. Null when n is
// under 4 MiB or the system refuses (the caller then allocates as usual); `len` is what
// UnmapLargeBuffer takes back.
void* MapLargeBuffer(std::size_t n, std::size_t& len);
void UnmapLargeBuffer(void* p, std::size_t len);

}  // namespace ovelis::platform
