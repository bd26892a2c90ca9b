#include "quillfern/platform/heap.h"

#include <malloc.h>

namespace quillfern::platform {

void keepLargeBlocksOutOfTheHeap()
{
    // Setting the limit also stops glibc from moving it (and the trim limit with it).
    mallopt(M_MMAP_THRESHOLD, kSystemMappedBlockBytes);
}

} // namespace quillfern::platform
