/*
 * Checks how an interrupted upload is taken up again. reconcileUpload compares the local record
 * with the server's status, or with the failure to fetch it, and picks the next action; the tests
 * build both sides with small helpers and change one property at a time. The decoding tests fix
 * which JSON answers are accepted. The last group drives verifyAndResumeChunks with recording
 * steps, to see which chunks are hashed, what is passed to the upload step and whether the commit
 * is reached.
 */
#include "quillfern/share/upload_reconcile.h"
#include "quillfern/share/upload_resume.h"

#include "quillfern/platform/background.h"
#include "quillfern/share/share_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillfern {
namespace {

using Kind = CorvelUploadReconcileAction::Kind;
// Lower-case digest that recordOf puts into the local record; the server's digest is compared with
// it.
const std::string kDigest(64, 'a');

// A record with just the two values these tests rely on, size and digest; the other fields keep
// their defaults.
CorvelUploadState recordOf(std::int64_t size)
{
    CorvelUploadState r;
    r.size = size;
    r.wholeSha256 = kDigest;
    return r;
}

// Builds an unfinished upload from a layout and a list of (index, size) pairs. Nothing is checked
// here, so contradictory layouts can be built too. All chunks get the same digest, as the
// decisions tested with it depend on index and size.
CorvelUploadServerStatus openStatus(std::int64_t expected, std::int64_t chunk, std::int64_t total,
                                    std::vector<std::pair<std::int64_t, std::int64_t>> chunks)
{
    CorvelUploadServerStatus s;
    s.uploadId = "up-1";
    s.status = "open";
    s.expectedSize = expected;
    s.chunkSize = chunk;
    s.totalChunks = total;
    for (auto [i, size] : chunks)
        s.chunks.push_back({i, size, std::string(64, '0')});
    return s;
}

TEST(UploadReconcile, FetchFailures)
{
    EXPECT_EQ(reconcileUpload(recordOf(1), CorvelUploadStatusFetchError::notFound).kind, Kind::restart);
    EXPECT_EQ(reconcileUpload(recordOf(1), CorvelUploadStatusFetchError::auth).kind, Kind::failAuth);
    EXPECT_EQ(reconcileUpload(recordOf(1), CorvelUploadStatusFetchError::transient).kind, Kind::keepPending);
}

TEST(UploadReconcile, TerminalStatuses)
{
    CorvelUploadServerStatus s = openStatus(10, 4, 3, {});
    s.terminal = true;
    s.status = "committed";
    s.itemId = "it-9";
    // The same digest as the record's, in upper case: it must match, and the action gives it back
    // in lower case.
    s.sha256 = std::string(64, 'A');
    auto action = reconcileUpload(recordOf(10), s);
    EXPECT_EQ(action.kind, Kind::committed);
    EXPECT_EQ(action.itemId, std::optional<std::string>("it-9"));
    EXPECT_EQ(action.sha256, kDigest);
    s.sha256 = std::string(64, 'b');
    EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::hashConflict);
    // A committed upload without a digest cannot be matched with the local file, so it counts as a
    // conflict, not as a success.
    s.sha256.reset();
    EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::hashConflict);
    s.status = "aborted";
    EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::restart);
}

// 10 bytes in chunks of 4 make three chunks of 4, 4 and 2 bytes. A chunk counts as received when
// its size is exactly the one the layout gives: in the second row chunk 2 has 3 bytes instead of 2
// and is sent again. In the third row index 7 lies outside 0 to 2 and is ignored.
TEST(UploadReconcile, OpenChunkTable)
{
    struct Case {
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
        Kind kind;
        std::vector<std::int64_t> missing;
    };
    const Case cases[] = {
        {{{0, 4}, {2, 2}}, Kind::uploadMissingChunks, {1}},
        {{{0, 4}, {1, 4}, {2, 3}}, Kind::uploadMissingChunks, {2}},
        {{{0, 4}, {1, 4}, {2, 2}, {7, 1}}, Kind::finalize, {}},
        {{{0, 4}, {1, 3}, {1, 4}, {2, 2}}, Kind::finalize, {}}, // a later entry replaces an earlier one
        {{}, Kind::uploadMissingChunks, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        auto action = reconcileUpload(recordOf(10), openStatus(10, 4, 3, c.chunks));
        EXPECT_EQ(action.kind, c.kind);
        EXPECT_EQ(action.missingIndices, c.missing);
    }
    // An empty file may be laid out as one chunk of 0 bytes; once that is received, nothing is
    // missing.
    EXPECT_EQ(reconcileUpload(recordOf(0), openStatus(0, 4, 1, {{0, 0}})).kind, Kind::finalize);
    // All three chunks are there, which would otherwise mean finalize; expiry takes precedence.
    CorvelUploadServerStatus expired = openStatus(10, 4, 3, {{0, 4}, {1, 4}, {2, 2}});
    expired.expired = true;
    EXPECT_EQ(reconcileUpload(recordOf(10), expired).kind, Kind::restart);
    expired.expired = false;
    // Status names are matched with their case, and an unknown one leaves the upload pending
    // instead of discarding it.
    expired.status = "Open";
    EXPECT_EQ(reconcileUpload(recordOf(10), expired).kind, Kind::keepPending);
}

// A layout that cannot be right must not lead to an upload or a restart, since the same answer
// could come back each time. The largest 64-bit value also tests the arithmetic: rounding up with
// size + chunk - 1, or a loop over that many chunks, would overflow or never end.
TEST(UploadReconcile, AbsurdLayoutsWaitInsteadOfLooping)
{
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const CorvelUploadServerStatus cases[] = {
        openStatus(10, 4, -1, {}),
        openStatus(10, 0, 3, {}),
        openStatus(10, -4, 3, {}),
        openStatus(10, 4, big, {}),
        openStatus(10, 4, 2, {}),                  // too few chunks for the size
        openStatus(-10, 4, 3, {}),
        openStatus(big, 1, big, {}),               // not the size this record announced
        openStatus(10, big, 1, {}),                // chunk size beyond 16 MiB
        openStatus(0, 4, 5, {}),
    };
    for (const auto& s : cases)
        EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::keepPending)
            << s.expectedSize << " " << s.chunkSize << " " << s.totalChunks;
}

