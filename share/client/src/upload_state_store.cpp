/*
 * Keeps one JSON file per upload in a private folder, so an upload can be picked up again after
 * the program ends. A save encodes the record, writes it to a temporary file and renames that to
 * "<stateId>.json"; reads go through decodeUploadState, which refuses incomplete records. Folder
 * scans reuse decoded records from a cache keyed by file name, and the find methods also delete
 * expired records as they scan. One mutex guards the cache and the epoch; methods ending in Locked
 * expect it to be held already. The epoch lets removeAll turn away saves that belong to the time
 * before it.
 */
#include "quillfern/share/upload_state.h"

#include "quillfern/archive/sha256.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/share/random_key.h"
#include "quillfern/share/strict_json.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillfern {

namespace fs = std::filesystem;
using corvel_json::Json;

// encodeRecord writes these names and phaseFrom matches them, so changing one makes existing
// records undecodable, and a folder scan deletes such records. The return after the switch covers
// a value outside the enumerators.
const char* toString(CorvelUploadPhase phase)
{
    switch (phase) {
    case CorvelUploadPhase::creating: return "creating";
    case CorvelUploadPhase::uploading: return "uploading";
    case CorvelUploadPhase::finalizing: return "finalizing";
    case CorvelUploadPhase::committed: return "committed";
    }
    return "creating";
}

// These strings are stored as well; kindFrom finds the enumerator by comparing against them.
const char* toString(CorvelUploadSourceKind kind)
{
    switch (kind) {
    case CorvelUploadSourceKind::photoAsset: return "photoAsset";
    case CorvelUploadSourceKind::securityScoped: return "securityScoped";
    case CorvelUploadSourceKind::fileURL: return "fileURL";
    }
    return "fileURL";
}

