/*
 * Checks how ProbeViewModel runs one operation at a time: the state it shows at the start, during
 * the work and after success, failure or cancellation. runOperation() takes a starting status, a
 * flag that chooses whether progress begins at zero or unset, and a function that receives the
 * operation and returns its coroutine. Small coroutines take the place of real work by holding
 * until told to go on, throwing, or finishing at once. The tests release or cancel them, wait for
 * isBusy() to turn false, then read the status, error and progress.
 */
#include "quillfern/workspace/probe_view_model.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/background.h"
#include "workspace_test_util.h"

#include <QVariant>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace quillfern;
using quillfern::platform::runInBackground;
using quillfern::test::waitUntil;

namespace {

const QString cancelledText = "OPERATION_CANCELLED: The operation was cancelled.";

// Waits off the GUI thread until `release` is set or the operation is cancelled.
QCoro::Task<void> holdUntil(WorkspaceOperationPtr operation, std::atomic<bool>* release, QString finalStatus,
                            ProbeViewModel* model)
{
    // The background lambda gets its own copy of the token and a pointer to the flag, which
    // belongs to the test and must outlive the wait.
    const auto token = operation->token();
    auto waiting = runInBackground([token, release] {
        while (!release->load() && !token.isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A release wins over a cancel: with both set this yields false and the coroutine finishes
        // normally. The test for an operation that finishes after a cancel depends on it.
        return token.isCancelled() && !release->load();
    });
    const bool cancelled = co_await std::move(waiting);
    // The exception is thrown, and the model changed, after the await and not inside the
    // background lambda.
    if (cancelled)
        throw QuillfernError::operationCancelled();
    model->setStatusMessage(finalStatus);
}

QCoro::Task<void> throwing(WorkspaceOperationPtr, std::exception_ptr error)
{
    // The empty background job puts an await ahead of the throw, so the error comes out of a
    // coroutine that has already been through a wait, as it would with real work.
    auto nothing = runInBackground([] {});
    co_await std::move(nothing);
    // Rethrowing the stored pointer keeps the original type, even for a thrown int, which the
    // error mapping needs to tell its cases apart.
    std::rethrow_exception(error);
}

// Contains no co_await, so the body runs to its end without waiting for anything. Tests using it
// can read the final state right after runOperation() returns.
QCoro::Task<void> finishing(WorkspaceOperationPtr, ProbeViewModel* model, QString status)
{
    model->setStatusMessage(status);
    co_return;
}

} // namespace

TEST(ProbeRunner, InitialState)
{
    ProbeViewModel model;
    EXPECT_EQ(model.statusMessage(), "Ready");
    EXPECT_FALSE(model.isBusy());
    EXPECT_FALSE(model.errorMessage());
    // This asks whether the optional is unset, which differs from zero: a value of 0.0 would fail
    // here.
    EXPECT_FALSE(model.progress());
    EXPECT_FALSE(model.progressDetail());
    EXPECT_FALSE(model.operationTask());
    EXPECT_FALSE(model.selectedAsset());
    EXPECT_TRUE(model.selectedAssetPreview().isNull());
    EXPECT_FALSE(model.selectedArchiveURL());
}

TEST(ProbeRunner, ErrorsMapToFailedOrCancelled)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString status;
        QString errorText;
    };
    // There are four outcomes: the project's own errors show a code and message, standard
    // exceptions show what(), and other thrown types get a fixed text, all as "Failed";
    // cancellation is the one that ends as "Cancelled".
    const std::vector<Case> cases{
        {"quillfern error", std::make_exception_ptr(QuillfernError::invalidKestrumMagic()), "Failed",
         "INVALID_MAGIC: The file does not begin with the QFRNKSTM signature."},
        {"platform error", std::make_exception_ptr(std::runtime_error("disk on fire")), "Failed", "disk on fire"},
        {"cancellation", std::make_exception_ptr(QuillfernError::operationCancelled()), "Cancelled", cancelledText},
        {"unknown", std::make_exception_ptr(42), "Failed", "An unknown error occurred."},
    };
    for (const auto& c : cases) {
        ProbeViewModel model;
        // The lambda is not a coroutine itself. It hands its captured error by value to
        // throwing(), whose frame keeps it until the throw, so nothing depends on the lambda still
        // existing by then.
        ASSERT_TRUE(model.runOperation("Working…", true, [error = c.error](WorkspaceOperationPtr op) {
            return throwing(std::move(op), error);
        }));
        ASSERT_TRUE(waitUntil([&] { return !model.isBusy(); })) << c.name;
        EXPECT_EQ(model.statusMessage(), c.status) << c.name;
        EXPECT_EQ(model.errorMessage(), c.errorText) << c.name;
        EXPECT_FALSE(model.progress()) << c.name;
        EXPECT_FALSE(model.progressDetail()) << c.name;
        EXPECT_FALSE(model.operationTask()) << c.name;
    }
}

