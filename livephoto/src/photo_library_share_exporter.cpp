/*
 * Writes one photo library item into a fresh folder on disk, ready for import or upload: a Live
 * Photo becomes a verified .kestrum archive, another image or a video is written out as its
 * original resource. The two prepare methods differ in how they scale progress, and both hand over
 * to exportItem(), which reports through an ExportReporter until it returns or throws.
 * ShareExportRunFolder makes a folder named after the process id, so that a later run can tell
 * which folders belong to processes that are gone and delete them.
 */
#include "quillfern/livephoto/photo_library_share_exporter.h"

#include "photos_bridge_internal.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/manifest.h"
#include "quillfern/archive/staging.h"
#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/livephoto/round_trip_coordinator.h"
#include "quillfern/platform/private_temp.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillfern {

namespace fs = std::filesystem;

PhotoLibraryShareExportError PhotoLibraryShareExportError::noOriginalResource(std::string localIdentifier)
{
    return {Case::noOriginalResource,
            "Photos did not expose a byte-preserving original resource for " + localIdentifier + "."};
}

PhotoLibraryShareExportError PhotoLibraryShareExportError::unsupportedAsset()
{
    return {Case::unsupportedAsset, "The selected Photos item is not a supported image or video."};
}

PhotoLibraryShareExportError PhotoLibraryShareExportError::invalidFilename()
{
    return {Case::invalidFilename, "Photos returned an invalid original filename."};
}

PhotoLibraryShareExportError PhotoLibraryShareExportError::kestrumVerificationFailed()
{
    return {Case::kestrumVerificationFailed, "The Live Photo .kestrum archive did not pass verification."};
}

QString batchItemStatusLine(int index, std::size_t count, const QString& stage)
{
    return QString::number(index + 1) + QLatin1Char('/') + QString::number(count) + QStringLiteral(" · ") + stage;
}

double clampedFraction(double fraction)
{
    // Written as a negation so that NaN, which is not greater than anything, also gives 0.
    if (!(fraction > 0))
        return 0;
    return fraction > 1 ? 1 : fraction;
}

namespace {

// Where one item's export reports to. Reports stop once the item's export has returned, so a late
// value from a background thread never moves the bar after the caller has gone on.
class ExportReporter {
public:
    // `total` picks the scale: with it, progress is counted in items over the whole upload;
    // without it, the item fills `span` starting at `base`.
    ExportReporter(std::shared_ptr<ShareExportProgressTarget> target, int index,
                   std::shared_ptr<const std::vector<std::string>> identifiers, std::optional<double> total, double base,
                   double span)
        : target_(std::move(target)), open_(std::make_shared<bool>(true)), index_(index),
          identifiers_(std::move(identifiers)), total_(total), base_(base), span_(span)
    {
    }

    // The item's first write: the progress of the fraction 0.02 and the status line, set directly.
    void start(const QString& stage) const
    {
        if (!target_ || !*open_)
            return;
        // Index 1 with a total of 4 gives 1.004 / 4 = 0.251; without a total, base 0.25 and span
        // 0.5 give 0.252.
        target_->setExportProgress(total_ ? (index_ + 0.004) / *total_ : base_ + span_ * 0.004);
        target_->setExportStatusMessage(batchItemStatusLine(index_, identifiers_->size(), stage));
    }

    void report(const QString& stage, double fraction) const
    {
        if (!target_ || !*open_)
            return;
        if (total_)
            target_->reportLibraryExportProgress(stage, fraction, index_, *identifiers_, *total_);
        else
            target_->reportExportProgress(stage, fraction, index_, *identifiers_, base_, span_);
    }

    // A fraction handler for `stage`, with the fraction scaled by `scale`.
    std::function<void(double)> handler(QString stage, double scale) const
    {
        // The handler owns a copy of the reporter, so it may outlive the export. The copy shares
        // `open_`, which is how close() also silences a handler still held elsewhere. With scale
        // 0.98, an inner fraction of 0.5 is reported as 0.49.
        return [self = *this, stage = std::move(stage), scale](double f) { self.report(stage, scale * f); };
    }

