// How the C library's allocator treats large blocks.
#pragma once

namespace ovelis::platform {

// Large blocks (uploads, pictures) come from the system and go back to it when freed, instead of
// being kept in the allocator's per-thread arenas.
void ReturnLargeBlocksToSystem();

}  // namespace ovelis::platform