namespace {

const char* const kWhere = "upload state";

// An empty optional is left out rather than written as null. Keys must match those in
// decodeRecord, and a new key has to be optional there, or records already on disk stop decoding.
std::string encodeRecord(const CorvelUploadState& s)
{
    // nlohmann's object keeps its keys sorted, so dump() writes them in sorted order.
    Json j = Json::object();
    j["version"] = s.version;
    j["stateId"] = s.stateId;
    j["sourceKey"] = s.sourceKey;
    j["contentKey"] = s.contentKey;
    j["phase"] = toString(s.phase);
    j["uploadKey"] = s.uploadKey;
    if (s.uploadId) j["uploadId"] = *s.uploadId;
    j["spaceId"] = s.spaceId;
    if (s.parentId) j["parentId"] = *s.parentId;
    j["sourceKind"] = toString(s.sourceKind);
    j["sourceLocator"] = s.sourceLocator;
    if (s.bookmarkBase64) j["bookmarkBase64"] = *s.bookmarkBase64;
    j["name"] = s.name;
    j["size"] = s.size;
    j["mime"] = s.mime;
    if (s.browserMtime) j["browserMtime"] = *s.browserMtime;
    if (s.captureTime) j["captureTime"] = *s.captureTime;
    if (s.captureTimezone) j["captureTimezone"] = *s.captureTimezone;
    j["chunkSize"] = s.chunkSize;
    j["confirmedBytes"] = s.confirmedBytes;
    j["wholeSha256"] = s.wholeSha256;
    if (s.itemId) j["itemId"] = *s.itemId;
    if (s.serverSha256) j["serverSha256"] = *s.serverSha256;
    j["accountId"] = s.accountId;
    j["createdAtMs"] = s.createdAtMs;
    j["updatedAtMs"] = s.updatedAtMs;
    // Invalid UTF-8 in a name is replaced rather than failing the save.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A new phase has to join this list as well as toString, or it could be saved but not read back.
CorvelUploadPhase phaseFrom(const std::string& text)
{
    for (auto p : {CorvelUploadPhase::creating, CorvelUploadPhase::uploading, CorvelUploadPhase::finalizing,
                   CorvelUploadPhase::committed})
        if (text == toString(p))
            return p;
    corvel_json::fail(kWhere, "unknown phase");
}

CorvelUploadSourceKind kindFrom(const std::string& text)
{
    for (auto k : {CorvelUploadSourceKind::photoAsset, CorvelUploadSourceKind::securityScoped,
                   CorvelUploadSourceKind::fileURL})
        if (text == toString(k))
            return k;
    corvel_json::fail(kWhere, "unknown source kind");
}

// Checks presence, types and the two enumerations, and throws at the first mismatch. Whether the
// values are usable is left to decodeUploadState.
CorvelUploadState decodeRecord(std::string_view text)
{
    using namespace corvel_json;
    Json j = parseBody(text);
    requireObject(j, kWhere);
    CorvelUploadState s;
    s.version = requiredInt(j, "version", kWhere);
    s.stateId = requiredString(j, "stateId", kWhere);
    s.sourceKey = requiredString(j, "sourceKey", kWhere);
    s.contentKey = requiredString(j, "contentKey", kWhere);
    s.phase = phaseFrom(requiredString(j, "phase", kWhere));
    s.uploadKey = requiredString(j, "uploadKey", kWhere);
    s.uploadId = optionalString(j, "uploadId", kWhere);
    s.spaceId = requiredString(j, "spaceId", kWhere);
    s.parentId = optionalString(j, "parentId", kWhere);
    s.sourceKind = kindFrom(requiredString(j, "sourceKind", kWhere));
    s.sourceLocator = requiredString(j, "sourceLocator", kWhere);
    s.bookmarkBase64 = optionalString(j, "bookmarkBase64", kWhere);
    s.name = requiredString(j, "name", kWhere);
    s.size = requiredInt(j, "size", kWhere);
    s.mime = requiredString(j, "mime", kWhere);
    s.browserMtime = optionalInt(j, "browserMtime", kWhere);
    s.captureTime = optionalInt(j, "captureTime", kWhere);
    s.captureTimezone = optionalString(j, "captureTimezone", kWhere);
    s.chunkSize = requiredInt(j, "chunkSize", kWhere);
    s.confirmedBytes = requiredInt(j, "confirmedBytes", kWhere);
    s.wholeSha256 = requiredString(j, "wholeSha256", kWhere);
    s.itemId = optionalString(j, "itemId", kWhere);
    s.serverSha256 = optionalString(j, "serverSha256", kWhere);
    s.accountId = requiredString(j, "accountId", kWhere);
    s.createdAtMs = requiredInt(j, "createdAtMs", kWhere);
    s.updatedAtMs = requiredInt(j, "updatedAtMs", kWhere);
    return s;
}

// The directory's own guard: created 0700 when missing; an existing one must be a real directory
// owned by us, and loses any group/other permission bits.
void ensureStateDirectory(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::system_error(ec, "cannot create the upload-state folder");
    // lstat looks at the entry itself, so a symbolic link fails the directory test below even when
    // it points to a folder.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot inspect the upload-state folder");
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "the upload-state folder is not a private folder of this user");
    // A folder with mode 0755 has 055 under the mask and is tightened to 0700; one already at 0700
    // skips the chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make the upload-state folder private");
}

// A failed open, a read error and an oversized file all give an empty result, so callers cannot
// tell them apart.
std::optional<std::string> readSmallFile(const fs::path& file)
{
    std::error_code ec;
    platform::UniqueFd fd = platform::openForReading(file, ec);
    if (!fd)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        std::size_t n = platform::readFully(fd.get(), buffer, sizeof buffer, ec);
        if (ec)
            return std::nullopt;
        text.append(buffer, n);
        // A count below the buffer size is taken as the end of the file. A file of exactly 16384
        // bytes therefore needs a second pass, which reads 0 bytes.
        if (n < sizeof buffer)
            return text;
        if (text.size() > (std::size_t(4) << 20)) // no record is this large
            return std::nullopt;
    }
}

