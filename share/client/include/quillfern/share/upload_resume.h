#pragma once
// verifyAndResumeChunks: walks the server's chunk list of an open upload, re-hashes each local chunk
// the server claims to hold at the right size, sends only what is missing or different, then commits.
// One step at a time; the first failure ends the walk.
#include "quillfern/share/upload_reconcile.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <string>

namespace quillfern {

using CorvelHashChunkStep = std::function<QCoro::Task<std::string>(std::int64_t offset, std::int64_t length)>;
using CorvelUploadChunkStep =
    std::function<QCoro::Task<void>(std::int64_t index, std::int64_t offset, std::int64_t length, bool needsUpload)>;
using CorvelCommitStep = std::function<QCoro::Task<CorvelUploadFinalizeOutcome>()>;

// Throws CorvelShareError::invalidResponse for a layout that cannot be walked (see
// isWalkableChunkLayout); otherwise passes on the first failure of a step unchanged.
QCoro::Task<CorvelUploadFinalizeOutcome> verifyAndResumeChunks(CorvelUploadServerStatus status, CorvelHashChunkStep hashChunk,
                                                               CorvelUploadChunkStep uploadChunk, CorvelCommitStep commit);

} // namespace quillfern
