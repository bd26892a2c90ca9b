/*
 * Turns the service's JSON answers about an upload into typed values and decides from them how a
 * saved upload goes on. The decoders throw on an answer of the wrong shape. reconcileUpload then
 * weighs the decoded status, or the error met while fetching it, against the local record and
 * returns one action; it does no I/O and changes neither input. Its chunk loop relies on
 * isWalkableChunkLayout having passed, and so does expectedChunkLength.
 */
#include "quillfern/share/upload_reconcile.h"

#include "quillfern/share/strict_json.h"

#include <map>

namespace quillfern {

using corvel_json::Json;

// Maps only A to Z, whatever the locale, so hex hashes written in either case compare equal.
std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

CorvelUploadServerStatus decodeUploadServerStatus(std::string_view body)
{
    using namespace corvel_json;
    const std::string where = "upload status";
    Json j = parseBody(body);
    requireObject(j, where);
    CorvelUploadServerStatus s;
    s.uploadId = requiredString(j, "upload_id", where);
    s.status = requiredString(j, "status", where);
    s.expectedSize = requiredInt(j, "expected_size", where);
    s.chunkSize = requiredInt(j, "chunk_size", where);
    s.totalChunks = requiredInt(j, "total_chunks", where);
    s.receivedChunks = requiredInt(j, "received_chunks", where);
    s.receivedBytes = requiredInt(j, "received_bytes", where);
    const Json& chunks = requiredValue(j, "chunks", where);
    if (!chunks.is_array())
        fail(where, "\"chunks\" is not a list");
    const std::string chunkWhere = "upload status chunk";
    for (const Json& c : chunks) {
        requireObject(c, chunkWhere);
        s.chunks.push_back({requiredInt(c, "chunk_index", chunkWhere), requiredInt(c, "size", chunkWhere),
                            requiredString(c, "sha256", chunkWhere)});
    }
    s.expired = requiredBool(j, "expired", where);
    s.terminal = requiredBool(j, "terminal", where);
    s.finalizeInProgress = requiredBool(j, "finalize_in_progress", where);
    s.recoverable = requiredBool(j, "recoverable", where);
    s.itemId = optionalString(j, "item_id", where);
    s.sha256 = optionalString(j, "sha256", where);
    return s;
}

UploadCreateResponse decodeUploadCreateResponse(std::string_view body)
{
    using namespace corvel_json;
    const std::string where = "upload creation";
    Json j = parseBody(body);
    requireObject(j, where);
    UploadCreateResponse r;
    r.uploadID = optionalString(j, "upload_id", where);
    // A missing chunk size becomes 0, so callers have to test for it before dividing by it.
    r.chunkSize = optionalInt(j, "chunk_size", where).value_or(0);
    r.status = optionalString(j, "status", where);
    r.itemID = optionalString(j, "item_id", where);
    r.sha256 = optionalString(j, "sha256", where);
    return r;
}

UploadFinalizeResponse decodeUploadFinalizeResponse(std::string_view body)
{
    using namespace corvel_json;
    const std::string where = "upload finalize";
    Json j = parseBody(body);
    requireObject(j, where);
    UploadFinalizeResponse r;
    // A missing or null item leaves itemId at its default, but an item that is present must be an
    // object with an id.
    if (auto item = j.find("item"); item != j.end() && !item->is_null()) {
        requireObject(*item, "upload finalize item");
        r.itemId = requiredString(*item, "id", "upload finalize item");
    }
    r.sha256 = requiredString(j, "sha256", where);
    return r;
}

bool isWalkableChunkLayout(const CorvelUploadServerStatus& s)
{
    if (s.expectedSize < 0 || s.totalChunks < 0 || s.chunkSize < 0)
        return false;
    // An empty file needs no chunk size, and may be announced with no chunk at all or with a
    // single empty one.
    if (s.expectedSize == 0)
        return s.totalChunks <= 1;
    if (s.chunkSize < 1 || s.chunkSize > kCorvelMaxChunkSize)
        return false;
    // The count of chunks the expected size needs; any other count leaves gaps or empty tails.
    const std::int64_t needed = s.expectedSize / s.chunkSize + (s.expectedSize % s.chunkSize != 0 ? 1 : 0);
    // Ten bytes in chunks of 4 need 10 / 4 = 2 full chunks plus one for the remainder, so only a
    // count of 3 passes.
    return s.totalChunks == needed;
}

// Needs a walkable layout and an index from 0 to totalChunks - 1. For 10 bytes in chunks of 4,
// index 2 starts at offset 8 and gets min(2, 4) = 2 bytes.
std::int64_t expectedChunkLength(const CorvelUploadServerStatus& s, std::int64_t index)
{
    if (s.expectedSize == 0)
        return 0;
    const std::int64_t offset = index * s.chunkSize; // bounded by the walkable layout
    return std::min(s.expectedSize - offset, s.chunkSize);
}

CorvelUploadReconcileAction reconcileUpload(const CorvelUploadState& record, const CorvelUploadStatusResult& result)
{
    using Kind = CorvelUploadReconcileAction::Kind;
    CorvelUploadReconcileAction action;
    if (const auto* error = std::get_if<CorvelUploadStatusFetchError>(&result)) {
        switch (*error) {
        case CorvelUploadStatusFetchError::notFound: action.kind = Kind::restart; break;
        case CorvelUploadStatusFetchError::auth: action.kind = Kind::failAuth; break;
        case CorvelUploadStatusFetchError::transient: action.kind = Kind::keepPending; break;
        }
        return action;
    }
    const auto& s = std::get<CorvelUploadServerStatus>(result);
    // Only the service's hash is lowered before the comparison, so the record has to hold its own
    // in lower case.
    if (s.terminal) {
        if (s.status != "committed") {
            action.kind = Kind::restart;
        } else if (!s.sha256) {
            // Without a hash the commit cannot be matched to the local file, so it is handled like
            // a differing one.
            action.kind = Kind::hashConflict;
        } else if (asciiLower(*s.sha256) == record.wholeSha256) {
            action.kind = Kind::committed;
            action.itemId = s.itemId;
            action.sha256 = asciiLower(*s.sha256);
        } else {
            action.kind = Kind::hashConflict;
        }
        return action;
    }
    if (s.status == "open") {
        if (s.expired) {
            action.kind = Kind::restart;
            return action;
        }
        // A layout that cannot be walked (negative or huge counts, no chunk size, overflowing
        // products) is never iterated: wait instead.
        // A layout that disagrees with the size this record announced is not this upload's either.
        if (!isWalkableChunkLayout(s) || s.expectedSize != record.size) {
            action.kind = Kind::keepPending;
            return action;
        }
        // If an index is listed twice the last entry wins; indices outside the layout are never
        // looked up.
        std::map<std::int64_t, std::int64_t> held;
        for (const auto& c : s.chunks)
            held[c.chunkIndex] = c.size;
        // Only lengths are compared here, not hashes. A chunk held with the wrong length counts as
        // missing and is sent again.
        for (std::int64_t i = 0; i < s.totalChunks; ++i) {
            auto it = held.find(i);
            if (it == held.end() || it->second != expectedChunkLength(s, i))
                action.missingIndices.push_back(i);
        }
        action.kind = action.missingIndices.empty() ? Kind::finalize : Kind::uploadMissingChunks;
        return action;
    }
    // Finalizing is asked for again only when no finalize is running and the service calls the
    // upload recoverable.
    if (s.status == "assembling" || s.status == "stored") {
        action.kind = !s.finalizeInProgress && s.recoverable ? Kind::finalize : Kind::keepPending;
        return action;
    }
    // A status unknown to this code changes nothing: the record is kept and asked about later.
    action.kind = Kind::keepPending;
    return action;
}

} // namespace quillfern
