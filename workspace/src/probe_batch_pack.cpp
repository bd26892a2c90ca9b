// Batch pack of photo/video files: every pair found below the chosen files and folders becomes one
// verified archive in the output folder.
#include "quillfern/workspace/probe_view_model.h"

#include "pair_archive_input.h"

#include "probe_batch_support.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/finder_pairing.h"
#include "quillfern/livephoto/round_trip_coordinator.h"
#include "quillfern/workspace/localization.h"

#include <QLocale>

namespace quillfern {

namespace fs = std::filesystem;

namespace {

// Turns loose photo and video files into archives, one for each matched pair. batchPackFinderPairs
// asks for the inputs and then the output folder, and starts packFinderBatch as an operation. That
// coroutine collects the media files, lets FinderLivePhotoPairReader match them and writes the
// pairs in order. Its usedNames set is passed to uniquePackArchiveURL for each pair, so that two
// pairs of one batch cannot be given the same file name. Pairing issues and write failures are
// reported together at the end.
std::string pairTitle(const FinderLivePhotoPair& pair)
{
    return batch::lastPathComponent(pair.photoURL) + " + " + batch::lastPathComponent(pair.videoURL);
}

// Used for comparing names only, not for naming files. Going through QString lowers letters
// outside ASCII as well.
std::string lowerCased(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

} // namespace

std::optional<std::vector<fs::path>> ProbeViewModel::chooseFinderBatchInputs()
{
    // Without a presenter there is no value, which the caller treats like a cancelled panel.
    if (!panels_)
        return std::nullopt;
    FilePanelRequest request;
    request.title = localizedString(QStringLiteral("Choose Photos, Videos, or Folders"));
    request.prompt = localizedString(QStringLiteral("Choose"));
    request.message = localizedString(QStringLiteral(
        "Select exported Live Photo image/movie files, folders containing them, or both. Folders are scanned "
        "recursively."));
    request.allowedContentTypes = {QString::fromLatin1(kImageContentType), QString::fromLatin1(kMovieContentType)};
    request.allowsMultipleSelection = true;
    request.canChooseFiles = true;
    request.canChooseDirectories = true;
    request.canCreateDirectories = false;
    return panels_->runOpenPanel(request);
}

std::optional<fs::path> ProbeViewModel::chooseBatchPackFolder()
{
    return batch::chooseFolder(
        panels_.get(), localizedString(QStringLiteral("Choose .kestrum Output Folder")),
        localizedString(QStringLiteral("Pack Here")),
        localizedString(QStringLiteral("Each matched Live Photo pair will be written as one verified .kestrum archive.")));
}

void ProbeViewModel::batchPackFinderPairs(FinderPairingMode mode)
{
    auto inputs = chooseFinderBatchInputs();
    // A panel result that is present but empty also stops here, before the user is asked for an
    // output folder.
    if (!inputs || inputs->empty())
        return;
    auto folder = chooseBatchPackFolder();
    if (!folder)
        return;
    runOperation(QStringLiteral("Batch packing Live Photos from Files…"), true,
                 [this, inputs = std::move(*inputs), folder = *folder, mode](WorkspaceOperationPtr operation) {
                     return packFinderBatch(std::move(operation), inputs, folder, mode);
                 });
}

// Gives the archive path for a pair, named after its photo. A name must be free in two places:
// among the names given out in this batch and in the folder itself. For photos IMG_1.HEIC and
// img_1.jpg the first gets IMG_1.kestrum; the key img_1.kestrum is then taken, so the second gets
// img_1-2.kestrum.
fs::path ProbeViewModel::uniquePackArchiveURL(const FinderLivePhotoPair& pair, const fs::path& folder,
                                              std::set<std::string>& usedNames)
{
    std::string base = pair.photoURL.filename().stem().string();
    if (base.empty())
        base = "Live-Photo";
    for (std::size_t n = 1;; ++n) {
        const std::string name = n == 1 ? base + ".kestrum" : base + "-" + std::to_string(n) + ".kestrum";
        // Names that differ only in case count as equal, because on a case-insensitive volume they
        // would be one file.
        const std::string key = lowerCased(name);
        if (usedNames.count(key))
            continue;
        const fs::path candidate = folder / name;
        std::error_code error;
        // A dangling symbolic link counts as taken too: writing through it is never wanted.
        if (fs::exists(fs::symlink_status(candidate, error)))
            continue;
        // The name is reserved before anything is written and stays reserved if the write fails,
        // so a later pair of this batch does not take it over.
        usedNames.insert(key);
        return candidate;
    }
}

QCoro::Task<void> ProbeViewModel::packFinderBatch(WorkspaceOperationPtr operation, std::vector<fs::path> inputs,
                                                  fs::path destination, FinderPairingMode mode)
{
    // Cleared first, so a batch that is cancelled or throws midway does not leave the counts of an
    // earlier one on show.
    setFinderBatchPackSummary(std::nullopt);
    setProgress(0.0);
    setProgressDetail(QStringLiteral("Scanning selected files and folders…"));

    std::vector<fs::path> files = FinderLivePhotoPairReader::collectMediaFiles(inputs);
    operation->checkCancellation();
    setProgress(0.02);
    // The count must be read here, because files is moved into the pairing call below.
    setProgressDetail(QStringLiteral("Matching %1 media file(s)…").arg(files.size()));

    auto pairing = FinderLivePhotoPairReader::pairMediaFiles(std::move(files), mode, operation->token());
    FinderLivePhotoPairReader::FinderPairingBatch found = co_await std::move(pairing);

    const auto issueCount = static_cast<int>(found.issues.size());
    // Finding no pair is a normal end and not an exception: the summary still carries the number
    // of media files and the issues that explain why nothing matched.
    if (found.pairs.empty()) {
        setFinderBatchPackSummary(FinderBatchPackSummary{found.mediaFileCount, 0, 0, 0, issueCount,
                                                         destination.string(), found.issues});
        batch::publishBatchEnd(*this, QStringLiteral("Batch pack found no valid Live Photo pairs."),
                               detailListSummary(found.issues), QStringLiteral("No valid pairs found."));
        co_return;
    }

    const std::size_t total = found.pairs.size();
    std::set<std::string> usedNames;
    std::vector<std::string> failures;
    int created = 0;
    for (std::size_t i = 0; i < total; ++i) {
        // The reference stays valid across the co_await below, since found lives in the coroutine
        // frame and its pairs are not changed.
        const FinderLivePhotoPair& pair = found.pairs[i];
        operation->checkCancellation();
        const fs::path url = uniquePackArchiveURL(pair, destination, usedNames);
        setProgressDetail(QStringLiteral("Packing %1 of %2: %3").arg(i + 1).arg(total).arg(batch::qtext(pairTitle(pair))));

        // The write runs off the GUI thread with the operation's token, so a cancel stops it at
        // its next chunk; the writer removes its partial file.
        auto progress = batch::itemProgress(*operation, i, total);
        std::exception_ptr error;
        try {
            // The archive input is built inside the try too, so a pair whose input cannot be built
            // fails alone and the next pair still gets its turn.
            auto writing = RoundTripCoordinator::writeArchive(archiveInputForPair(pair), url, progress, operation->token());
            co_await std::move(writing);
            ++created;
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            failures.push_back(batch::failureLine(pairTitle(pair), error));
        setProgress(static_cast<double>(i + 1) / static_cast<double>(total));
    }

    // Pairing issues come first, then write failures, in one list for the summary and the error
    // text.
    std::vector<std::string> details = found.issues;
    details.insert(details.end(), failures.begin(), failures.end());
    const auto failed = static_cast<int>(failures.size());
    setFinderBatchPackSummary(FinderBatchPackSummary{found.mediaFileCount, static_cast<int>(total), created, failed,
                                                     issueCount, destination.string(), details});
    // The test is on details and not on failures, so leftover files alone also choose the longer
    // text: 3 pairs written and 1 issue give "3 created, 0 failed, 1 unmatched or ambiguous".
    const QString status = details.empty()
        ? QStringLiteral("Batch pack complete: %1 .kestrum archive(s) created.").arg(created)
        : QStringLiteral("Batch pack complete: %1 created, %2 failed, %3 unmatched or ambiguous.")
              .arg(created)
              .arg(failed)
              .arg(issueCount);
    batch::publishBatchEnd(*this, status, detailListSummary(details),
                           QStringLiteral("Finished %1 matched pair(s).").arg(total));
}

} // namespace quillfern
