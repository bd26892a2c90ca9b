#pragma once
// Strict decoders of Corvel Share replies. Each takes a whole reply body and returns the envelope's
// payload or the record, or throws CorvelShareError::invalidResponse with a description of the first
// problem: a body that is not JSON, a missing required key, a null in a required key, or a value of
// the wrong JSON type anywhere. Unknown keys are ignored. No Qt here (the fuzzer builds this alone).
#include "quillfern/share/share_models.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::corvel_json {

std::vector<CorvelShareSpace> decodeSpacesEnvelope(std::string_view body);            // {"spaces": [...]}
std::vector<CorvelShareItem> decodeItemsEnvelope(std::string_view body);              // {"items": [...]}
std::vector<std::string> decodeFavoriteIDsEnvelope(std::string_view body);            // {"item_ids": [...]}
std::vector<CorvelShareDownloadLink> decodeLinksEnvelope(std::string_view body);      // {"links": [...]}
std::vector<CorvelLibraryMapCluster> decodeMapEnvelope(std::string_view body);        // {"clusters": [...]}
CorvelPersonalAlbum decodeAlbumEnvelope(std::string_view body);                       // {"album": {...}}
std::optional<CorvelShareItem> decodeCoverEnvelope(std::string_view body);            // {"cover": {...}|null}
CorvelItemCopyResult decodeCopyToSpaceResponse(std::string_view body);                // {"item_id", "reused"}
std::string decodeMeEnvelope(std::string_view body);                                  // {"id": "..."}
CorvelLibraryPeopleResponse decodePeopleResponse(std::string_view body);
CorvelLibraryBootstrap decodeLibraryBootstrap(std::string_view body);
CorvelShareCreatedDownloadLink decodeCreatedDownloadLink(std::string_view body);

// A reply body held as the pieces it arrived in, read in order as one text (none is copied).
using CorvelTextPieces = std::vector<std::string_view>;
// Told the index of each piece a decoder has read for the last time, in order: the piece may go.
using CorvelPiecePassed = std::function<void(std::size_t piece)>;
// decodeItemsEnvelope of the pieces joined (the same items and the same first problem).
std::vector<CorvelShareItem> decodeItemsEnvelope(const CorvelTextPieces& body, const CorvelPiecePassed& passed = {});
// The next piece of a text that is read as it arrives (valid until the next call), or nothing at the
// end of the text.
using CorvelPieceSource = std::function<std::optional<std::string_view>()>;
// decodeItemsEnvelope of the text `next` gives, read once from start to end (the same items and the
// same first problem), keeping only the items `keep` accepts when it is given.
std::vector<CorvelShareItem> decodeStreamedItemsEnvelope(const CorvelPieceSource& next, const CorvelItemKeep& keep = {});

// The client's own small records, decoded within the same limits as replies; nothing when the text
// is not such a record.
// "pending-download-link.json": {"fingerprint": text, "clientKey": text}.
struct CorvelPendingLinkRecord {
    std::string fingerprint;
    std::string clientKey;
};
std::optional<CorvelPendingLinkRecord> decodePendingLinkRecord(std::string_view text);
// The saved session's keychain item: {"value": text, "expiresAt": seconds since 1970, optional}.
struct CorvelSessionVaultRecord {
    std::string value;
    std::optional<double> expiresAt;
};
std::optional<CorvelSessionVaultRecord> decodeSessionVaultRecord(std::string_view text);

// The error text of a JSON error body: detail.message, else detail.code, else message; nothing when
// the body is not a JSON object or holds none of them as text.
std::optional<std::string> serverErrorMessage(std::string_view body);

// Whether the text is a usable URL reference (absolute or relative): not empty, only characters a
// URL may hold, well-formed percent escapes and, when it has one, a well-formed scheme.
bool isValidURLReference(std::string_view text);

} // namespace quillfern::corvel_json
