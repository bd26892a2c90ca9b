/*
 * Checks a table of locks by key, where an owner's release hands the key to a waiter and a
 * cancelled wait ends without it. Each contender is a coroutine that writes its result into an
 * Outcome variable, which the test reads after letting the event loop run. The coroutines start at
 * the call and run until they first have to wait, so the order of the calls decides who owns a key
 * and who waits.
 */
#include "quillfern/share/upload_locks.h"

#include <QCoreApplication>
#include <memory>
#include <gtest/gtest.h>

namespace quillfern {
namespace {

using platform::CancellationSource;

// `waiting` is the starting value and stays as long as the coroutine is suspended in acquire().
enum class Outcome { waiting, owner, cancelled };

// The key and the token are taken by value, so the coroutine keeps its own copies while it is
// suspended. `locks` and `out` are plain pointers: `out` must outlive the wait, and `locks` is not
// touched again after acquire() has been called. Any exception counts as a cancellation.
QCoro::Task<void> acquireInto(CorvelUploadLocks* locks, QString key, platform::CancellationToken cancel, Outcome* out)
{
    try {
        co_await locks->acquire(key, cancel);
        *out = Outcome::owner;
    } catch (...) {
        *out = Outcome::cancelled;
    }
}

// Lets queued resumptions run. Several passes are made so that work queued during one pass still
// gets its turn in a later one.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

TEST(UploadLocks, SecondWaitsUntilRelease)
{
    CorvelUploadLocks locks;
    Outcome a = Outcome::waiting, b = Outcome::waiting, other = Outcome::waiting;
    auto ta = acquireInto(&locks, "k", {}, &a);
    auto tb = acquireInto(&locks, "k", {}, &b);
    auto tc = acquireInto(&locks, "other", {}, &other);
    settle();
    EXPECT_EQ(a, Outcome::owner);
    EXPECT_EQ(b, Outcome::waiting);
    EXPECT_EQ(other, Outcome::owner);
    locks.release("k");
    settle();
    EXPECT_EQ(b, Outcome::owner);
    // The key never became free in between: the first release passed it straight to b, so a second
    // release is needed.
    EXPECT_TRUE(locks.isHeld("k"));
    locks.release("k");
    EXPECT_FALSE(locks.isHeld("k"));
    // Releasing a key that nobody holds must be harmless.
    locks.release("never-held");
}

TEST(UploadLocks, ThreeWaitersServedOnePerRelease)
{
    CorvelUploadLocks locks;
    Outcome owner = Outcome::waiting;
    Outcome w[3] = {Outcome::waiting, Outcome::waiting, Outcome::waiting};
    auto t0 = acquireInto(&locks, "k", {}, &owner);
    auto t1 = acquireInto(&locks, "k", {}, &w[0]);
    auto t2 = acquireInto(&locks, "k", {}, &w[1]);
    auto t3 = acquireInto(&locks, "k", {}, &w[2]);
    for (int served = 1; served <= 3; ++served) {
        locks.release("k");
        settle();
        // Counts the owners without asking which waiter was served: after the second release
        // exactly two of the three have the key's turn behind them or in hand.
        EXPECT_EQ(std::count(std::begin(w), std::end(w), Outcome::owner), served);
    }
    // Four owners need four releases: three in the loop, and this one for the last waiter.
    locks.release("k");
    EXPECT_FALSE(locks.isHeld("k"));
}

TEST(UploadLocks, CancellingAWaiterLeavesOwnerAndOthers)
{
    CorvelUploadLocks locks;
    CancellationSource cancelB;
    Outcome a = Outcome::waiting, b = Outcome::waiting, c = Outcome::waiting;
    auto ta = acquireInto(&locks, "k", {}, &a);
    auto tb = acquireInto(&locks, "k", cancelB.token(), &b);
    auto tc = acquireInto(&locks, "k", {}, &c);
    settle();
    cancelB.cancel();
    settle();
    EXPECT_EQ(a, Outcome::owner);
    EXPECT_EQ(b, Outcome::cancelled);
    EXPECT_EQ(c, Outcome::waiting);
    // Only c is counted: the owner is no waiter, and the cancelled b has left the queue.
    EXPECT_EQ(locks.waiterCount("k"), 1u);
    locks.release("k");
    settle();
    EXPECT_EQ(c, Outcome::owner);
    locks.release("k");
    EXPECT_FALSE(locks.isHeld("k"));
}

TEST(UploadLocks, WaitsEndCleanlyWhenTheLocksGoFirst)
{
    // Waiters cancelled or handed the key just before the locks are destroyed still resume, and
    // touch nothing of the locks when they do; a later cancellation changes nothing.
    auto locks = std::make_unique<CorvelUploadLocks>();
    CancellationSource cancelB, cancelC;
    Outcome a = Outcome::waiting, b = Outcome::waiting, c = Outcome::waiting;
    auto ta = acquireInto(locks.get(), "k", {}, &a);
    auto tb = acquireInto(locks.get(), "k", cancelB.token(), &b);
    auto tc = acquireInto(locks.get(), "k", cancelC.token(), &c);
    settle();
    cancelB.cancel(); // b's cancellation is queued first ...
    // Posted, not called, so that it runs behind b's queued cancellation. Release and destruction
    // share one event, so the event loop cannot resume c between the two.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&locks] {
            locks->release("k"); // ... then the key goes to c and the locks go away
            locks.reset();
        },
        Qt::QueuedConnection);
    settle();
    EXPECT_EQ(a, Outcome::owner);
    EXPECT_EQ(b, Outcome::cancelled);
    EXPECT_EQ(c, Outcome::owner);
    cancelC.cancel();
    settle();
    EXPECT_EQ(c, Outcome::owner);
}

TEST(UploadLocks, AlreadyCancelledFailsAtOnceEvenForAFreeKey)
{
    CorvelUploadLocks locks;
    CancellationSource cancel;
    cancel.cancel();
    Outcome a = Outcome::waiting;
    auto ta = acquireInto(&locks, "k", cancel.token(), &a);
    // Read without settle(): the refusal has to come in the part of the coroutine that runs during
    // the call itself.
    EXPECT_EQ(a, Outcome::cancelled);
    EXPECT_FALSE(locks.isHeld("k"));
}

TEST(UploadLocks, KeysOfTheViewModel)
{
    // An empty middle part is kept as an empty field, so two colons stand side by side.
    EXPECT_EQ(CorvelUploadLocks::fileKey("sp", "", "/a/b.jpg"), "file:sp::/a/b.jpg");
    EXPECT_EQ(CorvelUploadLocks::photosKey("sp", "f", "ID/L0"), "photos:sp:f:ID/L0");
}

} // namespace
} // namespace quillfern
