#pragma once
// The sections of the archive workspace page that work on the view model: "File pair", "Batch
// Finder → .kestrum", "Batch export", "Photos", "Live Photo probe", "Kestrum archive", "Restore
// .kestrum to Photos", ".kestrum split", "Local round-trip" and the status card. They hold no state
// of their own besides the page's two picker selections; every change of the view model redraws the
// parts that show it.
#include "quillfern/app/kestrum_home_view.h"
#include "quillfern/archive/models.h"
#include "quillfern/archive/splitter.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QListWidget;
class QListWidgetItem;
class QVBoxLayout;

namespace quillfern {

// One item chosen in a Live Photo picker; the identifier may be missing.
struct PickedLivePhoto {
    std::optional<std::string> itemIdentifier;
    bool operator==(const PickedLivePhoto&) const = default;
};

// Shows a picker over the photo library's Live Photos: one item, or many when `multiple`. No value
// when the user cancelled.
using LivePhotoPickerFunction = std::function<std::optional<std::vector<PickedLivePhoto>>(QWidget* parent, bool multiple)>;

// The picker dialog of the library's Live Photos (newest first), standing in for the platform's.
// For uploads to Corvel Share it lists every photo and video instead, and keeps the picks in the
// order the user made them, at most `limit`.
class LivePhotoPickerDialog : public QDialog {
    Q_OBJECT
public:
    enum class Content { livePhotos, photosAndVideos };
    LivePhotoPickerDialog(bool multiple, const QString& title, QWidget* parent = nullptr,
                          Content content = Content::livePhotos, int limit = 0);
    // The picks: in list order for Live Photos, in the order picked for photos and videos.
    std::vector<PickedLivePhoto> picked() const;
    QListWidget* list() const { return list_; }
    // Runs the dialog modally.
    static std::optional<std::vector<PickedLivePhoto>> run(QWidget* parent, bool multiple);
    // The photos and videos to upload to Corvel Share (at most 500, in the order picked).
    static std::optional<std::vector<PickedLivePhoto>> runForSharing(QWidget* parent);
    static constexpr int kSharingLimit = 500;

private:
    void selectionChanged();
    QListWidget* list_;
    Content content_;
    int limit_;
    std::vector<QListWidgetItem*> order_;
};

// A label that keeps the beginning and the end of a long text on one line, eliding the middle.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString fullText_;
};

class WorkspaceSections : public QObject {
    Q_OBJECT
public:
    // Fills the page's boxes and status card; the sections live as long as the page.
    explicit WorkspaceSections(KestrumHomeView& page);
    // The sections of a page (null when none were installed).
    static WorkspaceSections* of(const KestrumHomeView& page);

    void setLivePhotoPicker(LivePhotoPickerFunction picker) { picker_ = std::move(picker); }

    const std::optional<PickedLivePhoto>& pickedLivePhoto() const { return pickedLivePhoto_; }
    const std::vector<PickedLivePhoto>& pickedBatchLivePhotos() const { return pickedBatchLivePhotos_; }
    // The page's reaction to the single picker: a changed item loads it into the workspace.
    void setPickedLivePhoto(std::optional<PickedLivePhoto> item);
    void setPickedBatchLivePhotos(std::vector<PickedLivePhoto> items);