// Unreadable and undecodable files both come back empty, which keeps one bad file from ending a
// whole folder scan.
std::optional<CorvelUploadState> loadStateAt(const fs::path& file)
{
    auto text = readSmallFile(file);
    if (!text)
        return std::nullopt;
    try {
        return decodeUploadState(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Errors are dropped on purpose of the callers' flow: a file that could not be removed is simply
// met again by the next scan.
void removeQuietly(const fs::path& p)
{
    std::error_code ec;
    fs::remove(p, ec);
}

// A leftover of an interrupted save: "<stateId>.<UUID>.tmp".
void handleTemporary(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    std::size_t start = 0;
    // Leading dots are skipped, so a name such as ".<stateId>.x.tmp" is recognised too.
    while (start < name.size() && name[start] == '.')
        ++start;
    const std::string first = name.substr(start, name.find('.', start) - start);
    // A temporary file whose first part is not a state id is left in place.
    if (isValidStateId(first))
        removeQuietly(entry);
}

// The paths are collected before they are acted on, so callers can delete files without disturbing
// a running iteration. An error ends the list early, and a folder that cannot be opened looks
// empty.
std::vector<fs::path> listEntries(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

bool hasExtension(const fs::path& p, const char* ext) { return p.extension() == ext; }

} // namespace

std::string encodeUploadState(const CorvelUploadState& state) { return encodeRecord(state); }

// Every decoding failure leaves here as CorvelUploadStateDecodeError, whatever the JSON layer
// threw.
CorvelUploadState decodeUploadState(std::string_view text)
{
    CorvelUploadState s;
    try {
        s = decodeRecord(text);
    } catch (const std::exception& e) {
        throw CorvelUploadStateDecodeError(std::string("The upload record is corrupt: ") + e.what());
    }
    // Only version 1 is accepted, and an empty string counts as missing for the listed fields.
    // Others, such as name or contentKey, may be empty.
    if (s.version != 1 || s.stateId.empty() || s.sourceKey.empty() || s.uploadKey.empty() || s.wholeSha256.empty()
        || s.accountId.empty())
        throw CorvelUploadStateDecodeError("The upload record is corrupt: a required value is missing.");
    return s;
}

// Ids become file names, so allowing only 16 or 32 lower-case hex digits also keeps dots and path
// separators out of the paths built from them. Upper-case digits are refused.
bool isValidStateId(std::string_view text)
{
    if (text.size() != 16 && text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string hashedKey(const std::vector<std::string>& parts)
{
    Sha256Hasher hasher;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The zero byte marks where one part ends: without it {"ab", "c"} and {"a", "bc"} would
        // give the same hash. The order of the parts matters as well.
        if (i > 0)
            hasher.update("\0", 1);
        hasher.update(parts[i].data(), parts[i].size());
    }
    return sha256Hex(hasher.finalize());
}

// Either sign is enough. An absent status or code compares unequal, so with neither known the
// answer is false.
bool isUploadGone(std::optional<int> status, const std::optional<std::string>& code)
{
    return status == 404 || code == "upload_not_open" || code == "upload_not_found";
}

std::string uppercaseUUID()
{
    std::string hex = randomHexKey(16);
    // Position 12 opens the third group, where a random UUID carries its version digit 4; position
    // 16 opens the fourth, which carries the variant.
    hex[12] = '4';
    static constexpr char kVariant[] = "89ab";
    // The low two bits of the random digit choose the variant: 'e' is 14, 14 & 3 is 2, which picks
    // 'a', later raised to 'A'.
    hex[16] = kVariant[(hex[16] >= 'a' ? hex[16] - 'a' + 10 : hex[16] - '0') & 3];
    std::string out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'f')
            ch = char(ch - 'a' + 'A');
    return out;
}

// Wall-clock time stays comparable across restarts, which a steady clock does not promise, but it
// follows changes to the system clock.
std::int64_t currentTimeMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

CorvelUploadStateStore::CorvelUploadStateStore(fs::path directory, Clock clock, std::int64_t openTTLMs,
                                               std::int64_t committedTTLMs)
    : directory_(std::move(directory)), clock_(std::move(clock)), openTTLMs_(openTTLMs), committedTTLMs_(committedTTLMs)
{
    try {
        ensureStateDirectory(directory_);
    } catch (const std::exception&) {
        // The next save reports it.
    }
}

void CorvelUploadStateStore::save(const CorvelUploadState& state)
{
    std::lock_guard guard(lock_);
    saveLocked(state);
}

// The caller passes the epoch it read when its work began. If removeAll has run since, the save is
// refused and false returned, so a late step cannot bring a cleared record back. Check and write
// share one lock, leaving no gap for a clear-out between them.
bool CorvelUploadStateStore::saveUnlessCleared(const CorvelUploadState& state, std::uint64_t epoch)
{
    std::lock_guard guard(lock_);
    if (epoch != epoch_)
        return false;
    saveLocked(state);
    return true;
}

// Same epoch check, but without forcing the data to disk. Until flushSaved succeeds for this id, a
// power loss may take the record with it.
bool CorvelUploadStateStore::saveUnflushedUnlessCleared(const CorvelUploadState& state, std::uint64_t epoch)
{
    std::lock_guard guard(lock_);
    if (epoch != epoch_)
        return false;
    saveLocked(state, false);
    return true;
}

// Completes an unflushed save. It works on the files alone and does not take the lock, so a slow
// flush does not hold up other calls. An empty error code means success.
std::error_code CorvelUploadStateStore::flushSaved(const std::string& stateId) const
{
    if (!isValidStateId(stateId))
        return std::make_error_code(std::errc::invalid_argument);
    const fs::path file = directory_ / (stateId + ".json");
    // fsync acts on the file rather than on the descriptor that wrote it, so a fresh read-only one
    // will do. O_NOFOLLOW refuses a symbolic link in the record's place.
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0)
        return {errno, std::generic_category()};
    // The file's name is an entry of the folder, which flushing the file alone does not cover.
    const platform::UniqueFd dirFd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd || ::fsync(dirFd.get()) != 0)
        return {errno, std::generic_category()};
    return {};
}

std::uint64_t CorvelUploadStateStore::epoch()
{
    std::lock_guard guard(lock_);
    return epoch_;
}

// Hands out one store per folder, so that its users share the lock, the cache and the epoch; with
// separate stores, a removeAll on one would not stop late saves through another.
std::shared_ptr<CorvelUploadStateStore> CorvelUploadStateStore::shared(const fs::path& directory)
{
    static std::mutex registryLock;
    static std::map<fs::path, std::weak_ptr<CorvelUploadStateStore>> registry;
    std::lock_guard guard(registryLock);
    // Normalizing is purely textual: "a/b/../c" and "a/c" meet in one entry, while a relative and
    // an absolute path to the same folder do not.
    const fs::path key = directory.lexically_normal();
    // The registry holds weak pointers, so a store goes with its last user and a later call
    // creates a new one, whose epoch starts afresh.
    if (auto existing = registry[key].lock())
        return existing;
    auto store = std::make_shared<CorvelUploadStateStore>(directory);
    registry[key] = store;
    return store;
}

// Throws on failure and expects the lock to be held. The cache is not updated here: the next scan
// sees that the file's identity has changed and reads it again.
void CorvelUploadStateStore::saveLocked(const CorvelUploadState& state, bool durable)
{
    ensureStateDirectory(directory_);
    if (!isValidStateId(state.stateId))
        throw std::invalid_argument("An upload record needs a valid state id.");
    const fs::path final = directory_ / (state.stateId + ".json");
    // The temporary file lies in the same folder because a rename replaces its target in one step
    // only within a file system. The UUID keeps the names of separate saves apart.
    const fs::path temp = directory_ / (state.stateId + "." + uppercaseUUID() + ".tmp");
    const std::string bytes = encodeRecord(state);

    // Whether this save replaces the record's file or gives the record its first one.
    struct stat existing {};
    // This has to be asked before the rename, after which the name exists in either case.
    const bool replacing = ::lstat(final.c_str(), &existing) == 0;

    std::error_code ec;
    platform::UniqueFd fd = platform::createExclusive(temp, ec, 0600);
    if (!fd)
        throw std::system_error(ec, "cannot write the upload record");
    bool ok = platform::writeFully(fd.get(), bytes.data(), bytes.size(), ec);
    // The data is flushed before the rename; otherwise, after a power loss, the final name could
    // stand for contents that never reached the disk.
    if (ok && durable && ::fsync(fd.get()) != 0) {
        ec.assign(errno, std::generic_category());
        ok = false;
    }
    // The file is closed whatever happened before, but a close error counts only if nothing failed
    // earlier, so the first cause is the one reported.
    if (std::error_code closeError = fd.close(); ok && closeError) {
        ec = closeError;
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), final.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        ok = false;
    }
    // On failure an earlier record under the final name is still whole; only the temporary file
    // has to go.
    if (!ok) {
        removeQuietly(temp);
        throw std::system_error(ec, "cannot write the upload record");
    }
    // A record's first file is made durable under its name: it holds the upload key (a save without
    // the flush leaves that to flushSaved). A replacement is not flushed into the folder again: the rename swaps one whole
    // record for another, so after a power loss the name holds the earlier record or this one, and an
    // earlier record is settled with the service like any record that lags behind the upload (the
    // same upload key, the upload's status). That saves a flush of the folder on every later step.
    if (durable && !replacing)
        if (platform::UniqueFd dirFd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd)
            ::fsync(dirFd.get());
}

