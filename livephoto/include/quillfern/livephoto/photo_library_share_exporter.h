#pragma once
// Turns one photo-library item into one local file for a Corvel Share upload: a Live Photo becomes a
// freshly written and verified ".kestrum" archive, any other image or video is written byte for byte
// from its preferred original resource. While it works it sets the share view model's progress and
// status line. Call from the GUI thread.
//
// Exported files live in a ShareExportRunFolder: a folder of one upload run inside the private
// per-user temporary folder, removed when the run ends however it ends.
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillfern/photos/photo_library.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern {

// The file an export wrote, handed to the upload.
struct PreparedPhotoLibraryFile {
    std::filesystem::path url; // inside a new per-item folder under the caller's folder
    std::string sourceName;    // Live Photo: its display name; other items: the written file's name
    bool convertedLivePhoto = false;
    bool operator==(const PreparedPhotoLibraryFile&) const = default;
};

class PhotoLibraryShareExportError : public std::exception {
public:
    enum class Case { noOriginalResource, unsupportedAsset, invalidFilename, kestrumVerificationFailed };

    static PhotoLibraryShareExportError noOriginalResource(std::string localIdentifier);
    static PhotoLibraryShareExportError unsupportedAsset();
    static PhotoLibraryShareExportError invalidFilename();
    static PhotoLibraryShareExportError kestrumVerificationFailed();

    Case errorCase() const { return case_; }
    // The user-visible text (the message alone, no code).
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    PhotoLibraryShareExportError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
    Case case_;
    std::string description_;
};

// The part of the share view model that an export touches: the two fields it sets at the start of an
// item and the two reporters its progress goes to. Called on the GUI thread only.
class ShareExportProgressTarget {
public:
    virtual ~ShareExportProgressTarget() = default;
    virtual void setExportProgress(double progress) = 0;
    virtual void setExportStatusMessage(const QString& status) = 0;
    // Export into an album: progress base + span * 0.2 * clamped fraction.
    virtual void reportExportProgress(const QString& stage, double fraction, int index,
                                      const std::vector<std::string>& identifiers, double base, double span) = 0;
    // Upload into the library: progress (index + 0.2 * clamped fraction) / total.
    virtual void reportLibraryExportProgress(const QString& stage, double fraction, int index,
                                             const std::vector<std::string>& identifiers, double total) = 0;
};

// (index + 1) + "/" + count + " · " + stage: the status line of item `index` of a batch.
QString batchItemStatusLine(int index, std::size_t count, const QString& stage);
// The fraction clamped to 0..1 (NaN counts as 0).
double clampedFraction(double fraction);

class PhotoLibraryShareExporter {
public:
    PhotoLibraryShareExporter() = delete;

    // Stage texts of the status line.
    static constexpr const char* kPreparingLivePhoto = "Preparing Live Photo…";
    static constexpr const char* kConvertingLivePhoto = "Converting Live Photo → .kestrum…";
    static constexpr const char* kReadingFromPhotos = "Reading original from Photos…";

    // Exports item `index` of `identifiers` into a new folder below `folder` for an upload into an
    // album; its share of the bar runs from `base` over `span` (the export fills the first fifth).
    // Throws PhotoLibraryShareExportError, QuillfernError (operationCancelled when cancelled),
    // PhotoLibraryService's errors and file-system errors. Progress reports stop when it returns.
    static QCoro::Task<PreparedPhotoLibraryFile> prepareForShareImport(std::string localIdentifier,
                                                                       std::filesystem::path folder,
                                                                       std::shared_ptr<ShareExportProgressTarget> viewModel,
                                                                       int index, double base, double span,
                                                                       std::vector<std::string> identifiers,
                                                                       platform::CancellationToken cancel = {});
    // The same for an upload into the library: item `index` of `total` owns 1/total of the bar.
    static QCoro::Task<PreparedPhotoLibraryFile> prepareForLibraryUpload(std::string localIdentifier,
                                                                         std::filesystem::path folder,
                                                                         std::shared_ptr<ShareExportProgressTarget> viewModel,
                                                                         int index, double total,
                                                                         std::vector<std::string> identifiers,
                                                                         platform::CancellationToken cancel = {});

    // The archive's base name for a Live Photo display name: its last path component ("original.bin"
    // when there is none), without extension, ":" replaced by "-", trimmed; "LivePhoto" when empty.
    // A name holding NUL gives invalidFilename.
    static std::string sanitizedBaseName(std::string_view name);
    // The file name an original is written under: the library's original file name, which must be a
    // plain name (not empty, ".", "..", no "/" or NUL), else invalidFilename.
    static std::string originalFileName(std::string_view originalFilename);
    // The preferred original of an image (photo, full-size photo, alternate photo) or a video (video,
    // full-size video); unsupportedAsset for other media, noOriginalResource when none is there.
    static photos::AssetResource originalResource(const photos::PhotoAsset& asset);
    // Sets the file's modification time to `date`; nothing without a date; failures are ignored.
    static void setFileDate(std::optional<photos::Timestamp> date, const std::filesystem::path& file) noexcept;
};

// The folder of one upload run's exported files: <private temporary folder>/<purpose>/p<pid>-<UUID>,
// created 0700. remove() and the destructor delete it with its contents (errors are ignored).
// Creating one first removes the run folders that processes no longer running left behind.
class ShareExportRunFolder {
public:
    static constexpr const char* kShareImport = "Quillfern-Share-Photos";
    static constexpr const char* kLibraryUpload = "Quillfern-Library-Photos";

    // Throws platform::PrivateDirectoryError or std::filesystem::filesystem_error.
    explicit ShareExportRunFolder(const std::string& purpose);
    ~ShareExportRunFolder();
    ShareExportRunFolder(const ShareExportRunFolder&) = delete;
    ShareExportRunFolder& operator=(const ShareExportRunFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void remove() noexcept;

    // The private folder that holds the run folders of `purpose`.
    static std::filesystem::path parentFolder(const std::string& purpose);
    // Removes the run folders below `parent` whose process no longer runs; returns how many.
    static int removeAbandoned(const std::filesystem::path& parent) noexcept;

private:
    std::filesystem::path path_;
    bool removed_ = false;
};

} // namespace quillfern
