#include "quillfern/platform/heap.h"

#include <malloc.h>

namespace quillfern::platform {

void keepLargeBlocksOutOfTheHeap()
{
    // Setting the limit also stops glibc from moving it and the trim limit with it, which then stays
    // at 128 KiB: every time a block just under the limit was freed at the top of a thread's heap,
    // the top went back to the system, and the next such block faulted all its pages in again (a
    // thumbnail decode paid more for that than for the decoding). The trim limit is set as glibc
    // would pair it with this limit.
    mallopt(M_MMAP_THRESHOLD, kSystemMappedBlockBytes);
    mallopt(M_TRIM_THRESHOLD, 2 * kSystemMappedBlockBytes);
}

} // namespace quillfern::platform
