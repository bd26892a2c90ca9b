/*
 * Checks that cancelling from another thread runs a registered callback once, and that a
 * registration no longer held does not fire.
 */
#include "quillfern/platform/cancellation.h"

#include <gtest/gtest.h>
#include <thread>

using namespace quillfern::platform;

TEST(Cancellation, CallbacksRunOnceAndRegistrationsDetach)
{
    CancellationSource source;
    CancellationToken token = source.token();
    EXPECT_FALSE(token.isCancelled());
    int fired = 0, detached = 0;
    auto keep = token.onCancel([&] { ++fired; });
    {
        // This registration ends with the block, before the cancellation, so its callback must
        // stay silent.
        auto gone = token.onCancel([&] { ++detached; });
    }
    std::thread other([&] { source.cancel(); });
    other.join();
    // Cancelling again must not repeat the callback.
    source.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(detached, 0);
    // Registering after cancellation runs at once.
    int late = 0;
    auto r = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_FALSE(CancellationToken().isCancelled());
}