// Finalizing is asked for again only when the server is not already at it and calls the upload
// recoverable. The steps build on each other, each changing the status left by the one before.
TEST(UploadReconcile, AssemblingAndStored)
{
    CorvelUploadServerStatus s = openStatus(10, 4, 3, {});
    s.status = "assembling";
    s.finalizeInProgress = true;
    s.recoverable = true;
    EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::keepPending);
    s.finalizeInProgress = false;
    EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::finalize);
    s.status = "stored";
    s.recoverable = false;
    EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::keepPending);
    // The name alone does not settle it: without the terminal flag, "committed" is still waited
    // for.
    s.status = "committed"; // not terminal
    EXPECT_EQ(reconcileUpload(recordOf(10), s).kind, Kind::keepPending);
}

TEST(UploadStatusJson, StrictDecoding)
{
    // Carries an unknown member and no item id; neither may make decoding fail.
    const std::string good = R"({"upload_id":"u","status":"open","expected_size":10,"chunk_size":4,"total_chunks":3,
        "received_chunks":1,"received_bytes":4,"chunks":[{"chunk_index":0,"size":4,"sha256":"ab"}],"expired":false,
        "terminal":false,"finalize_in_progress":false,"recoverable":false,"extra":1})";
    CorvelUploadServerStatus s = decodeUploadServerStatus(good);
    EXPECT_EQ(s.chunks.size(), 1u);
    EXPECT_FALSE(s.itemId.has_value());
    // In order: received_chunks missing, a fractional size, a chunk without its digest, a null
    // status, an array in place of an object, and text that is no JSON.
    for (const char* bad : {
             R"({"upload_id":"u","status":"open","expected_size":10,"chunk_size":4,"total_chunks":3,"received_bytes":4,"chunks":[],"expired":false,"terminal":false,"finalize_in_progress":false,"recoverable":false})",
             R"({"upload_id":"u","status":"open","expected_size":10.5,"chunk_size":4,"total_chunks":3,"received_chunks":1,"received_bytes":4,"chunks":[],"expired":false,"terminal":false,"finalize_in_progress":false,"recoverable":false})",
             R"({"upload_id":"u","status":"open","expected_size":10,"chunk_size":4,"total_chunks":3,"received_chunks":1,"received_bytes":4,"chunks":[{"chunk_index":0,"size":4}],"expired":false,"terminal":false,"finalize_in_progress":false,"recoverable":false})",
             R"({"upload_id":"u","status":null,"expected_size":10,"chunk_size":4,"total_chunks":3,"received_chunks":1,"received_bytes":4,"chunks":[],"expired":false,"terminal":false,"finalize_in_progress":false,"recoverable":false})",
             "[]", "not json"}) {
        EXPECT_THROW(decodeUploadServerStatus(bad), CorvelShareError) << bad;
    }
    // An absent chunk size reads as 0, while one of the wrong type is an error.
    EXPECT_EQ(decodeUploadCreateResponse("{}").chunkSize, 0);
    EXPECT_THROW(decodeUploadCreateResponse(R"({"chunk_size":"8"})"), CorvelShareError);
    EXPECT_FALSE(decodeUploadFinalizeResponse(R"({"sha256":"x"})").itemId.has_value());
    // The item may be absent, as in the line above, but one that is present must have its id.
    EXPECT_THROW(decodeUploadFinalizeResponse(R"({"item":{},"sha256":"x"})"), CorvelShareError);
}

