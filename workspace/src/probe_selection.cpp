// Selection operations of the workspace: what the archive operations work on.
#include "quillfern/workspace/probe_view_model.h"

#include "quillfern/livephoto/finder_pairing.h"
#include "quillfern/platform/background.h"
#include "quillfern/workspace/localization.h"

#include "quillfern/workspace/preview_image.h"

namespace quillfern {

// Makes a photo and a video chosen as files the current selection, and holds the resets that go
// with a change of selection. chooseFinderPair shows the panel and starts matchFinderPair, which
// does its waiting first and changes the model afterwards. cancelPreviewRequest and
// clearResultsOfPreviousSelection are also used when a library asset is selected, so both ways
// leave the same clean state.
void ProbeViewModel::chooseFinderPair(FinderPairingMode mode)
{
    if (!panels_)
        return;
    FilePanelRequest request;
    request.title = localizedString(QStringLiteral("Choose Photo + Video"));
    request.prompt = localizedString(QStringLiteral("Choose"));
    request.message = localizedString(QStringLiteral("Select exactly one image and one video."));
    request.allowedContentTypes = {QLatin1String(kImageContentType), QLatin1String(kMovieContentType)};
    // Needed because the image and the video are picked together in one panel.
    request.allowsMultipleSelection = true;
    request.canChooseDirectories = false;
    request.canCreateDirectories = false;
    auto urls = panels_->runOpenPanel(request);
    if (!urls)
        return;
    runOperation(QStringLiteral("Matching photo and video from Files…"), false,
                 [this, urls = std::move(*urls), mode](WorkspaceOperationPtr operation) {
                     return matchFinderPair(std::move(operation), urls, mode);
                 });
}

QCoro::Task<void> ProbeViewModel::matchFinderPair(WorkspaceOperationPtr operation,
                                                  std::vector<std::filesystem::path> urls, FinderPairingMode mode)
{
    auto pairing = FinderLivePhotoPairReader::pair(std::move(urls), mode);
    FinderLivePhotoPair pair = co_await std::move(pairing);
    const std::filesystem::path photo = pair.photoURL;
    auto decoding = platform::runInBackground([photo] { return decodePreviewImage(photo); });
    QImage preview = co_await std::move(decoding);
    // Comes after the last co_await and before the first change, so a cancelled match leaves the
    // old selection whole.
    operation->checkCancellation();

    // Must come before the new preview is set, or a library preview still loading could replace it
    // later.
    cancelPreviewRequest();
    setSelectedFinderPair(pair);
    setSelectedAsset(livePhotoAsset(pair));
    setSelectedAssetPreview(std::move(preview));
    clearResultsOfPreviousSelection();
    setStatusMessage(mode == FinderPairingMode::filename
                         ? QStringLiteral("File pair matched by filename only.")
                         : QStringLiteral("File pair matched by embedded Live Photo metadata."));
}

// Does not stop the background read, which runs to its end; loadPreview only discards the image.
void ProbeViewModel::cancelPreviewRequest()
{
    // A preview that arrives for an earlier request no longer matches the generation.
    ++previewGeneration_;
    previewRequestID_.reset();
}

// Drops what belonged to the earlier selection but leaves the asset, pair and preview alone, since
// callers have just set them. With the archive path gone, restoreSelectedArchive does nothing
// until a new one is set.
void ProbeViewModel::clearResultsOfPreviousSelection()
{
    setArchiveResult(std::nullopt);
    setVerificationReport(std::nullopt);
    setSelectedArchiveURL(std::nullopt);
    setRoundTripResult(std::nullopt);
    setErrorMessage(std::nullopt);
}

} // namespace quillfern