    void close() const { *open_ = false; }

private:
    std::shared_ptr<ShareExportProgressTarget> target_;
    std::shared_ptr<bool> open_;
    int index_;
    std::shared_ptr<const std::vector<std::string>> identifiers_;
    std::optional<double> total_;
    double base_;
    double span_;
};

// Closes the reporter when the export returns or throws.
struct ReporterCloser {
    // A reference, so the reporter has to outlive this object; in exportItem() it is a parameter,
    // which the coroutine frame destroys after the locals.
    const ExportReporter& reporter;
    ~ReporterCloser() { reporter.close(); }
};

void throwIfCancelled(const platform::CancellationToken& cancel)
{
    if (cancel.isCancelled())
        throw QuillfernError::operationCancelled();
}

// A NUL inside a name would end the path early in system calls that take C strings.
bool holdsNul(std::string_view name)
{
    return name.find('\0') != std::string_view::npos;
}

// A new private folder for one item below `folder` (created with its parents when missing).
fs::path makeItemFolder(const fs::path& folder)
{
    fs::create_directories(folder);
    fs::path item = folder / makeUuidString();
    // mkdir() fails when the folder exists, so success means it is new, and the mode gives no
    // access to other users from the start.
    if (::mkdir(item.c_str(), 0700) != 0)
        throw fs::filesystem_error("Cannot create the export folder", item, std::error_code(errno, std::generic_category()));
    return item;
}

// Everything is passed by value because the coroutine can be resumed after its caller's arguments
// are gone; the frame owns the copies.
QCoro::Task<PreparedPhotoLibraryFile> exportItem(std::string localIdentifier, fs::path folder, ExportReporter reporter,
                                                 platform::CancellationToken cancel)
{
    // Comes before the first step that can throw, so a cancelled or failed export closes the
    // reporter too.
    ReporterCloser closer{reporter};
    throwIfCancelled(cancel);
    const photos::PhotoAsset asset = PhotoLibraryService::fetchAsset(localIdentifier);
    const fs::path itemFolder = makeItemFolder(folder);

    // Tested first because a Live Photo is also an image: originalResource() would accept it and
    // pick a single resource, not the whole Live Photo.
    if (asset.mediaType == photos::MediaType::image && asset.isLivePhoto()) {
        const LivePhotoAsset live = LivePhotoAssetReader::read(asset);
        const std::string displayName = live.displayName();
        const fs::path archive = itemFolder / (PhotoLibraryShareExporter::sanitizedBaseName(displayName) + ".kestrum");
        reporter.start(QString::fromUtf8(PhotoLibraryShareExporter::kPreparingLivePhoto));
        auto conversion = RoundTripCoordinator::archiveFromPhotos(
            localIdentifier, archive, reporter.handler(QString::fromUtf8(PhotoLibraryShareExporter::kConvertingLivePhoto), 0.98),
            cancel);
        const ArchiveResult result = co_await std::move(conversion);
        // Finishing without an exception is not enough: the archive is handed on only when its
        // report carries the verified status.
        if (result.report.status != kKestrumVerifiedStatus)
            throw PhotoLibraryShareExportError::kestrumVerificationFailed();
        // Done after the last write, since writing sets the modification time anew.
        PhotoLibraryShareExporter::setFileDate(asset.creationDate, archive);
        co_return PreparedPhotoLibraryFile{archive, displayName, true};
    }

    const photos::AssetResource resource = PhotoLibraryShareExporter::originalResource(asset);
    const std::string fileName = PhotoLibraryShareExporter::originalFileName(resource.originalFilename);
    const fs::path destination = itemFolder / fileName;
    reporter.start(QString::fromUtf8(PhotoLibraryShareExporter::kReadingFromPhotos));
    auto write = LivePhotoAssetReader::write(
        resource, destination, reporter.handler("Reading original " + QString::fromStdString(fileName) + "…", 1.0), cancel);
    co_await std::move(write);
    PhotoLibraryShareExporter::setFileDate(asset.creationDate, destination);
    co_return PreparedPhotoLibraryFile{destination, fileName, false};
}

} // namespace

QCoro::Task<PreparedPhotoLibraryFile> PhotoLibraryShareExporter::prepareForShareImport(
    std::string localIdentifier, fs::path folder, std::shared_ptr<ShareExportProgressTarget> viewModel, int index,
    double base, double span, std::vector<std::string> identifiers, platform::CancellationToken cancel)
{
    ExportReporter reporter(std::move(viewModel), index,
                            std::make_shared<const std::vector<std::string>>(std::move(identifiers)), std::nullopt, base,
                            span);
    return exportItem(std::move(localIdentifier), std::move(folder), std::move(reporter), std::move(cancel));
}

QCoro::Task<PreparedPhotoLibraryFile> PhotoLibraryShareExporter::prepareForLibraryUpload(
    std::string localIdentifier, fs::path folder, std::shared_ptr<ShareExportProgressTarget> viewModel, int index,
    double total, std::vector<std::string> identifiers, platform::CancellationToken cancel)
{
    ExportReporter reporter(std::move(viewModel), index,
                            std::make_shared<const std::vector<std::string>>(std::move(identifiers)), total, 0, 0);
    return exportItem(std::move(localIdentifier), std::move(folder), std::move(reporter), std::move(cancel));
}

// Makes the stem of a file name from a display name: last path component, extension off, colons to
// dashes, outer blanks trimmed. "a/12:30.mov" gives "12-30", and ".hidden" stays whole.
std::string PhotoLibraryShareExporter::sanitizedBaseName(std::string_view name)
{
    if (holdsNul(name))
        throw PhotoLibraryShareExportError::invalidFilename();
    // The last path component, as a file location made from the name has it.
    std::string_view component = name;
    // Trailing slashes go first, or "a/b/" would have an empty last component.
    while (component.size() > 1 && component.back() == '/')
        component.remove_suffix(1);
    if (auto slash = component.rfind('/'); slash != std::string_view::npos && component.size() > 1)
        component.remove_prefix(slash + 1);
    // The default loses its extension below as well, so an empty name or "/" ends up as
    // "original".
    std::string base = (component.empty() || component == "/") ? std::string("original.bin") : std::string(component);
    // Without its extension: the part before the last dot, unless that dot leads the name.
    if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0 && base != "..")
        base.erase(dot);
    for (char& c : base)
        if (c == ':')
            c = '-';
    const char* blanks = " \t\n\r\v\f";
    auto first = base.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "LivePhoto";
    base = base.substr(first, base.find_last_not_of(blanks) - first + 1);
    return base;
}