// An invalid id is ignored. The epoch stays as it is, so a save that follows with the same epoch
// creates the record again.
void CorvelUploadStateStore::remove(const std::string& stateId)
{
    std::lock_guard guard(lock_);
    if (isValidStateId(stateId)) {
        removeQuietly(directory_ / (stateId + ".json"));
        cache_.erase(stateId + ".json");
    }
}

// Reads the file directly, without the cache, and neither expires nor deletes anything.
std::optional<CorvelUploadState> CorvelUploadStateStore::load(const std::string& stateId)
{
    std::lock_guard guard(lock_);
    if (!isValidStateId(stateId))
        return std::nullopt;
    auto state = loadStateAt(directory_ / (stateId + ".json"));
    // A file whose content names another id, such as a copied record, is treated as absent.
    if (state && state->stateId != stateId)
        return std::nullopt;
    return state;
}

// Every decodable record of the folder whose file name is its own id, handed to `visit` straight from
// the cache. On the way, temporary files are settled and undecodable records (with a valid id as
// name) are removed.
void CorvelUploadStateStore::visitStoredLocked(const Visitor& visit)
{
    // Entries move from cache_ to this map as their files are met. The cache is incomplete during
    // the loop, so a visitor must not use it, nor call a public method that takes the lock.
    std::map<std::string, CachedRecord> seen;
    // Each record is looked at relative to the folder: one name to resolve, not the whole path.
    const platform::UniqueFd folder(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const fs::path& entry : listEntries(directory_)) {
        if (hasExtension(entry, ".tmp")) {
            handleTemporary(entry);
            continue;
        }
        if (!hasExtension(entry, ".json"))
            continue;
        const std::string base = entry.stem().string();
        const std::string name = entry.filename().string();
        if (!loadCachedLocked(folder.get(), entry, name)) {
            if (isValidStateId(base))
                removeQuietly(entry);
            continue;
        }
        // extract moves the map node without copying the record. loadCachedLocked has just
        // returned non-null, so the entry exists and holds a state, and the reference stays valid
        // even if the visitor deletes the file.
        const CorvelUploadState& state = *seen.insert(cache_.extract(name)).position->second.state;
        // A record stored under a name other than its own id is neither visited nor removed.
        if (state.stateId == base)
            visit(entry, state);
    }
    cache_ = std::move(seen); // records whose files are gone leave the cache
}

