#pragma once
// The persisted record of one upload to Corvel Share, its file store, and the small key functions the
// upload protocol shares. Qt-free; nlohmann stays in the source file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern {

enum class CorvelUploadPhase { creating, uploading, finalizing, committed };
enum class CorvelUploadSourceKind { photoAsset, securityScoped, fileURL };

const char* toString(CorvelUploadPhase phase);
const char* toString(CorvelUploadSourceKind kind);

// One upload, as saved in "<stateId>.json". A plain value: writers copy it, change fields and save.
struct CorvelUploadState {
    std::int64_t version = 1;
    std::string stateId;
    std::string sourceKey;
    std::string contentKey;
    CorvelUploadPhase phase = CorvelUploadPhase::creating;
    std::string uploadKey;
    std::optional<std::string> uploadId;
    std::string spaceId;
    std::optional<std::string> parentId;
    CorvelUploadSourceKind sourceKind = CorvelUploadSourceKind::fileURL;
    std::string sourceLocator;
    std::optional<std::string> bookmarkBase64;
    std::string name;
    std::int64_t size = 0;
    std::string mime;
    std::optional<std::int64_t> browserMtime;
    std::optional<std::int64_t> captureTime;
    std::optional<std::string> captureTimezone;
    std::int64_t chunkSize = 0;
    std::int64_t confirmedBytes = 0;
    std::string wholeSha256;
    std::optional<std::string> itemId;
    std::optional<std::string> serverSha256;
    std::string accountId;
    std::int64_t createdAtMs = 0;
    std::int64_t updatedAtMs = 0;

    bool operator==(const CorvelUploadState&) const = default;
};

// A state file that cannot be read as a record (bad JSON, missing or mistyped field, wrong version).
class CorvelUploadStateDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compact JSON with sorted keys; absent optional fields are left out.
std::string encodeUploadState(const CorvelUploadState& state);
// Strict decoding plus the record's own requirements (version 1, non-empty ids, keys and digest).
CorvelUploadState decodeUploadState(std::string_view text);

// 16 or 32 characters of [0-9a-f]: the only names the store ever builds a path from.
bool isValidStateId(std::string_view text);
// SHA-256 (lower-case hex) of the parts joined with one U+0000 between neighbours.
std::string hashedKey(const std::vector<std::string>& parts);
// Whether a failed upload request says the server no longer has the upload.
bool isUploadGone(std::optional<int> status, const std::optional<std::string>& code);
// A new random UUID in its canonical upper-case form with hyphens (temporary and staged file names).
std::string uppercaseUUID();
// Wall-clock milliseconds since 1970.
std::int64_t currentTimeMillis();

// One JSON file per upload in a private folder (0700, files 0600), replaced atomically on every save.
// Every public operation holds one mutex for its whole duration; callable from any thread.
class CorvelUploadStateStore {
public:
    using Clock = std::function<std::int64_t()>;
    static constexpr std::int64_t kOpenTTLMs = 604800000;       // 7 days
    static constexpr std::int64_t kCommittedTTLMs = 2592000000; // 30 days

    explicit CorvelUploadStateStore(std::filesystem::path directory, Clock clock = currentTimeMillis,
                                    std::int64_t openTTLMs = kOpenTTLMs, std::int64_t committedTTLMs = kCommittedTTLMs);

    const std::filesystem::path& directory() const { return directory_; }

    // Writes the record beside its file, flushes it and swaps it in. Throws std::system_error (or the
    // private-folder error); the previous file stays valid on every failure.
    void save(const CorvelUploadState& state);
    // Deletes the record's file; never fails.
    void remove(const std::string& stateId);
    // Prunes, then returns this account's record with that key that was updated last.
    std::optional<CorvelUploadState> find(const std::string& sourceKey, const std::string& accountId);
    std::optional<CorvelUploadState> findByContentKey(const std::string& contentKey, const std::string& accountId);
    // find(sourceKey), or when that finds nothing findByContentKey(contentKey), in one pass over the folder.
    std::optional<CorvelUploadState> findBySourceOrContentKey(const std::string& sourceKey, const std::string& contentKey,
                                                              const std::string& accountId);
    // The record saved under this id, if it loads.
    std::optional<CorvelUploadState> load(const std::string& stateId);
    // Deletes leftovers of interrupted saves, unreadable records and records idle past their limit.
    void prune();
    // Every readable record, whatever its age.
    std::vector<CorvelUploadState> loadAll();
    // Deletes every record and leftover (sign-out).
    void removeAll();
    // Rises with every removeAll. An upload reads it when it starts and saves with
    // saveUnlessCleared, so that a record of a signed-out session never comes back.
    std::uint64_t epoch();
    // save(), unless removeAll ran after `epoch` was read: then nothing is written and false returned.
    bool saveUnlessCleared(const CorvelUploadState& state, std::uint64_t epoch);
    // saveUnlessCleared() without making the record durable: it is written beside its file and swapped
    // in, so every look-up sees it at once, and flushSaved() makes it durable later.
    bool saveUnflushedUnlessCleared(const CorvelUploadState& state, std::uint64_t epoch);
    // Makes the record's current file and the folder's entry for it durable. Takes no lock of the
    // store: it may run on another thread while the store is used.
    std::error_code flushSaved(const std::string& stateId) const;

    // The one store of `directory` in this process (every client of one folder shares it).
    static std::shared_ptr<CorvelUploadStateStore> shared(const std::filesystem::path& directory);

private:
    // A stored record and the path of its file, handed out of the cache without a copy.
    using Visitor = std::function<void(const std::filesystem::path&, const CorvelUploadState&)>;
    // The latest record of the account with the source key (when given), else with the content key.
    std::optional<CorvelUploadState> findLocked(const std::string* sourceKey, const std::string* contentKey,
                                                const std::string& accountId);
    // Removes what prune() removes; visits the records that stay.
    void pruneLocked(const Visitor& visit);
    void saveLocked(const CorvelUploadState& state, bool durable = true);
    std::vector<CorvelUploadState> loadAllLocked();
    void visitStoredLocked(const Visitor& visit);
    const CorvelUploadState* loadCachedLocked(int directoryFd, const std::filesystem::path& file, const std::string& name);

    // Decoded records by file name, each with the identity of the file it was read from. Every save
    // swaps in a new file, so a record is read again only when its file changed: a folder of n
    // records is not parsed again for each look-up.
    struct CachedRecord {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::optional<CorvelUploadState> state;
    };
    std::map<std::string, CachedRecord> cache_;

    std::filesystem::path directory_;
    Clock clock_;
    std::int64_t openTTLMs_;
    std::int64_t committedTTLMs_;
    std::mutex lock_;
    std::uint64_t epoch_ = 0;
};

} // namespace quillfern
