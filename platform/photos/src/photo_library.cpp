/*
 * Keeps a photo library as a folder of original files beside a SQLite index, and keeps the two in
 * step. Opening takes the lock file, then opens or upgrades the index, then repairs what
 * disagrees, and the later steps count on the earlier ones. Creating an asset puts files first and
 * rows last, so a row appears after its bytes are on disk. Fetches and file lookups add an SQL
 * condition made from the stored access grant, which hides assets the grant does not cover. One
 * recursive mutex per library guards its index and consent mark; a process-wide one guards the
 * shared library and prompt.
 */
#include "quillfern/photos/photo_library.h"

#include "sqlite_statement.h"

#include "quillfern/platform/posix_file.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quillfern::photos {

namespace {

using Code = PhotoLibraryError::Code;
using detail::Statement;

// Also the step between two cancellation checks and between two progress reports, so a larger
// chunk makes both coarser.
constexpr std::size_t kCopyChunk = 4 * 1024 * 1024;
// These names are the on-disk layout and must stay as they are. With another index name, for
// example, openIndex would create an empty index in an existing library, and checkConsistency
// would then remove its originals as folders without rows.
constexpr const char* kIndexName = "index.sqlite";
constexpr const char* kLockName = "library.lock";
constexpr const char* kOriginalsName = "originals";
constexpr const char* kIncomingName = "incoming";
constexpr const char* kDamagedName = "damaged";
constexpr const char* kLibraryName = "Photo Library";

// Guards what sharedLibrary() and sharedPrompt() refer to; callers hold it while they use either
// reference. The statics sit inside functions so that they are built on first use, whatever the
// order in which other statics start.
std::mutex& sharedMutex()
{
    static std::mutex m;
    return m;
}
std::shared_ptr<PhotoLibrary>& sharedLibrary()
{
    static std::shared_ptr<PhotoLibrary> library;
    return library;
}
std::shared_ptr<ConsentPrompt>& sharedPrompt()
{
    static std::shared_ptr<ConsentPrompt> prompt;
    return prompt;
}

[[noreturn]] void fail(Code code, const std::string& message)
{
    throw PhotoLibraryError(code, message);
}

std::string describe(const std::error_code& ec)
{
    return ec.message();
}

// The library's own ids: upper-case UUIDs in 8-4-4-4-12 groups. Only such ids become path components.
bool isLibraryIdentifier(std::string_view id)
{
    // 32 hexadecimal digits and 4 hyphens make 36. As no dot or slash can pass, an accepted id is
    // one path component and stays inside "originals".
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// QUuid writes lower-case digits, which isLibraryIdentifier refuses, so the upper-casing is
// required. Without braces the text has the 36 characters that check expects.
std::string newLibraryIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// Whether `name` can be a file name in an asset's folder as it is: one path component that names
// nothing special and fits the file system's limit.
bool isPlainFileName(std::string_view name)
{
    // NAME_MAX counts bytes, not characters, so a name in a multi-byte script reaches the limit
    // sooner. A NUL must be refused because the system calls would end the path there and use a
    // shorter name.
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".."
        && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The names the resources of one new asset are stored under in its folder: each resource's original
// file name when that is a plain file name not taken by an earlier resource of the asset, else a name
// made from its ordinal ("1", "1-2", ...).
std::vector<std::string> storageNames(const std::vector<NewResource>& resources)
{
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        std::string name = resources[i].originalFilename;
        // The given name is tried first; the loop body runs only when that one fails. Take
        // resource 0 named "1" and resource 1 with an empty name: the empty name gives "1", which
        // is taken, so the next round gives "1-2", which is free.
        for (int n = 1; !isPlainFileName(name) || taken.count(name); ++n) {
            name = std::to_string(i);
            if (n > 1)
                name.append("-").append(std::to_string(n));
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

// The file name of a stored resource row: the recorded one, or the ordinal for rows of version 1.
// A recorded name that is not a plain file name (a damaged index) never becomes a path.
std::optional<std::string> storedNameOf(const Statement& s, int column, std::int64_t ordinal)
{
    // Ordinal 3 of an upgraded version 1 row gives "3". The empty result for a bad name makes
    // checkConsistency treat the asset as damaged and resourcePath report notFound.
    if (s.isNull(column))
        return std::to_string(ordinal);
    std::string name = s.text(column);
    if (!isPlainFileName(name))
        return std::nullopt;
    return name;
}

// Makes a directory's entries (new files, renames) durable.
void syncDirectory(const fs::path& dir)
{
    // Syncing a file makes its contents durable but not its name in the folder, so the folder
    // needs a sync of its own after files are added or renamed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(Code::ioFailure, "Could not open the photo library folder " + dir.filename().string() + " to sync it.");
    platform::UniqueFd guard(fd);
    if (::fsync(fd) != 0)
        fail(Code::ioFailure, "Could not sync the photo library folder " + dir.filename().string() + ".");
}

void makePrivateDirectory(const fs::path& dir)
{
    // A folder that exists already is no error here, and its mode is replaced as well, so a
    // library folder made earlier with wider access is narrowed to its owner.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        fail(Code::ioFailure, "Could not create the photo library folder " + dir.string() + ": " + describe(ec));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

bool isImageType(ResourceType t)
{
    return t == ResourceType::photo || t == ResourceType::alternatePhoto || t == ResourceType::fullSizePhoto;
}
// A paired video is left out on purpose of this test: beside a photo it is part of a Live Photo,
// and createAsset must not take it as a sign of a video asset.
bool isVideoType(ResourceType t)
{
    return t == ResourceType::video || t == ResourceType::fullSizeVideo;
}

std::uint32_t livePhotoSubtypes(const std::vector<NewResource>& resources)
{
    // Only the plain photo type counts, not its alternate or full-size forms. One photo and one
    // paired video give the Live Photo bit; two photos and one paired video give 0.
    auto photos = std::count_if(resources.begin(), resources.end(), [](const NewResource& r) { return r.type == ResourceType::photo; });
    auto videos = std::count_if(resources.begin(), resources.end(), [](const NewResource& r) { return r.type == ResourceType::pairedVideo; });
    return (photos == 1 && videos == 1) ? kMediaSubtypeLivePhoto : 0;
}

// Which assets the grant lets the application see: fixed SQL text chosen by the status.
const char* visibilityClause(AuthorizationStatus status)
{
    // The text is pasted into a WHERE clause, so each query that uses it must name the assets
    // table "a". Nothing from a caller goes into it. The default covers undecided, restricted and
    // denied, where the constant 0 makes the query return no rows.
    switch (status) {
    case AuthorizationStatus::authorized:
        return "1";
    case AuthorizationStatus::limited:
        // Origin 0 marks assets the application made, which stay visible without being selected.
        // An id in the selection that matches no asset has no effect.
        return "(a.origin = 0 OR a.identifier IN (SELECT identifier FROM limited_selection))";
    default:
        return "0";
    }
}

// For a new index. The version is set in the same text as the tables, so both commit in one
// transaction. It must equal kSchemaVersion, or the next open would refuse the index. The CHECK on
// access_grant limits that table to one row, which setAuthorization replaces.
constexpr const char* kSchema = R"sql(
CREATE TABLE assets(
  id INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL UNIQUE,
  media_type INTEGER NOT NULL,
  media_subtypes INTEGER NOT NULL,
  creation_date INTEGER,
  latitude REAL,
  longitude REAL,
  origin INTEGER NOT NULL
);
CREATE INDEX assets_by_creation_date ON assets(creation_date);
CREATE TABLE resources(
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  type INTEGER NOT NULL,
  original_filename TEXT NOT NULL,
  uniform_type_identifier TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  stored_name TEXT,
  PRIMARY KEY(asset_id, ordinal)
);
CREATE TABLE access_grant(id INTEGER PRIMARY KEY CHECK(id = 1), status INTEGER NOT NULL);
CREATE TABLE limited_selection(identifier TEXT PRIMARY KEY);
PRAGMA user_version = 2;
)sql";

// Version 1 stored every resource file under its ordinal ("0", "1", ...); its rows keep that name
// (a NULL stored_name).
constexpr const char* kSchemaFrom1 = R"sql(
ALTER TABLE resources ADD COLUMN stored_name TEXT;
PRAGMA user_version = 2;
)sql";

// assetFromRow reads these columns by position, so the order here and the numbers there must
// change together.
constexpr const char* kAssetColumns =
    "a.identifier, a.media_type, a.media_subtypes, a.creation_date, a.latitude, a.longitude";

PhotoAsset assetFromRow(const Statement& s)
{
    PhotoAsset asset;
    asset.localIdentifier = s.text(0);
    // A number outside the known kinds becomes unknown instead of an enum value without a name.
    auto type = s.integer(1);
    asset.mediaType = (type == 1 || type == 2) ? static_cast<MediaType>(type) : MediaType::unknown;
    asset.mediaSubtypes = static_cast<std::uint32_t>(s.integer(2));
    if (!s.isNull(3))
        asset.creationDate = Timestamp(std::chrono::milliseconds(s.integer(3)));
    // Half a coordinate counts as none; createAsset writes both columns or leaves both NULL.
    if (!s.isNull(4) && !s.isNull(5))
        asset.location = Coordinate{s.real(4), s.real(5)};
    return asset;
}

// Copies `from` to the new file `to` in chunks; returns the bytes copied. Checks `cancel` before
// each chunk and reports progress with the running byte count.
std::uint64_t copyChunks(int from, int to, const platform::CancellationToken& cancel,
                         const std::function<void(std::uint64_t)>& copied)
{
    // A short read is taken as the end of the file. A file of 10 MiB goes in chunks of 4, 4 and 2
    // MiB and returns after the third. One of exactly 8 MiB needs a third read that yields 0. An
    // empty file returns 0 without a call to `copied`, so callers who want a final progress report
    // must make it themselves.
    std::vector<char> buffer(kCopyChunk);
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.isCancelled())
            fail(Code::cancelled, "The operation was cancelled.");
        std::error_code ec;
        std::size_t n = platform::readFully(from, buffer.data(), buffer.size(), ec);
        if (ec)
            fail(Code::ioFailure, "Reading failed: " + describe(ec));
        if (n == 0)
            return total;
        if (!platform::writeFully(to, buffer.data(), n, ec))
            fail(Code::ioFailure, "Writing failed: " + describe(ec));
        total += n;
        if (copied)
            copied(total);
        if (n < buffer.size())
            return total;
    }
}

// Moves the library folder `from` to the new path `to` while holding its lock. False when another
// process has it open or it cannot be moved: it then stays where it is.
bool moveLibrary(const fs::path& from, const fs::path& to)
{
    // This is the same lock file the constructor takes, so a library open elsewhere is not moved
    // from under its user. The lock belongs to the open file, not to its path, and therefore holds
    // through the rename. It must not block: a busy library just stays in place for now.
    platform::UniqueFd lock(::open((from / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    // RENAME_NOREPLACE makes the kernel refuse when `to` has appeared since the caller looked, so
    // an existing library is not overwritten. A target on another file system fails here too,
    // since a rename cannot cross over.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return false;
    ::rmdir(from.parent_path().c_str()); // the earlier folder, when nothing else is in it
    return true;
}

} // namespace

bool isKnownResourceType(int value)
{
    // Must be kept in step with ResourceType; 3 and 8 are gaps in that enum. Numbers read from the
    // index pass through here before they are cast.
    switch (value) {
    case 1: case 2: case 4: case 5: case 6: case 7: case 9: case 10:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Opening, locking, checking

fs::path PhotoLibrary::defaultLocation()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // An empty application name would drop a level from the path and put the library straight into
    // the shared data folder.
    if (data.isEmpty() || QCoreApplication::applicationName().isEmpty())
        fail(Code::ioFailure, "The application-data folder is not available.");
    const fs::path location =
        fs::path(data.toStdString()) / QCoreApplication::applicationName().toStdString() / kLibraryName;
    // Earlier versions kept the library in the application-data folder, whose path names the
    // application twice (organisation and application); a library found there moves over once.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!appData.isEmpty()) {
        const fs::path earlier = fs::path(appData.toStdString()) / kLibraryName;
        std::error_code ec;
        // The order of these tests matters, because moveLibrary has effects: it runs only when
        // nothing is at the new place and a real folder is at the earlier one. Links are not
        // followed, so even a dangling link at the new place counts as taken. After a successful
        // move the earlier folder is gone, and later calls skip this.
        if (earlier != location && !fs::exists(fs::symlink_status(location, ec))
            && fs::is_directory(fs::symlink_status(earlier, ec)) && !moveLibrary(earlier, location))
            return earlier;
    }
    return location;
}

std::shared_ptr<PhotoLibrary> PhotoLibrary::open(const fs::path& folder)
{
    // The constructor takes the lock, so the two steps below work on files no other Quillfern
    // process has open. If either throws, the pointer destroys the library, which closes the index
    // and frees the lock. The constructor is private, hence the plain new.
    std::shared_ptr<PhotoLibrary> library(new PhotoLibrary(folder));
    library->openIndex();
    library->checkConsistency();
    return library;
}

std::shared_ptr<PhotoLibrary> PhotoLibrary::shared()
{
    // Held during the open as well, so that two first callers do not both open the library; the
    // second would meet the first one's lock and fail with inUse. If opening throws, nothing is
    // kept and the next call tries again.
    std::lock_guard lock(sharedMutex());
    if (!sharedLibrary())
        sharedLibrary() = open(defaultLocation());
    return sharedLibrary();
}

void PhotoLibrary::setShared(std::shared_ptr<PhotoLibrary> library)
{
    // A null library clears the installed one, and the next shared() then opens the default
    // location. Callers that hold the old library keep it alive, and its lock with it.
    std::lock_guard lock(sharedMutex());
    sharedLibrary() = std::move(library);
}

void PhotoLibrary::setConsentPrompt(std::shared_ptr<ConsentPrompt> prompt)
{
    std::lock_guard lock(sharedMutex());
    sharedPrompt() = std::move(prompt);
}

PhotoLibrary::PhotoLibrary(fs::path folder) : folder_(std::move(folder))
{
    // The folders come before the lock because the lock file lives inside them.
    makePrivateDirectory(folder_);
    makePrivateDirectory(folder_ / kOriginalsName);
    makePrivateDirectory(folder_ / kIncomingName);
    fs::path lockPath = folder_ / kLockName;
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
        fail(Code::ioFailure, "Could not open the photo library lock file: " + std::string(std::strerror(errno)));
    // LOCK_NB makes a second opener fail at once instead of waiting. Two opens within one process
    // conflict as well, because each has its own open file.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno. The descriptor must be closed here by hand:
        // when a constructor throws, the destructor does not run.
        int err = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (err == EWOULDBLOCK)
            fail(Code::inUse, "The photo library is in use by another Quillfern process.");
        fail(Code::ioFailure, "Could not lock the photo library: " + std::string(std::strerror(err)));
    }
}

PhotoLibrary::~PhotoLibrary()
{
    // The index is closed before the lock goes, so that another process gets in after this one has
    // finished with the index.
    if (db_)
        sqlite3_close_v2(db_);
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

void PhotoLibrary::openIndex()
{
    fs::path path = folder_ / kIndexName;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    // SQLite usually hands out a connection even when opening fails. It stays in db_, where the
    // error text is read from it and the destructor closes it.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
        detail::throwSqlite(db_, "open");
    // Waits up to 5000 milliseconds for a lock that another connection holds on the index before
    // reporting it as busy.
    sqlite3_busy_timeout(db_, 5000);
    detail::execute(db_, "PRAGMA journal_mode = WAL");
    // Every commit reaches the disk before it is reported: a created asset is never lost.
    detail::execute(db_, "PRAGMA synchronous = FULL");
    // SQLite applies foreign keys per connection and ignores this setting inside a transaction, so
    // it is made here, before the first one. Deleting an asset row relies on it to delete the
    // resource rows too.
    detail::execute(db_, "PRAGMA foreign_keys = ON");

    // A new, empty database reports version 0, which is how a library without tables is
    // recognised. The block ends the statement before the schema is changed.
    std::int64_t version = 0;
    {
        Statement s(db_, "PRAGMA user_version");
        if (s.step())
            version = s.integer(0);
    }
    if (version == 0) {
        detail::Transaction tx(db_);
        detail::execute(db_, kSchema);
        tx.commit();
    } else if (version == 1) {
        // The new column and the new version commit together, so an interrupted upgrade leaves
        // version 1 and runs again at the next open.
        detail::Transaction tx(db_);
        detail::execute(db_, kSchemaFrom1);
        tx.commit();
    } else if (version != kSchemaVersion) {
        fail(Code::unsupportedSchema, "The photo library index has version " + std::to_string(version)
                                          + "; this Quillfern reads version " + std::to_string(kSchemaVersion) + ".");
    }
    // Runs after an upgrade, so it covers the tables as they will be used. A sound index yields
    // the single row "ok"; otherwise the rows describe the problems.
    Statement check(db_, "PRAGMA quick_check");
    if (!check.step() || check.text(0) != "ok")
        fail(Code::corrupted, "The photo library index is damaged.");
}

void PhotoLibrary::checkConsistency()
{
    std::lock_guard lock(mutex_);
    std::error_code ec;

    // 1. Copies of creations that never committed.
    for (auto it = fs::directory_iterator(folder_ / kIncomingName, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code: a failed removal stored in `ec` would end the walk and leave the
        // remaining entries.
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        ++openReport_.removedUnfinishedCreations;
    }

    // 2. Rows whose files are missing or of the wrong size.
    struct StoredFile {
        std::uint64_t length = 0;
        std::optional<std::string> name;
    };
    struct Row {
        std::int64_t id;
        std::string identifier;
        std::map<int, StoredFile> files;
    };
    std::map<std::int64_t, Row> rows;
    {
        // The LEFT JOIN keeps assets that have no resource rows. They arrive with a NULL ordinal,
        // get no files, and are sorted out as damaged below.
        Statement s(db_, "SELECT a.id, a.identifier, r.ordinal, r.byte_length, r.stored_name FROM assets a "
                         "LEFT JOIN resources r ON r.asset_id = a.id ORDER BY a.id, r.ordinal");
        while (s.step()) {
            auto& row = rows[s.integer(0)];
            row.id = s.integer(0);
            row.identifier = s.text(1);
            if (!s.isNull(2))
                row.files[static_cast<int>(s.integer(2))] = {static_cast<std::uint64_t>(s.integer(3)),
                                                             storedNameOf(s, 4, s.integer(2))};
        }
    }
    std::map<std::string, std::set<std::string>> known; // asset folder -> its file names
    // The pointers stay valid because `rows` is a map and is not changed after this.
    std::vector<const Row*> damaged;
    for (const auto& [id, row] : rows) {
        // One bad file condemns the whole asset, and so does a malformed id, which must not be
        // turned into a path.
        bool ok = isLibraryIdentifier(row.identifier) && !row.files.empty();
        std::set<std::string> names;
        for (const auto& [ordinal, file] : row.files) {
            if (!ok)
                break;
            ok = file.name.has_value();
            if (!ok)
                break;
            fs::path p = folder_ / kOriginalsName / row.identifier / *file.name;
            // Links are not followed, so a link in place of an original counts as damage even if
            // its target has the right size. The size is asked for only once the entry is known to
            // be a regular file.
            auto st = fs::symlink_status(p, ec);
            ok = !ec && fs::is_regular_file(st) && fs::file_size(p, ec) == file.length && !ec;
            names.insert(*file.name);
        }
        // Damaged assets stay out of `known`, so step 3 treats a folder of theirs that is still in
        // "originals" as one without rows.
        if (ok)
            known[row.identifier] = std::move(names);
        else
            damaged.push_back(&row);
    }
    if (!damaged.empty()) {
        // Keep whatever bytes remain in "damaged", then drop the rows.
        for (const Row* row : damaged) {
            // The rows of such an asset are still dropped below; only its files are not looked
            // for, since the id cannot serve as a folder name.
            if (!isLibraryIdentifier(row->identifier))
                continue;
            fs::path from = folder_ / kOriginalsName / row->identifier;
            if (fs::exists(fs::symlink_status(from, ec))) {
                makePrivateDirectory(folder_ / kDamagedName);
                fs::rename(from, folder_ / kDamagedName / row->identifier, ec);
                if (ec)
                    fs::remove_all(from, ec);
            }
        }
        // The rows go after the files have moved. A crash in between leaves rows without files,
        // which the next open finds and drops. In the other order it would leave a folder without
        // rows, which step 3 would delete instead of keeping under "damaged".
        detail::Transaction tx(db_);
        Statement del(db_, "DELETE FROM assets WHERE id = ?1");
        for (const Row* row : damaged) {
            // A statement that has run must be reset before SQLite accepts new values for it.
            del.reset();
            del.bind(1, row->id).run();
        }
        tx.commit();
        openReport_.damagedAssets = static_cast<int>(damaged.size());
    }

    // 3. Files and folders without rows.
    for (auto it = fs::directory_iterator(folder_ / kOriginalsName, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code rm;
        const auto asset = known.find(name);
        if (asset == known.end()) {
            fs::remove_all(it->path(), rm);
            ++openReport_.removedOrphanFiles;
            continue;
        }
        // A second pass inside a known asset's folder removes entries that no resource row names.
        // `rm` steers this walk, hence another error code for the removals.
        for (auto f = fs::directory_iterator(it->path(), rm); !rm && f != fs::directory_iterator(); f.increment(rm)) {
            if (!asset->second.count(f->path().filename().string())) {
                std::error_code rm2;
                fs::remove_all(f->path(), rm2);
                ++openReport_.removedOrphanFiles;
            }
        }
    }
}

fs::path PhotoLibrary::resourcePath(const std::string& localIdentifier, const std::optional<std::string>& storedName) const
{
    // Both parts of the path are checked here, just before they are joined, so a damaged row or a
    // made-up AssetResource cannot point outside the library.
    if (!isLibraryIdentifier(localIdentifier) || !storedName)
        fail(Code::notFound, "The resource is not in the photo library.");
    return folder_ / kOriginalsName / localIdentifier / *storedName;
}

fs::path PhotoLibrary::storedFile(const AssetResource& resource) const
{
    // Held across reading the grant and running the query, so the grant cannot change between
    // them. authorizationStatus locks again, which is why the mutex is recursive.
    std::lock_guard lock(mutex_);
    Statement s(db_, std::string("SELECT r.stored_name FROM resources r JOIN assets a ON a.id = r.asset_id "
                                 "WHERE a.identifier = ?1 AND r.ordinal = ?2 AND ")
                         + visibilityClause(authorizationStatus()));
    s.bind(1, resource.assetLocalIdentifier).bind(2, static_cast<std::int64_t>(resource.ordinal));
    // A resource the grant hides and one that does not exist give the same error, so a caller
    // cannot tell them apart.
    if (!s.step())
        fail(Code::notFound, "The resource is not in the photo library.");
    return resourcePath(resource.assetLocalIdentifier, storedNameOf(s, 0, resource.ordinal));
}

// ---------------------------------------------------------------------------------------------
// Access grant

AuthorizationStatus PhotoLibrary::authorizationStatus() const
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT status FROM access_grant WHERE id = 1");
    // No row means the user has not been asked yet.
    if (!s.step())
        return AuthorizationStatus::notDetermined;
    auto value = s.integer(0);
    // A stored number that is no known status, such as 7, withholds access rather than granting it
    // or asking again.
    if (value < 0 || value > 4)
        return AuthorizationStatus::denied;
    return static_cast<AuthorizationStatus>(value);
}

bool PhotoLibrary::canReadLocked() const
{
    // Limited access passes too. createAsset uses this test for writing as well, since assets the
    // application makes are visible to it under a limited grant.
    auto s = authorizationStatus();
    return s == AuthorizationStatus::authorized || s == AuthorizationStatus::limited;
}

void PhotoLibrary::setAuthorization(AuthorizationStatus status, const std::vector<std::string>& selection)
{
    std::lock_guard lock(mutex_);
    // Status and selection change in one transaction, so a failure between them cannot leave a new
    // status with an old selection.
    detail::Transaction tx(db_);
    Statement(db_, "INSERT OR REPLACE INTO access_grant(id, status) VALUES(1, ?1)")
        .bind(1, static_cast<std::int64_t>(status))
        .run();
    // Cleared for every status, so a later limited grant starts from its own selection and not
    // from one made before.
    detail::execute(db_, "DELETE FROM limited_selection");
    // OR IGNORE lets the same identifier appear twice in `selection` without failing on the
    // primary key.
    Statement add(db_, "INSERT OR IGNORE INTO limited_selection(identifier) VALUES(?1)");
    for (const auto& id : selection) {
        add.reset();
        add.bind(1, id).run();
    }
    tx.commit();
}

std::vector<ConsentCandidate> PhotoLibrary::consentCandidates() const
{
    std::lock_guard lock(mutex_);
    std::vector<ConsentCandidate> out;
    // Offers imported assets only (origin 1), because the application's own stay visible under a
    // limited grant anyway. The inner query picks the photo (type 1) with the lowest ordinal.
    // Assets without a date come last, as SQLite ranks NULL lowest.
    Statement s(db_, "SELECT a.identifier, a.creation_date, "
                     "(SELECT r.original_filename FROM resources r WHERE r.asset_id = a.id AND r.type = 1 "
                     " ORDER BY r.ordinal LIMIT 1) FROM assets a WHERE a.origin = 1 "
                     "ORDER BY a.creation_date DESC, a.id DESC");
    while (s.step()) {
        ConsentCandidate c;
        c.localIdentifier = s.text(0);
        if (!s.isNull(1))
            c.creationDate = Timestamp(std::chrono::milliseconds(s.integer(1)));
        c.displayName = s.text(2);
        out.push_back(std::move(c));
    }
    return out;
}

QCoro::Task<AuthorizationStatus> PhotoLibrary::requestAuthorization(std::shared_ptr<PhotoLibrary> library)
{
    // Clears the in-flight mark however the request ends (an answer, a failed store, a destroyed
    // coroutine), so that later requests never wait for a prompt that is gone.
    struct InFlight {
        PhotoLibrary* library = nullptr;
        ~InFlight()
        {
            if (library) {
                std::lock_guard lock(library->mutex_);
                library->consentInFlight_ = false;
            }
        }
    };
    // Each round reads the grant afresh. A request that waited therefore returns the answer
    // another one stored, or, if that one ended undecided, may show the prompt itself.
    for (;;) {
        AuthorizationStatus status = library->authorizationStatus();
        if (status != AuthorizationStatus::notDetermined)
            co_return status;
        std::shared_ptr<ConsentPrompt> prompt;
        // Declared inside the loop, so it is destroyed at the end of each round. Its pointer stays
        // null unless this request set the mark, so a waiting request cannot clear the mark of the
        // one that is asking.
        InFlight inFlight;
        {
            // Testing and setting the mark under one lock lets a single request win. The block
            // releases the mutex before the co_await below; a suspended coroutine must not hold
            // it, or other threads would be shut out while the user decides.
            std::lock_guard lock(library->mutex_);
            if (!library->consentInFlight_) {
                {
                    std::lock_guard shared(sharedMutex());
                    // Taking a copy keeps this prompt alive until it has answered, even if
                    // setConsentPrompt replaces it meanwhile.
                    prompt = sharedPrompt();
                }
                if (!prompt)
                    co_return AuthorizationStatus::notDetermined;
                library->consentInFlight_ = true;
                inFlight.library = library.get();
            }
        }
        // With no prompt installed the request has already returned, so a null prompt here means
        // that another request holds the mark.
        if (!prompt) {
            // Another request shows the prompt; wait for its answer.
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            continue;
        }
        ConsentAnswer answer;
        try {
            // The exception is not passed on and nothing is stored, so the user can be asked again
            // by a later request.
            answer = co_await prompt->ask(library->consentCandidates());
        } catch (...) {
            co_return AuthorizationStatus::notDetermined;
        }
        // A prompt that answers with another status, even notDetermined, counts as a refusal and
        // is stored as one, so the question does not come back.
        if (answer.status != AuthorizationStatus::authorized && answer.status != AuthorizationStatus::limited)
            answer.status = AuthorizationStatus::denied;
        if (answer.status != AuthorizationStatus::limited)
            answer.selectedIdentifiers.clear();
        // Outside the try on purpose: a failed store reaches the caller as an error instead of
        // passing for an undecided answer.
        library->setAuthorization(answer.status, answer.selectedIdentifiers);
        co_return answer.status;
    }
}

// ---------------------------------------------------------------------------------------------
// Fetches

std::vector<PhotoAsset> PhotoLibrary::fetchAssets(const std::vector<std::string>& identifiers) const
{
    // One prepared query runs once per identifier, which gives the results the caller's order. An
    // identifier asked for twice is returned twice.
    std::lock_guard lock(mutex_);
    std::vector<PhotoAsset> out;
    std::string sql = std::string("SELECT ") + kAssetColumns + " FROM assets a WHERE a.identifier = ?1 AND "
                      + visibilityClause(authorizationStatus());
    Statement s(db_, sql);
    for (const auto& id : identifiers) {
        s.reset();
        s.bind(1, id);
        if (s.step())
            out.push_back(assetFromRow(s));
        // Ends the read now, so the statement does not stay active on the last row it found.
        s.reset();
    }
    return out;
}

std::vector<PhotoAsset> PhotoLibrary::fetchAssets(MediaType mediaType, const FetchOptions& options) const
{
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + kAssetColumns + " FROM assets a WHERE a.media_type = ?1 AND "
                      + visibilityClause(authorizationStatus());
    // One shared bit is enough: a mask of 12 matches a stored 8. The parameters are numbered, so
    // the limit stays ?3 even when this clause and its ?2 are left out.
    if (options.requiredSubtypes != 0)
        sql += " AND (a.media_subtypes & ?2) != 0";
    switch (options.sort) {
    case SortOrder::none:
        sql += " ORDER BY a.id";
        break;
    case SortOrder::creationDateAscending:
        // The id settles equal dates, which keeps the order the same from one fetch to the next.
        // Undated assets come first here and last in descending order.
        sql += " ORDER BY a.creation_date ASC, a.id ASC";
        break;
    case SortOrder::creationDateDescending:
        sql += " ORDER BY a.creation_date DESC, a.id DESC";
        break;
    }
    if (options.fetchLimit != 0)
        sql += " LIMIT ?3";
    Statement s(db_, sql);
    s.bind(1, static_cast<std::int64_t>(mediaType));
    if (options.requiredSubtypes != 0)
        s.bind(2, static_cast<std::int64_t>(options.requiredSubtypes));
    // Capped because a larger value would turn negative in the cast, and SQLite reads a negative
    // limit as no limit.
    if (options.fetchLimit != 0)
        s.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(options.fetchLimit, INT64_MAX)));
    std::vector<PhotoAsset> out;
    while (s.step())
        out.push_back(assetFromRow(s));
    return out;
}

std::vector<AssetResource> PhotoLibrary::resources(const PhotoAsset& asset) const
{
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT r.ordinal, r.type, r.original_filename, r.uniform_type_identifier, r.byte_length "
                                  "FROM resources r JOIN assets a ON a.id = r.asset_id WHERE a.identifier = ?1 AND ")
                      + visibilityClause(authorizationStatus()) + " ORDER BY r.ordinal";
    Statement s(db_, sql);
    s.bind(1, asset.localIdentifier);
    std::vector<AssetResource> out;
    while (s.step()) {
        int type = static_cast<int>(s.integer(1));
        // Rows of an unknown type are left out, so the ordinals in the result can have gaps. Use
        // the ordinal, not the position in the list, to name a resource.
        if (!isKnownResourceType(type))
            continue;
        AssetResource r;
        r.assetLocalIdentifier = asset.localIdentifier;
        r.ordinal = static_cast<int>(s.integer(0));
        r.type = static_cast<ResourceType>(type);
        r.originalFilename = s.text(2);
        r.uniformTypeIdentifier = s.text(3);
        r.byteLength = static_cast<std::uint64_t>(s.integer(4));
        out.push_back(std::move(r));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing a resource out

void PhotoLibrary::writeResourceData(const AssetResource& resource, const fs::path& destination,
                                     const ResourceWriteOptions& options) const
{
    // Checked before the index or the destination is touched, so a request cancelled early leaves
    // no trace.
    if (options.cancel.isCancelled())
        fail(Code::cancelled, "The operation was cancelled.");
    std::uint64_t expected = 0;
    fs::path source;
    {
        // The lock covers the lookup only. The copy below can take long and runs without it, so
        // other calls on the library need not wait.
        std::lock_guard lock(mutex_);
        std::string sql = std::string("SELECT r.byte_length, r.stored_name FROM resources r JOIN assets a ON a.id = r.asset_id "
                                      "WHERE a.identifier = ?1 AND r.ordinal = ?2 AND ")
                          + visibilityClause(authorizationStatus());
        Statement s(db_, sql);
        s.bind(1, resource.assetLocalIdentifier).bind(2, static_cast<std::int64_t>(resource.ordinal));
        if (!s.step())
            fail(Code::notFound, "The resource is not in the photo library.");
        expected = static_cast<std::uint64_t>(s.integer(0));
        source = resourcePath(resource.assetLocalIdentifier, storedNameOf(s, 1, resource.ordinal));
    }

    std::error_code ec;
    // The source is opened first, so a missing original fails before a destination file exists.
    platform::UniqueFd in = platform::openForReading(source, ec);
    if (!in)
        fail(Code::corrupted, "The stored original is missing from the photo library: " + describe(ec));
    // Exclusive creation fails when the file is there already. This happens before the try, so the
    // clean-up below can remove only a file that this call made.
    platform::UniqueFd out = platform::createExclusive(destination, ec, 0600);
    if (!out) {
        if (ec == std::errc::file_exists)
            fail(Code::destinationExists, "The file " + destination.filename().string() + " already exists.");
        fail(Code::ioFailure, "Could not create " + destination.filename().string() + ": " + describe(ec));
    }
    try {
        // With 10 MiB expected, the reports are 0.4, 0.8 and 1.0. The cap matters when the stored
        // file is longer than the index says, which the comparison after the copy then reports.
        std::uint64_t copied = copyChunks(in.get(), out.get(), options.cancel, [&](std::uint64_t done) {
            if (options.progress && expected != 0)
                options.progress(std::min(1.0, static_cast<double>(done) / static_cast<double>(expected)));
        });
        if (copied != expected)
            fail(Code::corrupted, "The stored original is damaged: it holds " + std::to_string(copied) + " of "
                                      + std::to_string(expected) + " bytes.");
        // Closed by hand because some file systems report a failed write only at close, and a
        // destructor could not pass that on.
        if (auto closeError = out.close())
            fail(Code::ioFailure, "Could not finish " + destination.filename().string() + ": " + describe(closeError));
        // An empty resource copies no chunk and so has made no report yet.
        if (options.progress && expected == 0)
            options.progress(1.0);
    } catch (...) {
        // Also reached when the caller's progress function throws. The file is closed before its
        // name is removed.
        out.reset();
        ::unlink(destination.c_str());
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Creating an asset

bool PhotoLibrary::supportsResourceTypes(const std::vector<ResourceType>& types)
{
    if (types.empty())
        return false;
    std::map<ResourceType, int> counts;
    for (auto t : types) {
        // Adjustment data is a known type, yet the application cannot create an asset with it.
        // Imports do not pass through this test in createAsset.
        if (!isKnownResourceType(static_cast<int>(t)) || t == ResourceType::adjustmentData)
            return false;
        if (++counts[t] > 1)
            return false;
    }
    // A photo with a paired video passes; a paired video without a photo does not.
    if (counts.count(ResourceType::pairedVideo) && !counts.count(ResourceType::photo))
        return false;
    return true;
}

std::string PhotoLibrary::createAsset(const AssetCreationRequest& request, const platform::CancellationToken& cancel)
{
    // Asked before any copying, so a refused request costs nothing. The answer can change during
    // the copy, so it is asked again before the rows are written.
    if (!canReadLocked())
        fail(Code::notAuthorized, "Quillfern has no read-write access to the photo library.");
    if (request.resources.empty())
        fail(Code::invalidRequest, "An asset needs at least one resource.");
    std::vector<ResourceType> types;
    for (const auto& r : request.resources) {
        if (!isKnownResourceType(static_cast<int>(r.type)))
            fail(Code::invalidRequest, "The resource type " + std::to_string(static_cast<int>(r.type)) + " is not known.");
        types.push_back(r.type);
    }
    // Imports skip this rule and may hold, say, two resources of one type; for them the types need
    // only be known.
    if (request.origin == AssetOrigin::application && !supportsResourceTypes(types))
        fail(Code::invalidRequest, "The photo library cannot make one asset of these resources.");
    // SQLite would store a NaN as NULL, and the location would be lost without a word.
    if (request.location && !(std::isfinite(request.location->latitude) && std::isfinite(request.location->longitude)))
        fail(Code::invalidRequest, "The location is not a valid coordinate.");

    // Measured for the progress total. The sizes that go into the index are those counted during
    // the copy, which replace these.
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& r : request.resources) {
        std::error_code ec;
        auto st = fs::status(r.sourceFile, ec);
        if (ec || !fs::is_regular_file(st))
            fail(Code::invalidRequest, "The file " + r.sourceFile.filename().string() + " is not a regular file.");
        sizes.push_back(fs::file_size(r.sourceFile, ec));
        total += sizes.back();
    }

    MediaType mediaType = MediaType::unknown;
    // Images are tested first, so an asset holding both a photo and a video counts as an image. A
    // paired video by itself matches neither test and leaves the type unknown.
    if (std::any_of(types.begin(), types.end(), isImageType))
        mediaType = MediaType::image;
    else if (std::any_of(types.begin(), types.end(), isVideoType))
        mediaType = MediaType::video;
    std::uint32_t subtypes = livePhotoSubtypes(request.resources);
    // An import that names no subtypes keeps those worked out from its resources.
    if (request.origin == AssetOrigin::userImport && request.importedMediaSubtypes)
        subtypes = *request.importedMediaSubtypes;
    Timestamp created = request.creationDate.value_or(
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));

    // Index i means the same resource in `names`, `sizes` and the request, and becomes its ordinal
    // in the index.
    const std::vector<std::string> names = storageNames(request.resources);
    const std::string identifier = newLibraryIdentifier();
    const fs::path incoming = folder_ / kIncomingName / identifier;
    const fs::path stored = folder_ / kOriginalsName / identifier;
    auto report = [&](double f) {
        if (request.progress)
            request.progress(f);
    };

    // 1. Copy every file into a folder of its own under "incoming" and sync it.
    std::error_code ec;
    // An existing folder gives false without an error. That counts as failure too, so that files
    // of two creations never mix.
    if (!fs::create_directory(incoming, ec) || ec)
        fail(Code::ioFailure, "Could not create a folder in the photo library: " + describe(ec));
    try {
        fs::permissions(incoming, fs::perms::owner_all, fs::perm_options::replace, ec);
        std::uint64_t before = 0;
        std::vector<std::uint64_t> copiedSizes;
        for (std::size_t i = 0; i < request.resources.size(); ++i) {
            const auto& r = request.resources[i];
            platform::UniqueFd in = platform::openForReading(r.sourceFile, ec);
            if (!in)
                fail(Code::ioFailure, "Could not read " + r.sourceFile.filename().string() + ": " + describe(ec));
            platform::UniqueFd out = platform::createExclusive(incoming / names[i], ec, 0600);
            if (!out)
                fail(Code::ioFailure, "Could not create a file in the photo library: " + describe(ec));
            std::uint64_t n = copyChunks(in.get(), out.get(), cancel, [&](std::uint64_t done) {
                // For files of 6 and 2 MiB the reports are 0.45 and 0.675 for the first file, then
                // 0.9 for the second, where `before` is 6 MiB.
                if (total != 0)
                    report(0.9 * static_cast<double>(before + done) / static_cast<double>(total));
            });
            // The bytes must be on disk before the rename and the commit; otherwise a crash could
            // leave a committed row with an empty or short file.
            if (::fsync(out.get()) != 0)
                fail(Code::ioFailure, "Could not sync a file in the photo library: " + std::string(std::strerror(errno)));
            if (auto closeError = out.close())
                fail(Code::ioFailure, "Could not finish a file in the photo library: " + describe(closeError));
            // The source may have changed since it was measured. checkConsistency compares the
            // stored length with the file, so the index needs the count really written.
            copiedSizes.push_back(n);
            before += n;
        }
        // The last point at which cancelling has an effect; from here on the creation either
        // finishes or fails.
        if (cancel.isCancelled())
            fail(Code::cancelled, "The operation was cancelled.");
        syncDirectory(incoming);
        sizes = std::move(copiedSizes);

        // 2. Move the folder into "originals" in one rename and make the rename durable.
        fs::rename(incoming, stored, ec);
        if (ec)
            fail(Code::ioFailure, "Could not store the new asset's files: " + describe(ec));
    } catch (...) {
        // Failures, cancellation and a throwing progress function all end here, while the files
        // are still under "incoming".
        fs::remove_all(incoming, ec);
        throw;
    }
    try {
        // The rename changed two folders, and each needs its own sync for the move to survive a
        // crash.
        syncDirectory(folder_ / kOriginalsName);
        syncDirectory(folder_ / kIncomingName);
        report(0.95);

        // 3. Commit the rows. Until this commit a crash leaves only files, which the next open removes.
        std::lock_guard lock(mutex_);
        if (!canReadLocked())
            fail(Code::notAuthorized, "Quillfern has no read-write access to the photo library.");
        detail::Transaction tx(db_);
        Statement asset(db_, "INSERT INTO assets(identifier, media_type, media_subtypes, creation_date, latitude, "
                             "longitude, origin) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        asset.bind(1, identifier)
            .bind(2, static_cast<std::int64_t>(mediaType))
            .bind(3, static_cast<std::int64_t>(subtypes))
            .bind(4, static_cast<std::int64_t>(created.time_since_epoch().count()));
        if (request.location)
            asset.bind(5, request.location->latitude).bind(6, request.location->longitude);
        else
            asset.bindNull(5).bindNull(6);
        // These numbers are what visibilityClause and consentCandidates test: 0 for the
        // application's own assets, 1 for imports.
        asset.bind(7, static_cast<std::int64_t>(request.origin == AssetOrigin::application ? 0 : 1));
        asset.run();
        // Must be read before the resource rows go in, since each insert replaces the value. The
        // mutex keeps inserts by other threads on this connection from coming between.
        std::int64_t assetId = sqlite3_last_insert_rowid(db_);
        Statement res(db_, "INSERT INTO resources(asset_id, ordinal, type, original_filename, uniform_type_identifier, "
                           "byte_length, stored_name) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        for (std::size_t i = 0; i < request.resources.size(); ++i) {
            const auto& r = request.resources[i];
            res.reset();
            res.bind(1, assetId)
                .bind(2, static_cast<std::int64_t>(i))
                .bind(3, static_cast<std::int64_t>(r.type))
                .bind(4, r.originalFilename)
                .bind(5, r.uniformTypeIdentifier)
                .bind(6, static_cast<std::int64_t>(sizes[i]))
                .bind(7, names[i])
                .run();
        }
        tx.commit();
    } catch (...) {
        // The files have moved by now, so this clean-up removes them from "originals", where no
        // committed row names them.
        fs::remove_all(stored, ec);
        throw;
    }
    // Outside the try, so that a progress function that throws here cannot delete the files of an
    // asset already committed.
    report(1.0);
    return identifier;
}

} // namespace quillfern::photos
