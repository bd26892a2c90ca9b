#pragma once
// The sharing section of the main window.
//
// ShareContainerView owns the section's ShareViewModel, in shared ownership: it builds one the first
// time it is shown and drops its reference when it goes, so operations, reloads and a sign-out that
// are still running keep the view model alive until they end and write into nothing that is gone.
// A new container builds a new view model, which restores the saved session again.
//
// ShareView is the albums browser the container shows. It holds the view state of the whole
// section (navigation path, section choice, sheets, selection, the two display settings), decides
// which page shows in which session state and wires the handlers that are not buttons. Its pages:
//   - the session screen while not connected (with the sign-in sheet);
//   - the section page when connected: the albums page or the library page (rootSection);
//   - the album page on top while an album is open (albumPath not empty).
// The albums page and the album page are those of share_album_page.h; the library page is a place
// for the library browser.
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_item_actions.h"
#include "quillfern/share_ui/share_login_sheet.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QButtonGroup;
class QMenu;

class QProgressBar;
class QPushButton;

namespace quillfern {

class ProbeViewModel;
class ShareAlbumPage;
class ShareAlbumsPage;
class ShareSessionScreen;

// The page at the root of the section's navigation.
enum class ShareRootSection { library, albums };
QString rawValue(ShareRootSection section);
std::optional<ShareRootSection> shareRootSectionFromRawValue(const QString& raw);

// The persisted display settings of an open album.
inline constexpr const char* kShareGalleryLayoutSetting = "CorvelShare.mac.galleryLayout";
inline constexpr const char* kShareSortOrderSetting = "CorvelShare.mac.sortOrder";

// What the section asks of the application around it.
struct ShareViewActions {
    // Builds the section's view model (empty: ShareViewModel::create()).
    std::function<std::shared_ptr<ShareViewModel>()> makeViewModel;
    // The photo-library picker: the picked items' local identifiers in the order picked (an item
    // without one gives none); nothing when the user cancels. Empty: nothing can be picked.
    std::function<std::optional<std::vector<std::optional<QString>>>(QWidget* parent)> pickPhotos;
    // The file chooser for uploads (any files, several at once); empty list when cancelled. Empty:
    // a QFileDialog.
    std::function<QStringList(QWidget* parent)> chooseFiles;
    // Where downloaded originals open: archives in the application's viewer, other files in their
    // default application (empty functions: the desktop's; archives then do not open).
    ShareFileOpener opener;
};

class ShareView : public QWidget {
    Q_OBJECT
public:
    ShareView(std::shared_ptr<ShareViewModel> shareViewModel, ProbeViewModel& kestrumViewModel,
              ShareViewActions actions = {}, QWidget* parent = nullptr);
    ~ShareView() override;

    const std::shared_ptr<ShareViewModel>& shareViewModel() const { return vm_; }

    // --- view state ---
    const QStringList& albumPath() const { return albumPath_; }
    void setAlbumPath(QStringList path);
    // True from the request to show the sign-in sheet (which opens once a stale session cookie of
    // the sign-in profile is gone) until it is hidden.
    bool isShowingLogin() const { return loginSheet_ != nullptr || openingLogin_; }
    void setShowingLogin(bool showing);
    bool isSelectingItems() const { return isSelectingItems_; }
    void setSelecting(bool selecting);
    const std::set<std::string>& selectedItemIDs() const { return selectedItemIDs_; }
    void setSelectedItemIDs(std::set<std::string> ids);
    ShareRootSection rootSection() const { return rootSection_; }
    void setRootSection(ShareRootSection section);
    QString galleryLayoutRaw() const;
    void setGalleryLayoutRaw(const QString& raw);
    QString sortOrderRaw() const;
    void setSortOrderRaw(const QString& raw);
    // The listing in display order (folders first, newest first by the sort setting), its files,
    // and the files that are selected, in display order.
    std::vector<CorvelShareItem> sortedItems() const;
    std::vector<CorvelShareItem> fileItems() const;
    std::vector<CorvelShareItem> selectedItems() const;
    // The batch-delete alert ("Delete N item(s)?"), shown while confirming.
    bool isConfirmingBatchDelete() const { return batchDeleteAlert_ != nullptr; }
    void setConfirmingBatchDelete(bool confirming);
    QMessageBox* batchDeleteAlert() const { return batchDeleteAlert_; }