TEST(ProbeRunner, StartValuesAndAnIgnoredSecondStart)
{
    ProbeViewModel model;
    // A failure leaves an error text that the next start clears.
    model.runOperation("First", false, [](WorkspaceOperationPtr op) {
        return throwing(std::move(op), std::make_exception_ptr(std::runtime_error("boom")));
    });
    ASSERT_TRUE(waitUntil([&] { return !model.isBusy(); }));
    ASSERT_TRUE(model.errorMessage());

    std::atomic<bool> release{false};
    ASSERT_TRUE(model.runOperation("Verifying archive…", true, [&](WorkspaceOperationPtr op) {
        return holdUntil(std::move(op), &release, "Done", &model);
    }));
    EXPECT_TRUE(model.isBusy());
    EXPECT_TRUE(model.operationTask());
    EXPECT_FALSE(model.errorMessage());
    EXPECT_EQ(model.statusMessage(), "Verifying archive…");
    // Passing true starts progress at 0.0 instead of leaving it unset, unlike the "Quick" run
    // further down.
    EXPECT_EQ(model.progress(), 0.0);
    model.setProgress(0.3);

    bool secondRan = false;
    // A refused start must not even call the function it was given, hence the flag, and it must
    // leave the status, error and progress of the running operation as they were.
    EXPECT_FALSE(model.runOperation("Second", false, [&](WorkspaceOperationPtr op) {
        secondRan = true;
        return throwing(std::move(op), std::make_exception_ptr(std::runtime_error("second")));
    }));
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(model.statusMessage(), "Verifying archive…");
    EXPECT_FALSE(model.errorMessage());
    EXPECT_EQ(model.progress(), 0.3);

    release = true;
    ASSERT_TRUE(waitUntil([&] { return !model.isBusy(); }));
    EXPECT_EQ(model.statusMessage(), "Done");
    EXPECT_FALSE(model.errorMessage());
    EXPECT_FALSE(model.progress());

    // Indeterminate: no progress unless the operation sets it; a body may end at once.
    ASSERT_TRUE(model.runOperation("Quick", false, [&](WorkspaceOperationPtr op) {
        // Runs while the operation is being started, so it sees the progress before the body could
        // have set one.
        EXPECT_FALSE(model.progress());
        return finishing(std::move(op), &model, "Quick done");
    }));
    EXPECT_FALSE(model.isBusy());
    EXPECT_EQ(model.statusMessage(), "Quick done");
}

TEST(ProbeRunner, CancelShowsCancellingThenCancelled)
{
    ProbeViewModel model;
    std::atomic<bool> release{false};
    model.runOperation("Verifying archive…", true, [&](WorkspaceOperationPtr op) {
        return holdUntil(std::move(op), &release, "Done", &model);
    });
    // Cancelling is a request: the text changes at once, but the model stays busy until the body
    // notices the token and throws. The helper looks about every millisecond, so the one-second
    // limit leaves ample room.
    model.cancelOperation();
    EXPECT_EQ(model.statusMessage(), "Cancelling…");
    EXPECT_TRUE(model.isBusy());
    ASSERT_TRUE(waitUntil([&] { return !model.isBusy(); }, 1000));
    EXPECT_EQ(model.statusMessage(), "Cancelled");
    EXPECT_EQ(model.errorMessage(), cancelledText);

    // Cancel when idle does nothing.
    model.cancelOperation();
    EXPECT_EQ(model.statusMessage(), "Cancelled");
}