// Returns a pointer into cache_, valid until that entry is erased or replaced, or null when the
// file is gone or does not decode.
const CorvelUploadState* CorvelUploadStateStore::loadCachedLocked(int directoryFd, const fs::path& file,
                                                                  const std::string& name)
{
    struct stat info {};
    // Falls back to the full path when the folder itself could not be opened.
    const int found = directoryFd >= 0 ? ::fstatat(directoryFd, name.c_str(), &info, 0) : ::stat(file.c_str(), &info);
    if (found != 0) {
        cache_.erase(name);
        return nullptr;
    }
    // The modification time is joined into one nanosecond count: 2 s and 5 ns become 2000000005.
    // These values are taken before the file is read, so if it is replaced in between, the entry
    // carries the older identity and the next lookup reads again.
    CachedRecord fresh{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::int64_t(info.st_size),
                       std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, std::nullopt};
    if (auto it = cache_.find(name); it != cache_.end()) {
        const CachedRecord& c = it->second;
        // All four values must agree for the decoded record to be reused; a difference in one of
        // them forces a new read.
        if (c.device == fresh.device && c.inode == fresh.inode && c.size == fresh.size && c.modifiedNs == fresh.modifiedNs)
            return &*c.state;
    }
    fresh.state = loadStateAt(file);
    // Only a record that decoded is kept: an undecodable one is removed by the caller.
    if (!fresh.state) {
        cache_.erase(name);
        return nullptr;
    }
    CachedRecord& kept = cache_[name];
    kept = std::move(fresh);
    return &*kept.state;
}

