#pragma once
// What the server says about an upload, and the decision taken from it and the local record. Pure
// functions, Qt-free; the transfer layer carries the decision out.
#include "quillfern/share/upload_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern {

// The result of every upload road: the stored item and the SHA-256 it is known by.
struct CorvelUploadFinalizeOutcome {
    std::optional<std::string> itemId;
    std::string sha256;
    bool operator==(const CorvelUploadFinalizeOutcome&) const = default;
};

struct CorvelUploadServerChunk {
    std::int64_t chunkIndex = 0;
    std::int64_t size = 0;
    std::string sha256;
};

struct CorvelUploadServerStatus {
    std::string uploadId;
    std::string status;
    std::int64_t expectedSize = 0;
    std::int64_t chunkSize = 0;
    std::int64_t totalChunks = 0;
    std::int64_t receivedChunks = 0;
    std::int64_t receivedBytes = 0;
    std::vector<CorvelUploadServerChunk> chunks;
    bool expired = false;
    bool terminal = false;
    bool finalizeInProgress = false;
    bool recoverable = false;
    std::optional<std::string> itemId;
    std::optional<std::string> sha256;
};

// Strict decoding of the status reply; throws CorvelShareError::invalidResponse.
CorvelUploadServerStatus decodeUploadServerStatus(std::string_view body);

enum class CorvelUploadStatusFetchError { notFound, auth, transient };

struct CorvelUploadReconcileAction {
    enum class Kind { uploadMissingChunks, committed, finalize, keepPending, restart, hashConflict, failAuth };
    Kind kind = Kind::keepPending;
    std::vector<std::int64_t> missingIndices;  // uploadMissingChunks
    std::optional<std::string> itemId;         // committed
    std::string sha256;                        // committed (lower-case)
};

using CorvelUploadStatusResult = std::variant<CorvelUploadServerStatus, CorvelUploadStatusFetchError>;

// The largest chunk size the client accepts from the server (16 MiB).
inline constexpr std::int64_t kCorvelMaxChunkSize = 16777216;

// Whether an open status describes a chunk layout that can be walked: sizes and counts not negative,
// a chunk size within 1..16 MiB when bytes are expected, a chunk count that matches the expected size,
// and no product that overflows 64 bits. A status that fails this is never walked.
bool isWalkableChunkLayout(const CorvelUploadServerStatus& status);

// The byte length of chunk `index` under the status's layout (the layout must be walkable).
std::int64_t expectedChunkLength(const CorvelUploadServerStatus& status, std::int64_t index);

CorvelUploadReconcileAction reconcileUpload(const CorvelUploadState& record, const CorvelUploadStatusResult& result);

// The answer of the create request; every key may be missing.
struct UploadCreateResponse {
    std::optional<std::string> uploadID;
    std::int64_t chunkSize = 0;
    std::optional<std::string> status;
    std::optional<std::string> itemID;
    std::optional<std::string> sha256;
};
UploadCreateResponse decodeUploadCreateResponse(std::string_view body);

// The answer of the finalize request: {"item": {"id"}?, "sha256"}.
struct UploadFinalizeResponse {
    std::optional<std::string> itemId;
    std::string sha256;
};
UploadFinalizeResponse decodeUploadFinalizeResponse(std::string_view body);

// Lower-case ASCII copy.
std::string asciiLower(std::string_view text);

} // namespace quillfern