    // ---- Controls (for tests and screenshots) ----
    QPushButton* choosePairButton() const { return choosePair_; }
    QPushButton* batchPackButton() const { return batchPack_; }
    SegmentedPicker* pairPicker() const { return pairPicker_; }
    SegmentedPicker* batchPairPicker() const { return batchPairPicker_; }
    MiddleElidedLabel* pairText() const { return pairText_; }
    DescriptionBlock* finderPairDescription() const { return finderPairDescription_; }
    QPushButton* selectBatchButton() const { return selectBatch_; }
    QPushButton* exportSelectedButton() const { return exportSelected_; }
    QPushButton* exportAllButton() const { return exportAll_; }
    QPushButton* requestAccessButton() const { return requestAccess_; }
    QPushButton* probeButton() const { return probe_; }
    QPushButton* chooseLivePhotoButton() const { return chooseLivePhoto_; }
    QPushButton* archiveButton() const { return archive_; }
    QPushButton* verifyButton() const { return verify_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* importButton() const { return import_; }
    SegmentedPicker* splitPicker() const { return splitPicker_; }
    QPushButton* splitOneButton() const { return splitOne_; }
    QPushButton* splitMultipleButton() const { return splitMultiple_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* errorLabel() const { return error_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* progressDetailLabel() const { return progressDetail_; }
    // The rows a box shows now: (title, value) in order.
    std::vector<std::pair<QString, QString>> rows(KestrumHomeItem box) const;

private:
    KestrumHomeView& page_;
    ProbeViewModel& model_;
    QString text(const char* key) const { return page_.localized(key); }

    QWidget* makeFinderPair();
    QWidget* makeBatchFinderPack();
    QWidget* makeBatchExport();
    QWidget* makePhotos();
    QWidget* makeProbe();
    QWidget* makeArchive();
    QWidget* makeRestore();
    QWidget* makeSplit();
    QWidget* makeRoundTrip();
    void makeStatus();

    void retranslate();
    void updateEnabledStates();
    void updatePairingMode();
    void updatePairText();
    void updateFinderBatchRows();
    void updateBatchExportRows();
    void updatePermissionRow();
    void updateProbe();
    void updateArchiveRows();
    void updateImportRows();
    void updateSplitRows();
    void updateRoundTrip();
    void updateStatus();
    void showStatusCard();
    void chooseLivePhoto();
    void chooseBatchLivePhotos();
    void exportSelected();
    // "Import .kestrum Archives…": choose archives, then restore them (nothing when none chosen).
    void importArchives();
    // "Split One/Multiple .kestrum…": choose archives, then split them in the stored mode.
    void startSplit(bool multiple);
    FinderPairingMode pairingMode() const;

    LivePhotoPickerFunction picker_;
    std::optional<PickedLivePhoto> pickedLivePhoto_;
    std::vector<PickedLivePhoto> pickedBatchLivePhotos_;

    // Finder pair and batch pack
    DescriptionBlock* finderPairDescription_ = nullptr;
    DescriptionBlock* batchPackDescription_ = nullptr;
    SegmentedPicker* pairPicker_ = nullptr;
    SegmentedPicker* batchPairPicker_ = nullptr;
    QPushButton* choosePair_ = nullptr;
    MiddleElidedLabel* pairText_ = nullptr;
    QPushButton* batchPack_ = nullptr;
    QWidget* batchPackRows_ = nullptr;
    // Batch export and Photos
    DescriptionBlock* batchExportDescription_ = nullptr;
    QPushButton* selectBatch_ = nullptr;
    QPushButton* exportSelected_ = nullptr;
    QPushButton* exportAll_ = nullptr;
    QWidget* batchExportRows_ = nullptr;
    QWidget* permissionRow_ = nullptr;
    QPushButton* requestAccess_ = nullptr;
    QPushButton* probe_ = nullptr;
    QPushButton* chooseLivePhoto_ = nullptr;
    // Probe
    QWidget* probeContent_ = nullptr;
    QPushButton* archive_ = nullptr;
    // Archive, restore, split, round trip
    QWidget* archiveRows_ = nullptr;
    QPushButton* verify_ = nullptr;
    QPushButton* restore_ = nullptr;
    DescriptionBlock* restoreDescription_ = nullptr;
    QPushButton* import_ = nullptr;
    QWidget* importRows_ = nullptr;
    DescriptionBlock* splitDescription_ = nullptr;
    SegmentedPicker* splitPicker_ = nullptr;
    QPushButton* splitOne_ = nullptr;
    QPushButton* splitMultiple_ = nullptr;
    QWidget* splitRows_ = nullptr;
    QWidget* roundTripRows_ = nullptr;
    // Status card
    QWidget* progressBox_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* progressDetail_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* error_ = nullptr;
};

// Installs the sections into a new page.
void installWorkspaceSections(KestrumHomeView& page);

} // namespace quillfern
