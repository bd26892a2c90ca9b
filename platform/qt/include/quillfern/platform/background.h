#pragma once
// runInBackground: runs blocking work (hashing, copying, archive writing) on Qt's thread pool and
// lets a coroutine on the GUI thread await it. An exception thrown by the work reaches the awaiting
// coroutine as the very same exception object (QtConcurrent would otherwise wrap it).
#include <QCoreApplication>
#include <QEventLoop>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillfern::platform {

namespace detail {
template <typename T>
struct BackgroundOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct BackgroundOutcome<void> {
    std::exception_ptr error;
};
} // namespace detail

// GCC 12 destroys a lambda with captures twice when it is made in the full-expression of a
// co_await (e.g. `co_await runInBackground([path] { ... })`), as it does a braced aggregate whose
// type has a destructor and a defaulted argument of such a type. Name the work or the task first:
//     auto job = runInBackground(std::move(work));
//     co_await std::move(job);
//
// `pool` chooses the threads (work of one kind kept to a few threads of its own pool); without it,
// Qt's global pool runs the work.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> runInBackground(QThreadPool* pool, F work)
{
    using T = std::invoke_result_t<F>;
    using Outcome = detail::BackgroundOutcome<T>;
    // The outcome is handed over in place: a QFuture's result would be copied out (a listing of
    // thousands of items twice in memory, and the copy made on the GUI thread).
    auto outcome = std::make_shared<Outcome>();
    QFuture<void> future = QtConcurrent::run(pool, [fn = std::move(work), outcome]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                outcome->value.emplace(fn());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    co_await future;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}

// A pool of `maxThreads` threads for one kind of work, living as long as the process. The
// application waits for the work still queued or running on it when it ends, before the statics
// that work may use (image readers, caches) go away. Call it once per pool, from the GUI thread.
inline QThreadPool* newProcessThreadPool(int maxThreads, int expiryTimeoutMs = 30000)
{
    static std::vector<QThreadPool*> pools;
    if (pools.empty())
        qAddPostRoutine([] {
            for (QThreadPool* pool : pools) {
                pool->clear();
                pool->waitForDone();
            }
        });
    auto* pool = new QThreadPool; // lives as long as the process
    pool->setMaxThreadCount(maxThreads);
    pool->setExpiryTimeout(expiryTimeoutMs);
    pools.push_back(pool);
    return pool;
}

template <typename F>
QCoro::Task<std::invoke_result_t<F>> runInBackground(F work)
{
    return runInBackground(QThreadPool::globalInstance(), std::move(work));
}

namespace detail {
template <typename T>
QCoro::Task<void> driveToEnd(QCoro::Task<T> task, QEventLoop* loop, bool* done, std::exception_ptr* error,
                             std::optional<std::conditional_t<std::is_void_v<T>, int, T>>* result)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
} // namespace detail

// Runs a nested event loop until `task` finishes and returns its result or rethrows its exception
// (tests and command-line tools). QCoro::waitFor never returns when the task throws.
template <typename T>
T waitForTask(QCoro::Task<T>&& task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    auto driver = detail::driveToEnd<T>(std::move(task), &loop, &done, &error, &result);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace quillfern::platform
