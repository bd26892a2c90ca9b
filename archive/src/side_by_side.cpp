/*
 * Keeps each side's exception in its own pointer until the helper thread is joined, and only then
 * rethrows one on the calling thread.
 */
#include "side_by_side.h"

#include <exception>
#include <system_error>
#include <thread>

namespace quillfern::detail {

void runSideBySide(const CancellableWork& first, const CancellableWork& second, const platform::CancellationToken& cancel)
{
    platform::CancellationSource stopSecond;
    // The callback holds its own share of the state: it may still run while this call returns.
    const auto forward = cancel.onCancel([stopSecond]() mutable { stopSecond.cancel(); });
    const platform::CancellationToken secondToken = stopSecond.token();

    std::exception_ptr secondError;
    std::thread helper;
    try {
        helper = std::thread([&] {
            // An exception leaving the thread function would end the program through
            // std::terminate.
            try {
                second(secondToken);
            } catch (...) {
                secondError = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // A throw here skips `second`, so no separate token is needed.
        first(cancel);
        second(cancel);
        return;
    }

    std::exception_ptr firstError;
    try {
        first(cancel);
    } catch (...) {
        firstError = std::current_exception();
        stopSecond.cancel();
    }
    // Must precede both rethrows: the helper uses these locals by reference, and secondError is
    // safe to read only after it ends.
    helper.join();
    if (firstError)
        std::rethrow_exception(firstError);
    if (secondError)
        std::rethrow_exception(secondError);
}

} // namespace quillfern::detail
