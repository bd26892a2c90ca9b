/*
 * Turns two chosen files into one checked photo and video pair, and turns such a pair into the
 * asset description used elsewhere. The blocking routine first sorts the files by type, then
 * proves that they belong together, either by base name or by the identifiers embedded in both,
 * and last looks up a capture date. Any failed check throws, so a returned pair has both files,
 * both types and a match key. The coroutine runs the same routine as a background job, and the
 * conversion to an asset only copies fields and does no checks of its own.
 */
#include "quillfern/livephoto/finder_pairing.h"

#include "finder_pairing_internal.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/pairing_metadata.h"
#include "quillfern/platform/background.h"

namespace quillfern {

using namespace finder_pairing_detail;

LivePhotoAsset livePhotoAsset(const FinderLivePhotoPair& pair)
{
    const std::string photoName = fileName(pair.photoURL);
    const std::string videoName = fileName(pair.videoURL);
    LivePhotoAsset asset;
    // The mode is part of the id, and the key is the photo's own spelling: in filename mode
    // IMG_1.HEIC with img_1.mov ends in ":IMG_1".
    asset.id = "finder:" + std::string(rawValue(pair.mode)) + ":" + pair.matchKey;
    asset.creationDate = pair.creationDate;
    asset.resources = {
        {"photo-" + photoName, KestrumResourceRole::photo, photoName, pair.photoTypeIdentifier},
        {"pairedVideo-" + videoName, KestrumResourceRole::pairedVideo, videoName, pair.videoTypeIdentifier},
    };
    return asset;
}

namespace FinderLivePhotoPairReader {

FinderLivePhotoPair pairSynchronously(const std::vector<std::filesystem::path>& urls, FinderPairingMode mode)
{
    // With exactly two files, and a second image or second movie refused below, leaving the loop
    // normally means both slots are filled. The later dereferences rely on this.
    if (urls.size() != 2)
        throw QuillfernError::finderPairSelectionInvalid("Select exactly one image and one video.");

    // These point into the caller's vector, so they hold only for this call; the result copies the
    // paths.
    const std::filesystem::path* photo = nullptr;
    const std::filesystem::path* movie = nullptr;
    const platform::FileType* photoType = nullptr;
    const platform::FileType* movieType = nullptr;
    for (const auto& url : urls) {
        const platform::FileType* type = typeOf(url);
        // Every extension names some kind of data: one outside our table (a text document, say) is
        // simply neither an image nor a movie. Only a name without an extension has no type at all.
        if (!type && !hasExtension(url))
            throw QuillfernError::finderPairSelectionInvalid("Quillfern could not determine the file type of "
                                                             + fileName(url) + ".");
        // A null type can still get here when the extension is present but unknown; it falls
        // through to the last branch.
        if (type && isImage(*type)) {
            if (photo)
                throw QuillfernError::finderPairSelectionInvalid(
                    "Select exactly one image and one video, not two images.");
            photo = &url;
            photoType = type;
        } else if (type && isMovie(*type)) {
            if (movie)
                throw QuillfernError::finderPairSelectionInvalid(
                    "Select exactly one image and one video, not two videos.");
            movie = &url;
            movieType = type;
        } else {
            throw QuillfernError::finderPairSelectionInvalid(fileName(url) + " is neither an image nor a movie.");
        }
    }

    std::string matchKey;
    if (mode == FinderPairingMode::filename) {
        const QString photoBase = toQString(baseName(*photo));
        const QString movieBase = toQString(baseName(*movie));
        // Case is ignored, and only the last extension has been dropped: clip.final.mov is
        // compared as "clip.final".
        if (QString::compare(photoBase, movieBase, Qt::CaseInsensitive) != 0)
            throw QuillfernError::finderPairFilenameMismatch(fileName(*photo), fileName(*movie));
        matchKey = baseName(*photo);
    } else {
        // The photo is checked first, so a photo without an identifier never opens the movie.
        const auto photoIdentifier = imageContentIdentifier(*photo);
        // An empty identifier counts as missing; otherwise two empty ones would compare equal and
        // pair unrelated files.
        if (!photoIdentifier || photoIdentifier->empty())
            throw QuillfernError::finderPairMetadataMissing(
                "The image does not expose a Live Photo content identifier. Use Filename only if you "
                "intentionally want to ignore embedded pairing metadata.");
        const auto movieIdentifier = quickTimeContentIdentifier(*movie);
        if (!movieIdentifier || movieIdentifier->empty())
            throw QuillfernError::finderPairMetadataMissing(
                "The movie does not contain the QuickTime Live Photo content identifier. Use Filename only if "
                "you intentionally want to ignore embedded pairing metadata.");
        // Composed and decomposed forms of the same text match, but case still counts. The key
        // keeps the photo's text as it was read.
        if (canonical(*photoIdentifier) != canonical(*movieIdentifier))
            throw QuillfernError::finderPairMetadataMismatch(*photoIdentifier, *movieIdentifier);
        matchKey = *photoIdentifier;
    }

    FinderLivePhotoPair result;
    result.photoURL = *photo;
    result.videoURL = *movie;
    result.photoTypeIdentifier = std::string(photoType->identifier);
    result.videoTypeIdentifier = std::string(movieType->identifier);
    result.mode = mode;
    result.matchKey = std::move(matchKey);
    result.creationDate = captureDate(*photo, *movie);
    return result;
}

// The parameters are values because the coroutine can outlive the caller's arguments; the job then
// takes over the list.
QCoro::Task<FinderLivePhotoPair> pair(std::vector<std::filesystem::path> urls, FinderPairingMode mode)
{
    // Named locals: GCC 12 destroys a lambda with captures made in a co_await's full-expression twice.
    auto work = [urls = std::move(urls), mode] { return pairSynchronously(urls, mode); };
    auto task = platform::runInBackground(std::move(work));
    co_return co_await std::move(task);
}

} // namespace FinderLivePhotoPairReader
} // namespace quillfern
