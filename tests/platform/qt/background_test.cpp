/*
 * Checks that work given to runInBackground runs off the calling thread, and that both its result
 * and its exception travel back through the awaiting coroutine to waitForTask, which hands them to
 * the test.
 */
#include "quillfern/platform/background.h"

#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>

using quillfern::platform::runInBackground;
using quillfern::platform::waitForTask;

namespace {
struct CustomError : std::runtime_error {
    int code;
    CustomError(int c) : std::runtime_error("custom"), code(c) {}
};

QCoro::Task<int> doubled(int x)
{
    // Read before the await: inside the lambda, currentThread() would be the thread running the
    // work.
    QThread* gui = QThread::currentThread();
    auto work = [x, gui] {
        if (QThread::currentThread() == gui)
            throw std::logic_error("ran on the GUI thread");
        return x * 2;
    };
    int r = co_await runInBackground(work);
    co_return r;
}

QCoro::Task<void> failing()
{
    co_await runInBackground([] { throw CustomError(42); });
}
} // namespace

TEST(Background, ReturnsValueFromWorkerThread)
{
    EXPECT_EQ(waitForTask(doubled(21)), 42);
}

TEST(Background, RethrowsTheOriginalExceptionType)
{
    try {
        waitForTask(failing());
        FAIL() << "no exception";
    } catch (const CustomError& e) {
        EXPECT_EQ(e.code, 42);
    }
}