std::string PhotoLibraryShareExporter::originalFileName(std::string_view originalFilename)
{
    // Once joined to the item folder, these names would lead to another folder or to no usable
    // file. They are refused and not rewritten, because an original keeps its name.
    if (originalFilename.empty() || originalFilename == "." || originalFilename == ".."
        || originalFilename.find('/') != std::string_view::npos || holdsNul(originalFilename))
        throw PhotoLibraryShareExportError::invalidFilename();
    return std::string(originalFilename);
}

photos::AssetResource PhotoLibraryShareExporter::originalResource(const photos::PhotoAsset& asset)
{
    using photos::ResourceType;
    // In order of preference. The search below goes by type first, so a photo listed last wins
    // over a fullSizePhoto listed first.
    std::vector<ResourceType> preferred;
    if (asset.mediaType == photos::MediaType::image)
        preferred = {ResourceType::photo, ResourceType::fullSizePhoto, ResourceType::alternatePhoto};
    else if (asset.mediaType == photos::MediaType::video)
        preferred = {ResourceType::video, ResourceType::fullSizeVideo};
    else
        throw PhotoLibraryShareExportError::unsupportedAsset();

    std::vector<photos::AssetResource> resources;
    try {
        resources = PhotoLibraryService::library()->resources(asset);
    } catch (const photos::PhotoLibraryError& e) {
        throw QuillfernError::ioFailure(e.what());
    }
    for (ResourceType type : preferred)
        for (const auto& resource : resources)
            if (resource.type == type)
                return resource;
    throw PhotoLibraryShareExportError::noOriginalResource(asset.localIdentifier);
}

// Best effort: without a date, or when the call fails, the file keeps its current times and the
// export goes on.
void PhotoLibraryShareExporter::setFileDate(std::optional<photos::Timestamp> date, const fs::path& file) noexcept
{
    if (!date)
        return;
    const auto ms = date->time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    auto seconds = ms / 1000;
    auto rest = ms % 1000;
    // Division rounds toward zero, but tv_nsec must not be negative: -1500 ms splits into -1 s and
    // -500 ms, and becomes -2 s and 500 ms.
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest * 1'000'000);
    (void)::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// --- run folders ---

namespace {

constexpr char kRunFolderPrefix = 'p';

// The process id a run folder's name carries ("p<pid>-<UUID>"), or 0.
pid_t ownerOf(const std::string& name)
{
    if (name.size() < 3 || name[0] != kRunFolderPrefix)
        return 0;
    auto dash = name.find('-', 1);
    // At least one digit and at most ten, so the number built below cannot overflow: "p123-" has
    // its dash at 4 and gives 123.
    if (dash == std::string::npos || dash == 1 || dash > 11)
        return 0;
    long long pid = 0;
    for (std::size_t i = 1; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    // 0 stands for no owner and must not reach kill(), where it means the caller's whole process
    // group.
    return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
}

} // namespace

fs::path ShareExportRunFolder::parentFolder(const std::string& purpose)
{
    return platform::privateTempSubdirectory(purpose);
}

// Returns how many folders were deleted. A parent that cannot be listed gives 0, and entries whose
// names do not match the pattern are left alone.
int ShareExportRunFolder::removeAbandoned(const fs::path& parent) noexcept
{
    int removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const pid_t pid = ownerOf(it->path().filename().string());
        // Skipping this process's own id keeps other run folders it still has in use.
        if (pid == 0 || pid == ::getpid())
            continue;
        // Signal 0 only asks whether the process exists. ESRCH proves it gone; EPERM means it runs
        // under another user, so its folder stays. A folder whose process id has been taken by a
        // new process also stays for now.
        if (::kill(pid, 0) == -1 && errno == ESRCH) {
            std::error_code removeError;
            if (fs::remove_all(it->path(), removeError) != static_cast<std::uintmax_t>(-1) && !removeError)
                ++removed;
        }
    }
    return removed;
}

ShareExportRunFolder::ShareExportRunFolder(const std::string& purpose)
{
    const fs::path parent = parentFolder(purpose);
    removeAbandoned(parent);
    path_ = parent / (kRunFolderPrefix + std::to_string(::getpid()) + "-" + makeUuidString());
    if (::mkdir(path_.c_str(), 0700) != 0)
        throw fs::filesystem_error("Cannot create the upload run folder", path_,
                                   std::error_code(errno, std::generic_category()));
}

ShareExportRunFolder::~ShareExportRunFolder()
{
    remove();
}

void ShareExportRunFolder::remove() noexcept
{
    if (removed_)
        return;
    // Set before deleting, so a failed attempt is not repeated by the destructor.
    removed_ = true;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace quillfern
