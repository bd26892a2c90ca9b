#pragma once
// Two pieces of blocking work run at the same time (not part of the public interface).
#include <functional>

#include "quillfern/platform/cancellation.h"

namespace quillfern::detail {

using CancellableWork = std::function<void(const platform::CancellationToken&)>;

// Runs `first` on the calling thread while `second` runs on a helper thread, and returns once both
// have ended. The outcome is that of running them in turn: the error of `first` when it failed,
// else the error of `second`. `first` gets `cancel`; `second` gets a token that is also cancelled
// when `first` fails, so that it stops early. When no thread can be started they run in turn.
void runSideBySide(const CancellableWork& first, const CancellableWork& second,
                   const platform::CancellationToken& cancel);

} // namespace quillfern::detail