    // --- commands ---
    // Opens an album and pushes its page (the album cards and the library browser call it).
    void openAlbum(const CorvelShareSpace& space);
    // Closes the sign-in sheet and connects with the session the page left.
    void connectAfterSignIn();
    void retrySavedSession();
    void signOut();
    void refreshAlbums();
    void refreshAlbum();
    void uploadFromPhotos();
    void allowPhotosAccess();
    void uploadFiles();
    // Cancels the running operation ("Cancelling…" until it ends).
    void cancelOperation();
    // A click on a tile or row: toggles its selection in selection mode, else opens the folder or
    // the verified original.
    void handleItemTap(const CorvelShareItem& item);
    void toggleSelection(const CorvelShareItem& item);
    // "Select All" / "Clear All".
    void toggleSelectAll();
    // The alert's "Delete": deletes the selected files and ends selection mode.
    void deleteSelectedItems();
    // Fills `menu` with the item's context menu as the open album allows it (nothing for a folder).
    void populateItemContextMenu(QMenu& menu, const CorvelShareItem& item);
    // A seven-day link on the clipboard; a failure shows "Failed" and the error. The task ends when
    // the service answered (the menu does not wait for it).
    QCoro::Task<void> createDownloadLinkAndCopy(const CorvelShareItem& item);
    // Downloads the verified original ("Downloading original…") and opens it.
    void openVerifiedOriginal(const CorvelShareItem& item);
    void openDownloadedOriginal(const std::filesystem::path& file, const CorvelShareItem& item);
    // A window-modal alert with the error.
    void presentError(const QString& description);
    // The handler of the Photos picker's result (local identifiers in the picked order).
    void photosPicked(const std::vector<std::optional<QString>>& identifiers);
    // The handler of the file chooser's result.
    void filesChosen(const QStringList& paths);

    // --- what shows ---
    // "Corvel Share", "Albums", "Library", the open album's name or "Album".
    QString navigationTitle() const;
    QLabel* titleLabel() const { return title_; }
    QWidget* currentPage() const { return pages_->currentWidget(); }
    ShareSessionScreen* sessionScreen() const { return sessionScreen_; }
    ShareAlbumsPage* albumsPage() const { return albumsPage_; }
    QWidget* libraryPage() const { return libraryPage_; }
    ShareAlbumPage* albumPage() const { return albumPage_; }
    ShareLoginSheet* loginSheet() const { return loginSheet_; }
    QToolBar* toolbar() const { return toolbar_; }
    // A toolbar control by its name (the English text of its label; "Share Section" for the
    // picker, "Share Options" and "Album Options" for the menus). Null for an unknown name.
    QAction* toolbarAction(const QString& name) const;
    // Whether the open album may be written (role exactly "owner" or "editor").
    bool isAlbumWritable() const;

signals:
    // The Photos picks and chosen files uploaded into the open album (after the view model was
    // asked to).
    void importFromPhotosRequested(const QStringList& identifiers);
    void uploadFilesRequested(const QStringList& paths);
    // Selection mode or the selected ids changed.
    void selectionChanged();
    // The layout or sort setting changed.
    void displaySettingsChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    static QCoro::Task<void> openLoginSheet(QPointer<ShareView> self, std::shared_ptr<ShareViewModel> vm);
    void showLoginSheet();
    void buildToolbar();
    void updateToolbar();
    void updatePage();
    void retranslate();
    void isConnectedChanged();
    void sectionPageShown();
    void itemsChanged();
    void updateBatchDeleteAlert();
    QString text(const char* key) const;

    std::shared_ptr<ShareViewModel> vm_;
    ProbeViewModel& kestrum_;
    ShareViewActions actions_;

    QStringList albumPath_;
    bool isSelectingItems_ = false;
    std::set<std::string> selectedItemIDs_;
    ShareRootSection rootSection_ = ShareRootSection::library;
    bool wasConnected_ = false;
    bool openingLogin_ = false;

    QToolBar* toolbar_ = nullptr;
    QLabel* title_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    ShareSessionScreen* sessionScreen_ = nullptr;
    ShareAlbumsPage* albumsPage_ = nullptr;
    QWidget* libraryPage_ = nullptr;
    ShareAlbumPage* albumPage_ = nullptr;
    QPointer<ShareLoginSheet> loginSheet_;
    QPointer<QMessageBox> batchDeleteAlert_;

    struct Toolbar;
    std::unique_ptr<Toolbar> bar_;
};

// The frame of the section: owns the view model (built when first shown) and shows a ShareView.
class ShareContainerView : public QWidget {
    Q_OBJECT
public:
    ShareContainerView(ProbeViewModel& kestrumViewModel, ShareViewActions actions = {}, QWidget* parent = nullptr);
    ~ShareContainerView() override;

    // Null until the container is first shown.
    const std::shared_ptr<ShareViewModel>& shareViewModel() const { return vm_; }
    ShareView* shareView() const { return view_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    ProbeViewModel& kestrum_;
    ShareViewActions actions_;
    std::shared_ptr<ShareViewModel> vm_;
    ShareView* view_ = nullptr;
};

} // namespace quillfern