TEST(ProbeRunner, OperationThatFinishesAfterCancelShowsItsOwnStatus)
{
    ProbeViewModel model;
    std::atomic<bool> release{true}; // the work is already done when the cancel arrives
    model.runOperation("Working…", true, [&](WorkspaceOperationPtr op) {
        return holdUntil(std::move(op), &release, "Archive created and verified.", &model);
    });
    // Trace through holdUntil(): release is true, so the result is false whatever the token says;
    // nothing is thrown, and the body's own status replaces "Cancelling…".
    model.cancelOperation();
    ASSERT_TRUE(waitUntil([&] { return !model.isBusy(); }));
    EXPECT_EQ(model.statusMessage(), "Archive created and verified.");
    EXPECT_FALSE(model.errorMessage());
}

TEST(ProbeRunner, LateProgressNeverShowsABarAgain)
{
    ProbeViewModel model;
    std::atomic<bool> release{false};
    std::function<void(double)> firstReceiver;
    model.runOperation("First", true, [&](WorkspaceOperationPtr op) {
        // The receiver is copied out so that it can still be called once its operation has ended,
        // which is the situation under test.
        firstReceiver = op->progressReceiver();
        return holdUntil(std::move(op), &release, "Done", &model);
    });
    // Values from another thread arrive while the operation runs.
    std::thread([&] { firstReceiver(0.5); }).join();
    // join() shows that the call was made, not that the value has arrived; delivery to the model
    // has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return model.progress() == 0.5; }));

    // A value queued just before the end is delivered after it: dropped.
    std::thread([&] { firstReceiver(0.9); }).join();
    release = true;
    ASSERT_TRUE(waitUntil([&] { return !model.isBusy(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(model.progress());
    // A late value is tried from this thread and from another one, since the two may take
    // different routes to the model.
    firstReceiver(0.95);
    std::thread([&] { firstReceiver(0.97); }).join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(model.progress());

    // Nor does it reach the next operation.
    std::atomic<bool> releaseSecond{false};
    model.runOperation("Second", true, [&](WorkspaceOperationPtr op) {
        return holdUntil(std::move(op), &releaseSecond, "Done", &model);
    });
    std::thread([&] { firstReceiver(0.99); }).join();
    QCoreApplication::processEvents();
    // 0.0 is the second operation's own starting value, so the 0.99 sent through the first
    // receiver was dropped, even though an operation was running at the time.
    EXPECT_EQ(model.progress(), 0.0);
    model.updateProgress(0.25);
    EXPECT_EQ(model.progress(), 0.25);
    releaseSecond = true;
    ASSERT_TRUE(waitUntil([&] { return !model.isBusy(); }));
    model.updateProgress(0.6); // no operation runs: ignored
    EXPECT_FALSE(model.progress());
}

TEST(ProbeRunner, DestroyingTheModelCancelsAndWaitsForItsOperation)
{
    auto model = std::make_unique<ProbeViewModel>();
    std::atomic<bool> release{false};
    // release is never set in this test, so cancellation is the sole way out of holdUntil(). If
    // the destructor did not wait, the coroutine could go on with a dangling model pointer.
    model->runOperation("Working…", true, [m = model.get(), &release](WorkspaceOperationPtr op) {
        return holdUntil(std::move(op), &release, "Done", m);
    });
    // Taken before the reset, because the operation's state has to be read after the model is
    // gone.
    WorkspaceOperationPtr operation = model->operationTask();
    model.reset();
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_FALSE(operation->isRunning());
}

TEST(ProbeRunner, PropertiesNotify)
{
    ProbeViewModel model;
    int busy = 0;
    int status = 0;
    QObject::connect(&model, &ProbeViewModel::isBusyChanged, [&] { ++busy; });
    QObject::connect(&model, &ProbeViewModel::statusMessageChanged, [&] { ++status; });
    model.runOperation("Quick", true, [&](WorkspaceOperationPtr op) { return finishing(std::move(op), &model, "Ok"); });
    // Two notifications each: busy goes true then false, and the status goes to "Quick" then "Ok".
    // No waiting is needed, because the body ends within the call.
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(model.property("statusMessage").toString(), "Ok");
    EXPECT_FALSE(model.property("isBusy").toBool());
}
