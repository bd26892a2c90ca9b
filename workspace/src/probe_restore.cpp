// Restore with round trip: the selected archive back into the photo library, proven bit-exact.
#include "quillfern/workspace/probe_view_model.h"

#include "quillfern/livephoto/round_trip_coordinator.h"

namespace quillfern {

bool ProbeViewModel::roundTripPassed(const LocalRoundTripResult& result)
{
    return result.restoredAsLivePhoto && result.originalPhotoSHA256 == result.restoredPhotoSHA256
        && result.originalVideoSHA256 == result.restoredVideoSHA256;
}

void ProbeViewModel::restoreSelectedArchive()
{
    if (!selectedArchiveURL_)
        return;
    runOperation(QStringLiteral("Verifying and restoring to Photos…"), true,
                 [this, url = *selectedArchiveURL_](WorkspaceOperationPtr operation) {
                     return restoreArchive(std::move(operation), url);
                 });
}

QCoro::Task<void> ProbeViewModel::restoreArchive(WorkspaceOperationPtr operation, std::filesystem::path url)
{
    // The coordinator moves `progress` at its milestones; values that arrive after this operation
    // ended are dropped.
    auto roundTrip = RoundTripCoordinator::localRoundTrip(url, operation->progressReceiver(), operation->token());
    LocalRoundTripResult result = co_await std::move(roundTrip);
    const bool passed = roundTripPassed(result);
    setRoundTripResult(std::move(result));
    setStatusMessage(passed ? QStringLiteral("Local round-trip passed. The restored asset is a bit-exact Live Photo.")
                            : QStringLiteral("Restore completed, but one or more round-trip checks failed."));
}

} // namespace quillfern