// Removes expired records and passes the remaining ones to visit, which may be empty when only the
// cleanup is wanted.
void CorvelUploadStateStore::pruneLocked(const Visitor& visit)
{
    const std::int64_t now = clock_();
    visitStoredLocked([&](const fs::path& entry, const CorvelUploadState& state) {
        // Committed records and unfinished ones have separate lifetimes, both counted from the
        // last update.
        const std::int64_t limit = state.phase == CorvelUploadPhase::committed ? committedTTLMs_ : openTTLMs_;
        std::int64_t idle = 0;
        // An idle time beyond 64 bits (a record from the far past) counts as expired.
        const bool overflow = __builtin_sub_overflow(now, state.updatedAtMs, &idle);
        // With a limit of 1000 and now at 5000, a record updated at 4000 is idle for exactly 1000
        // and stays, while one from 3999 goes. A time stamp in the future gives a negative idle
        // time and stays too.
        if ((overflow && state.updatedAtMs < 0) || (!overflow && idle > limit))
            removeQuietly(entry);
        else if (visit)
            visit(entry, state);
    });
}

std::vector<CorvelUploadState> CorvelUploadStateStore::loadAllLocked()
{
    std::vector<CorvelUploadState> out;
    // Records are copied out because the visited references belong to the cache, which later calls
    // may change once the lock is released.
    visitStoredLocked([&](const fs::path&, const CorvelUploadState& state) { out.push_back(state); });
    return out;
}

void CorvelUploadStateStore::prune()
{
    std::lock_guard guard(lock_);
    pruneLocked({});
}

// Does not prune, so expired records are returned as well unless prune ran first.
std::vector<CorvelUploadState> CorvelUploadStateStore::loadAll()
{
    std::lock_guard guard(lock_);
    return loadAllLocked();
}

// Either key may be null to leave it out of the search. Expired records are deleted on the way, so
// even a lookup can change the folder.
std::optional<CorvelUploadState> CorvelUploadStateStore::findLocked(const std::string* sourceKey,
                                                                    const std::string* contentKey,
                                                                    const std::string& accountId)
{
    std::optional<CorvelUploadState> bySource;
    std::optional<CorvelUploadState> byContent;
    pruneLocked([&](const fs::path&, const CorvelUploadState& state) {
        // An empty account id matches nothing, and records of other accounts are never returned.
        if (accountId.empty() || state.accountId != accountId)
            return;
        // The most recently updated match wins; on equal times the one visited first is kept.
        if (sourceKey && state.sourceKey == *sourceKey && (!bySource || state.updatedAtMs > bySource->updatedAtMs))
            bySource = state;
        if (contentKey && state.contentKey == *contentKey && (!byContent || state.updatedAtMs > byContent->updatedAtMs))
            byContent = state;
    });
    // A source match is preferred even when the content match is newer.
    return bySource ? bySource : byContent;
}

std::optional<CorvelUploadState> CorvelUploadStateStore::find(const std::string& sourceKey, const std::string& accountId)
{
    std::lock_guard guard(lock_);
    return findLocked(&sourceKey, nullptr, accountId);
}

std::optional<CorvelUploadState> CorvelUploadStateStore::findByContentKey(const std::string& contentKey,
                                                                          const std::string& accountId)
{
    std::lock_guard guard(lock_);
    return findLocked(nullptr, &contentKey, accountId);
}

// One scan serves both keys, which saves reading the folder twice and answers from a single state
// of it.
std::optional<CorvelUploadState> CorvelUploadStateStore::findBySourceOrContentKey(const std::string& sourceKey,
                                                                                  const std::string& contentKey,
                                                                                  const std::string& accountId)
{
    std::lock_guard guard(lock_);
    return findLocked(&sourceKey, &contentKey, accountId);
}

void CorvelUploadStateStore::removeAll()
{
    std::lock_guard guard(lock_);
    // Saves that carry an earlier epoch are refused from here on, even if some of the files below
    // cannot be deleted.
    ++epoch_;
    cache_.clear();
    for (const fs::path& entry : listEntries(directory_)) {
        if (hasExtension(entry, ".tmp")) {
            handleTemporary(entry);
            continue;
        }
        if (!hasExtension(entry, ".json"))
            continue;
        const std::string base = entry.stem().string();
        // A valid id as file name is enough: the content is not read, so corrupt records go as
        // well.
        if (isValidStateId(base)) {
            removeQuietly(entry);
            continue;
        }
        // Other .json files are removed only if they decode as a record that bears the file's own
        // name; the rest stay.
        if (auto state = loadStateAt(entry); state && state->stateId == base)
            removeQuietly(entry);
    }
}

} // namespace quillfern