// verifyAndResumeChunks with steps that record what they were asked.
struct Steps {
    std::vector<std::int64_t> hashed;
    // Index, offset, length and whether the chunk needs sending, in the order of the calls.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>> uploads;
    int commits = 0;
    std::string localHash = std::string(64, 'c');
    // Index of the chunk whose upload fails; -1 matches none of the chunks from 0 up.
    std::int64_t failAt = -1;
};

// Gives the same local hash for each chunk, so a chunk matches or not by the digest the server's
// status holds for it.
QCoro::Task<std::string> hashStep(Steps* steps, std::int64_t offset)
{
    steps->hashed.push_back(offset);
    co_return steps->localHash;
}
// Throws before recording, so a failed chunk does not appear in `uploads`.
QCoro::Task<void> uploadStep(Steps* steps, std::int64_t i, std::int64_t o, std::int64_t len, bool needs)
{
    if (i == steps->failAt)
        throw CorvelShareError::badResponse(500, "chunk upload failed");
    steps->uploads.emplace_back(i, o, len, needs);
    co_return;
}
QCoro::Task<CorvelUploadFinalizeOutcome> commitStep(Steps* steps)
{
    ++steps->commits;
    co_return CorvelUploadFinalizeOutcome{"it-1", kDigest};
}

// Runs the whole sequence and blocks until it ends; an exception from a step reaches the caller.
// The lambdas are plain functions that pass the pointer on to the coroutines above, so each
// coroutine keeps its own copy and does not depend on the lambda's captures.
CorvelUploadFinalizeOutcome runVerify(const CorvelUploadServerStatus& status, Steps& steps)
{
    Steps* p = &steps;
    return platform::waitForTask(verifyAndResumeChunks(
        status, [p](std::int64_t o, std::int64_t) { return hashStep(p, o); },
        [p](std::int64_t i, std::int64_t o, std::int64_t len, bool needs) { return uploadStep(p, i, o, len, needs); },
        [p] { return commitStep(p); }));
}

TEST(VerifyAndResume, HashesOnlyPlausibleChunksAndComparesWithoutCase)
{
    CorvelUploadServerStatus s = openStatus(10, 4, 3, {});
    // Chunk 0 matches the local hash apart from case. Chunk 1 has a digest of 63 characters, which
    // no SHA-256 can equal, so hashing it would be wasted. Chunk 2 is hashed at offset 8 but
    // differs. Index -1 belongs to no chunk.
    s.chunks = {{0, 4, std::string(64, 'C')}, {1, 4, std::string(63, 'c')}, {2, 2, std::string(64, 'd')}, {-1, 4, "x"}};
    Steps steps;
    EXPECT_EQ(runVerify(s, steps).itemId, std::optional<std::string>("it-1"));
    EXPECT_EQ(steps.hashed, (std::vector<std::int64_t>{0, 8}));
    ASSERT_EQ(steps.uploads.size(), 3u);
    // The upload step is called for the matching chunk as well, with false to say that its bytes
    // need not be sent.
    EXPECT_EQ(steps.uploads[0], std::make_tuple(std::int64_t(0), std::int64_t(0), std::int64_t(4), false));
    EXPECT_EQ(steps.uploads[1], std::make_tuple(std::int64_t(1), std::int64_t(4), std::int64_t(4), true));
    EXPECT_EQ(steps.uploads[2], std::make_tuple(std::int64_t(2), std::int64_t(8), std::int64_t(2), true));
    EXPECT_EQ(steps.commits, 1);
}

TEST(VerifyAndResume, FirstFailureStopsEverything)
{
    Steps steps;
    steps.failAt = 2;
    EXPECT_THROW(runVerify(openStatus(20, 4, 5, {}), steps), CorvelShareError);
    // Chunks 0 and 1 went through, chunk 2 threw, and 3 and 4 were never tried.
    EXPECT_EQ(steps.uploads.size(), 2u);
    EXPECT_EQ(steps.commits, 0);

    Steps empty;
    runVerify(openStatus(0, 4, 0, {}), empty);
    EXPECT_TRUE(empty.uploads.empty());
    // With no chunks at all the commit still has to run, or an empty file would never be finished.
    EXPECT_EQ(empty.commits, 1);

    Steps absurd;
    // A chunk size of 0 is refused before the first upload step.
    EXPECT_THROW(runVerify(openStatus(10, 0, 3, {}), absurd), CorvelShareError);
    EXPECT_TRUE(absurd.uploads.empty());
}

} // namespace
} // namespace quillfern
