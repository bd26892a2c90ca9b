#include "quillfern/platform/heap.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

using namespace quillfern::platform;

namespace {

long threadMinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

} // namespace

// Under the application's heap settings a large block is mapped from the system and given back when
// freed, and a block just under that size, made and freed over and over on a thread, is served from
// pages the thread's heap keeps (before, each one was given back and faulted in again).
TEST(Heap, LargeBlocksGoBackAndBlocksUnderTheLimitKeepTheirPages)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
#endif
    keepLargeBlocksOutOfTheHeap();

    const std::size_t mappedBefore = mallinfo2().hblks;
    void* large = std::malloc(kSystemMappedBlockBytes);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1);
    std::free(large);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore);

    constexpr std::size_t kBlock = kSystemMappedBlockBytes * 4 / 5; // a thumbnail's size
    constexpr int kRounds = 128;
    long faults = 0;
    std::thread([&] {
        // Each block is made while the one before it is still held (a new thumbnail replacing the
        // last one), so a freed block always joins the top of the heap.
        char* held = nullptr;
        auto round = [&held](int fill) {
            auto* block = static_cast<char*>(std::malloc(kBlock));
            if (block) {
                std::memset(block, fill, kBlock);
                asm volatile("" : : "r"(block) : "memory"); // the pages are written, whatever the optimiser sees
            }
            std::free(std::exchange(held, block));
        };
        for (int i = 0; i < 4; ++i)
            round(0); // the thread's heap and the blocks' pages are made here
        const long before = threadMinorFaults();
        for (int i = 1; i <= kRounds; ++i)
            round(i);
        std::free(held);
        faults = threadMinorFaults() - before;
    }).join();
    // Given back each time, the pages fault in again every round (at least one fault a round).
    EXPECT_LT(faults, kRounds / 4) << "pages faulted in over " << kRounds << " rounds";
}
