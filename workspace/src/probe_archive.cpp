// Archive creation and verification of the workspace.
#include "quillfern/workspace/probe_view_model.h"

#include "pair_archive_input.h"

#include "quillfern/archive/error.h"
#include "quillfern/archive/writer.h"
#include "quillfern/livephoto/round_trip_coordinator.h"
#include "quillfern/platform/file_types.h"
#include "quillfern/workspace/localization.h"

namespace quillfern {

// archiveBaseName drops the photo's own extension and turns slashes into underscores, so
// "IMG_1.HEIC" is proposed as "IMG_1" with the archive extension.
QString ProbeViewModel::proposedArchiveFileName(const LivePhotoAsset& asset)
{
    return archiveBaseName(QString::fromStdString(asset.displayName())) + QLatin1Char('.')
        + QString::fromUtf8(platform::kKestrumExtension.data(), qsizetype(platform::kKestrumExtension.size()));
}

// Both roads share the thresholds and the last text; only the wording of the first two stages
// differs. A value of 0.3 gives the first text, 0.45 already the second and 0.98 the last.
QString ProbeViewModel::archiveStageText(ArchiveRoad road, double value)
{
    const bool finder = road == ArchiveRoad::finder;
    if (value < 0.45)
        return finder ? QStringLiteral("Hashing the selected original photo and video…")
                      : QStringLiteral("Reading original photo and paired video from Photos…");
    if (value < 0.98)
        return finder ? QStringLiteral("Writing the original bytes into the .kestrum archive…")
                      : QStringLiteral("Writing and checking the .kestrum archive…");
    return QStringLiteral("Finishing integrity verification…");
}

void ProbeViewModel::archiveProgressStageFinder(double value)
{
    setProgress(value);
    setProgressDetail(archiveStageText(ArchiveRoad::finder, value));
}

void ProbeViewModel::archiveProgressStagePhotos(double value)
{
    setProgress(value);
    setProgressDetail(archiveStageText(ArchiveRoad::photos, value));
}

// Asks for the destination first and starts the operation only once a path is chosen; a missing
// selection, missing panels or a dismissed panel ends it without any change of state.
void ProbeViewModel::archiveSelectedLivePhoto()
{
    if (!selectedAsset_ || !panels_)
        return;
    FilePanelRequest request;
    request.title = localizedString(QStringLiteral("Archive Live Photo"));
    request.prompt = localizedString(QStringLiteral("Archive"));
    request.allowedContentTypes = {QString::fromUtf8(platform::kKestrumTypeIdentifier.data(),
                                                     qsizetype(platform::kKestrumTypeIdentifier.size()))};
    request.canCreateDirectories = true;
    request.nameFieldValue = proposedArchiveFileName(*selectedAsset_);
    auto chosen = panels_->runSavePanel(request);
    if (!chosen || chosen->empty())
        return;
    // The path and the asset are copied into the callback, so a selection made afterwards does not
    // change what is archived. The extension is added here because the user can edit the proposed
    // name.
    runOperation(QStringLiteral("Archiving original resources…"), true,
                 [this, output = withKestrumExtension(*chosen), asset = *selectedAsset_](WorkspaceOperationPtr operation) {
                     return archiveSelection(std::move(operation), output, asset);
                 });
}

// The parameters are taken by value so that they live in the coroutine's frame across each
// co_await; references to the caller's variables could dangle by then.
QCoro::Task<void> ProbeViewModel::archiveSelection(WorkspaceOperationPtr operation, std::filesystem::path output,
                                                   LivePhotoAsset asset)
{
    // A local copy, so the choice of road and the files stay the same even if the selected pair
    // changes while the coroutine is suspended.
    std::optional<FinderLivePhotoPair> pair = selectedFinderPair_;
    ArchiveResult result;
    // Without a pair from the file manager, the originals are fetched from Photos by the asset's
    // id.
    if (!pair) {
        setProgressDetail(QStringLiteral("Reading original photo and paired video from Photos…"));
        auto progress = operation->progressReceiver(
            [](ProbeViewModel& model, double value) { model.archiveProgressStagePhotos(value); });
        auto archiving = RoundTripCoordinator::archiveFromPhotos(asset.id, output, progress, operation->token());
        result = co_await std::move(archiving);
    } else {
        setProgressDetail(QStringLiteral("Reading the selected original files without re-encoding…"));
        auto progress = operation->progressReceiver(
            [](ProbeViewModel& model, double value) { model.archiveProgressStageFinder(value); });
        // The writer runs off the GUI thread with the operation's token: a cancel stops it at its
        // next chunk and it removes its partial file.
        auto writing = RoundTripCoordinator::writeArchive(archiveInputForPair(*pair), output, progress,
                                                          operation->token());
        KestrumVerificationReport report = co_await std::move(writing);
        // The writer returns just the report, so the path is added here to give both roads the
        // same result type.
        result = ArchiveResult{output, std::move(report)};
    }
    // Reached only after the awaited work succeeded: an exception, cancellation included, leaves
    // the coroutine at co_await, and the earlier archive, report and round trip result stay in
    // place. Clearing the round trip result keeps an older one from standing beside the new
    // archive.
    setArchiveResult(result);
    setSelectedArchiveURL(output);
    setVerificationReport(result.report);
    setRoundTripResult(std::nullopt);
    setStatusMessage(QStringLiteral("Archive created and verified."));
}

// Expects a title that is already localized, unlike the prompt, which is translated here. Missing
// panels, a dismissed panel and an empty choice all give nullopt, so callers need a single test.
std::optional<std::filesystem::path> ProbeViewModel::chooseArchiveFile(const QString& title)
{
    if (!panels_)
        return std::nullopt;
    FilePanelRequest request;
    request.title = title;
    request.prompt = localizedString(QStringLiteral("Open"));
    request.allowedContentTypes = {QString::fromUtf8(platform::kKestrumTypeIdentifier.data(),
                                                     qsizetype(platform::kKestrumTypeIdentifier.size()))};
    request.allowsMultipleSelection = false;
    request.canChooseDirectories = false;
    auto urls = panels_->runOpenPanel(request);
    if (!urls || urls->empty())
        return std::nullopt;
    return urls->front();
}

void ProbeViewModel::chooseAndVerifyArchive()
{
    auto url = chooseArchiveFile(localizedString(QStringLiteral("Verify .kestrum")));
    if (!url)
        return;
    // The optional is unpacked into a copy the callback owns, since the local one ends with this
    // function.
    runOperation(QStringLiteral("Verifying archive…"), true, [this, url = *url](WorkspaceOperationPtr operation) {
        return verifyChosenArchive(std::move(operation), url);
    });
}

QCoro::Task<void> ProbeViewModel::verifyChosenArchive(WorkspaceOperationPtr operation, std::filesystem::path url)
{
    // verifyArchive is given no progress receiver, so the bar shows a fixed start value until the
    // work is done and then jumps to 1.0.
    setProgress(0.1);
    auto verifying = RoundTripCoordinator::verifyArchive(url, operation->token());
    KestrumVerificationReport report = co_await std::move(verifying);
    setProgress(1.0);
    setSelectedArchiveURL(url);
    setVerificationReport(std::move(report));
    setRoundTripResult(std::nullopt);
    // An exception from the verification leaves at co_await, so this status is never set for an
    // archive whose check threw.
    setStatusMessage(QStringLiteral("VERIFIED"));
}

} // namespace quillfern
