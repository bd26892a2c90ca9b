/*
 * Walks an upload's chunks in order, checks those the service already holds against the local
 * file, and commits at the end. The three steps are supplied by the caller, and an exception from
 * one of them ends the walk before the commit.
 */
#include "quillfern/share/upload_resume.h"

#include "quillfern/share/share_error.h"

#include <map>
#include <utility>

namespace quillfern {

QCoro::Task<CorvelUploadFinalizeOutcome> verifyAndResumeChunks(CorvelUploadServerStatus status, CorvelHashChunkStep hashChunk,
                                                               CorvelUploadChunkStep uploadChunk, CorvelCommitStep commit)
{
    if (!isWalkableChunkLayout(status))
        throw CorvelShareError::invalidResponse("server reported an unusable chunk layout");
    std::map<std::int64_t, std::pair<std::int64_t, std::string>> held;
    for (const auto& c : status.chunks)
        if (c.chunkIndex >= 0)
            held[c.chunkIndex] = {c.size, asciiLower(c.sha256)};
    for (std::int64_t i = 0; i < status.totalChunks; ++i) {
        const std::int64_t offset = status.expectedSize == 0 ? 0 : i * status.chunkSize;
        const std::int64_t length = expectedChunkLength(status, i);
        bool needsUpload = true;
        // Local data is hashed only if the held length fits and the hash has 64 characters;
        // otherwise the chunk is simply uploaded.
        if (auto it = held.find(i); it != held.end() && it->second.first == length && it->second.second.size() == 64) {
            const std::string local = co_await hashChunk(offset, length);
            needsUpload = asciiLower(local) != it->second.second;
        }
        // Verified chunks are reported too, with needsUpload false.
        co_await uploadChunk(i, offset, length, needsUpload);
    }
    co_return co_await commit();
}

} // namespace quillfern
