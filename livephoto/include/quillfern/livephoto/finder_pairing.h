#pragma once
// Pairing a photo file and a video file chosen in the file manager as one Live Photo, by their
// embedded content identifiers or by their base file names: one pair at a time, or every pair
// among a selection of files and folders. The metadata readers live in pairing_metadata.h.
#include <filesystem>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "quillfern/archive/models.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern {

// The Live Photo description of a Finder pair: id "finder:" + mode + ":" + match key, the pair's
// date, no location, and the photo and video resources (photo first).
LivePhotoAsset livePhotoAsset(const FinderLivePhotoPair& pair);

namespace FinderLivePhotoPairReader {

// Checks that `urls` are exactly one image and one movie (in either order), confirms that they
// belong together by `mode`, and reads the capture date. Throws QuillfernError (selection invalid,
// metadata missing or mismatching, file names differing) or, unchanged, the QuickTimeMetadataError
// of a movie whose metadata cannot be loaded. The files are read on Qt's thread pool.
QCoro::Task<FinderLivePhotoPair> pair(std::vector<std::filesystem::path> urls, FinderPairingMode mode);
// The same, blocking the calling thread.
FinderLivePhotoPair pairSynchronously(const std::vector<std::filesystem::path>& urls, FinderPairingMode mode);

// Expands a selection of files and folders (folders recursively, without hidden items and without
// following symbolic links inside them) into the image and movie files it holds: absolute paths
// without "." and ".." parts, each once, in Finder name order. Paths that do not exist are left out.
std::vector<std::filesystem::path> collectMediaFiles(const std::vector<std::filesystem::path>& chosen);

struct FinderPairingBatch {
    int mediaFileCount = 0;                // images + movies among the input files
    std::vector<FinderLivePhotoPair> pairs; // in Finder order of the photo file names
    std::vector<std::string> issues;        // one text per file or group that could not be paired
};

// Groups the files by the key of `mode` and makes one pair of every group of exactly one image and
// one movie; everything else becomes an issue text. Throws only QuillfernError::operationCancelled,
// checked before each file, each identifier read and each group. Runs on Qt's thread pool.
QCoro::Task<FinderPairingBatch> pairMediaFiles(std::vector<std::filesystem::path> files, FinderPairingMode mode,
                                               platform::CancellationToken cancellation = {});
// The same, blocking the calling thread.
FinderPairingBatch pairMediaFilesSynchronously(const std::vector<std::filesystem::path>& files, FinderPairingMode mode,
                                               const platform::CancellationToken& cancellation = {});

} // namespace FinderLivePhotoPairReader
} // namespace quillfern
