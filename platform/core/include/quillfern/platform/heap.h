#pragma once
// How the process heap hands out large blocks. glibc maps a block of 128 KiB or more from the system
// and gives it back when it is freed, but each such block freed raises that limit to its own size
// (up to 32 MiB): after the first large listing, the next ones land in the heap, whose freed middle
// stays in the process. A library of 50,000 items then keeps tens of MiB it no longer uses.

namespace quillfern::platform {

// Blocks of this size and more are always mapped from the system and returned to it when freed.
inline constexpr int kSystemMappedBlockBytes = 256 * 1024;

// Fixes that limit at kSystemMappedBlockBytes for the rest of the process. Call once, at start,
// before threads are made.
void keepLargeBlocksOutOfTheHeap();

} // namespace quillfern::platform
