// ShareView: the pages of the sharing section, its view state and the handlers that are not buttons;
// ShareContainerView: the owner of the section's view model.
#include "quillfern/share_ui/share_view.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/client.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share_ui/share_album_page.h"
#include "quillfern/share_ui/share_item_model.h"
#include "quillfern/share_ui/share_library_root_view.h"
#include "quillfern/share_ui/share_login_sheet.h"
#include "quillfern/share_ui/share_session_screen.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/system_browser.h"
#include "quillfern/workspace/probe_view_model.h"
#include "share_toolbar.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillfern {

namespace {

// The link of one file, made by the view model (kept alive until the request ends).
QCoro::Task<QUrl> downloadLinkThroughViewModel(std::weak_ptr<ShareViewModel> weak, CorvelShareItem item, QString label,
                                               qint64 expiresIn)
{
    // Locked once and held in the coroutine's frame across the co_await. If the view model is
    // already gone, the caller gets a "not authenticated" error when it awaits the task.
    std::shared_ptr<ShareViewModel> vm = weak.lock();
    if (!vm)
        throw CorvelShareError::notAuthenticated();
    QCoro::Task<CorvelShareCreatedDownloadLink> creating =
        vm->createDownloadLinks({std::move(item)}, label.toStdString(), expiresIn);
    const CorvelShareCreatedDownloadLink link = co_await std::move(creating);
    co_return QUrl(QString::fromStdString(link.url));
}

} // namespace

QString rawValue(ShareRootSection section)
{
    return section == ShareRootSection::albums ? QStringLiteral("albums") : QStringLiteral("library");
}

// The inverse of rawValue. The match is exact, so "albums" gives a section while "Albums" or an
// empty string gives nullopt, and the caller has to choose a default.
std::optional<ShareRootSection> shareRootSectionFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("library"))
        return ShareRootSection::library;
    if (raw == QLatin1String("albums"))
        return ShareRootSection::albums;
    return std::nullopt;
}

ShareView::ShareView(std::shared_ptr<ShareViewModel> shareViewModel, ProbeViewModel& kestrumViewModel,
                     ShareViewActions actions, QWidget* parent)
    : QWidget(parent), vm_(std::move(shareViewModel)), kestrum_(kestrumViewModel), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("ShareView"));
    // Starts from the present state, so the first isConnectedChanged signal is compared with what
    // was true when the view was built.
    wasConnected_ = vm_->isConnected();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar();
    layout->addWidget(toolbar_);

    pages_ = new QStackedWidget(this);
    sessionScreen_ = new ShareSessionScreen(vm_, pages_);
    albumsPage_ = new ShareAlbumsPage(vm_, this, pages_);
    // The library page opens an album through openAlbum, so the selection is cleared and the path
    // is extended before the album page shows.
    libraryPage_ = new ShareLibraryRootView(
        vm_, kestrum_, [this](const CorvelShareSpace& space) { openAlbum(space); }, actions_, pages_);
    albumPage_ = new ShareAlbumPage(vm_, this, pages_);
    for (QWidget* page : std::initializer_list<QWidget*>{sessionScreen_, albumsPage_, libraryPage_, albumPage_})
        pages_->addWidget(page);
    layout->addWidget(pages_, 1);

    connect(sessionScreen_, &ShareSessionScreen::retryRequested, this, &ShareView::retrySavedSession);
    connect(sessionScreen_, &ShareSessionScreen::signInRequested, this, [this] { setShowingLogin(true); });

    ShareViewModel* vm = vm_.get();
    connect(vm, &ShareViewModel::isConnectedChanged, this, &ShareView::isConnectedChanged);
    // The title comes from the selected space's name, so it can change with the list of spaces as
    // well as with the selected ID. That is why these signals refresh both the page and the
    // toolbar.
    for (auto signal : {&ShareViewModel::isBusyChanged, &ShareViewModel::spacesChanged, &ShareViewModel::selectedSpaceIDChanged})
        connect(vm, signal, this, [this] {
            updatePage();
            updateToolbar();
        });
    // The selection keeps only files that are listed: the count and the delete tell the truth.
    connect(vm, &ShareViewModel::itemsChanged, this, &ShareView::itemsChanged);
    connect(&kestrum_, &ProbeViewModel::permissionChanged, this, &ShareView::updateToolbar);
    // photosPicked and filesChosen just emit a signal; this connection and the next one turn those
    // signals into work for the view model.
    connect(this, &ShareView::importFromPhotosRequested, this, [this](const QStringList& identifiers) {
        std::vector<std::string> ids;
        for (const QString& id : identifiers)
            ids.push_back(id.toStdString());
        vm_->importFromPhotos(std::move(ids));
    });
    connect(this, &ShareView::uploadFilesRequested, this, [this](const QStringList& paths) {
        std::vector<std::filesystem::path> files;
        for (const QString& path : paths)
            files.emplace_back(path.toStdString());
        vm_->uploadFiles(std::move(files));
    });
    // A link of the section (the sign-in page's, the map's) that the desktop could not open in a
    // browser: the error panel says so, with the address to copy.
    connect(&SystemBrowserReports::instance(), &SystemBrowserReports::openFailed, this, [this](const QUrl& url) {
        vm_->setErrorMessage(text("This desktop could not open %1 in a web browser.").arg(url.toDisplayString()));
    });
    retranslate();
}

ShareView::~ShareView()
{
    // The sheet is a window of its own: it goes with the view.
    delete loginSheet_.data();
}

QString ShareView::text(const char* key) const
{
    return shareText(key, locale());
}

// --- view state -------------------------------------------------------------------------------

void ShareView::setAlbumPath(QStringList path)
{
    // An unchanged path stops here, which lets callers overlap. After signOut has emptied the
    // path, the reset in isConnectedChanged finds it already empty and closeSpace is not called a
    // second time.
    if (path == albumPath_)
        return;
    // Read before the path is replaced, since closing an album is recognised by a path that was
    // filled and is now empty.
    const bool wasOpen = !albumPath_.isEmpty();
    // Stored before the calls below, so a signal handler that runs during closeSpace or openSpace
    // and reaches updatePage already sees the new path.
    albumPath_ = std::move(path);
    if (wasOpen && albumPath_.isEmpty()) {
        // Back from the album (or a lost session, or sign-out): the album closes.
        setSelectedItemIDs({});
        setSelecting(false);
        vm_->closeSpace();
    }
    updatePage();
    updateToolbar();
    if (albumPath_.isEmpty()) {
        sectionPageShown();
    } else {
        // The album page comes on screen: open its album unless it is the open one.
        const std::string spaceID = albumPath_.last().toStdString();
        const std::optional<CorvelShareSpace> selected = vm_->selectedSpace();
        // openAlbum asks for the space before it extends the path, so this test avoids a second
        // request when the space is already selected. A path set directly, or one whose space is
        // not selected yet, does open it here.
        if (!selected || selected->id != spaceID)
            vm_->openSpace(spaceID);
    }
}

// Opening takes two steps: openingLogin_ marks the wait for old session data to be cleared, and
// loginSheet_ holds the sheet once it exists. Closing handles both, so it works at either step.
void ShareView::setShowingLogin(bool showing)
{
    if (showing == isShowingLogin())
        return;
    if (!showing) {
        // This also calls off a sheet that is still on its way: openLoginSheet tests the flag
        // after its wait and returns without showing anything.
        openingLogin_ = false;
        if (ShareLoginSheet* sheet = loginSheet_) {
            // The field is cleared first, so code that runs while the sheet hides no longer finds
            // it. Deletion is deferred because this call can come from one of the sheet's own
            // signals, cancelRequested or connectRequested.
            loginSheet_ = nullptr;
            sheet->hide();
            sheet->deleteLater();
        }
        return;
    }
    // Without a saved session the sign-in starts from none: a session cookie the sign-in profile
    // kept from an earlier start (which its store never announces) is deleted before the page is
    // asked for, so the page asks for a sign-in and the new cookie is seen.
    openingLogin_ = true;
    openLoginSheet(QPointer<ShareView>(this), vm_);
}

// A coroutine that may outlast the view. Both arguments are taken by value so that they live in
// its frame: the shared pointer keeps the view model alive during the wait, while the QPointer
// turns null if the view is destroyed.
QCoro::Task<void> ShareView::openLoginSheet(QPointer<ShareView> self, std::shared_ptr<ShareViewModel> vm)
{
    // Reading the client builds it when it does not exist yet.
    CorvelShareClient client = vm->client();
    // The view may be gone once this returns, so nothing of it may be touched before self is
    // tested.
    co_await client.forgetUnsavedWebSession();
    if (!self || !self->openingLogin_)
        co_return;
    // If the sign-in is closed and asked for again during a wait, two of these coroutines are
    // pending. The first to resume clears the flag and shows the sheet; the second then finds the
    // flag false and returns, so there is one sheet.
    self->openingLogin_ = false;
    self->showLoginSheet();
}

void ShareView::showLoginSheet()
{
    loginSheet_ = new ShareLoginSheet(vm_->client().origin(), this);
    loginSheet_->setLocale(locale());
    connect(loginSheet_, &ShareLoginSheet::cancelRequested, this, [this] { setShowingLogin(false); });
    connect(loginSheet_, &ShareLoginSheet::connectRequested, this, &ShareView::connectAfterSignIn);
    loginSheet_->open();
}

// Entering and leaving selection mode both start from an empty selection. Leaving also closes the
// delete confirmation, which would otherwise ask about nothing.
void ShareView::setSelecting(bool selecting)
{
    isSelectingItems_ = selecting;
    setSelectedItemIDs({});
    updateToolbar();
    if (!selecting)
        setConfirmingBatchDelete(false);
}

// Selection changes go through this setter, so that the count in an open delete confirmation and
// the listeners of selectionChanged follow the stored set.
void ShareView::setSelectedItemIDs(std::set<std::string> ids)
{
    selectedItemIDs_ = std::move(ids);
    updateBatchDeleteAlert();
    emit selectionChanged();
}

void ShareView::itemsChanged()
{
    std::set<std::string> kept = prunedSelection(selectedItemIDs_, vm_->items());
    // The list can change without touching the selection, so the sets are compared to avoid a
    // needless selectionChanged. With a and b selected and b no longer listed, the selection
    // becomes just a.
    if (kept != selectedItemIDs_)
        setSelectedItemIDs(std::move(kept));
}

// While an album is open or the session is missing, updatePage still prefers those pages; the new
// section then appears once they no longer apply.
void ShareView::setRootSection(ShareRootSection section)
{
    if (section == rootSection_)
        return;
    rootSection_ = section;
    updatePage();
    updateToolbar();
}

// Read from the settings at each call and not cached in the view. Until a value is stored the
// answer is "photos".
QString ShareView::galleryLayoutRaw() const
{
    return QSettings().value(QLatin1String(kShareGalleryLayoutSetting), QStringLiteral("photos")).toString();
}

void ShareView::setGalleryLayoutRaw(const QString& raw)
{
    // Written before the toolbar update and the signal, because whoever reacts to them reads the
    // value back from the settings. The text is stored as given, without a check against known
    // layouts.
    QSettings().setValue(QLatin1String(kShareGalleryLayoutSetting), raw);
    updateToolbar();
    emit displaySettingsChanged();
}

QString ShareView::sortOrderRaw() const
{
    return QSettings().value(QLatin1String(kShareSortOrderSetting), QStringLiteral("captureTime")).toString();
}

// Nothing is sorted here: sortedItems reads the stored order at each call, so listeners get the
// new order when they ask for the items again.
void ShareView::setSortOrderRaw(const QString& raw)
{
    QSettings().setValue(QLatin1String(kShareSortOrderSetting), raw);
    updateToolbar();
    emit displaySettingsChanged();
}

std::vector<CorvelShareItem> ShareView::sortedItems() const
{
    return shareDisplayOrder(vm_->items(), sortOrderRaw());
}

std::vector<CorvelShareItem> ShareView::fileItems() const
{
    return shareFileItems(sortedItems());
}

// Walks the displayed files and not the ID set, so the result is in display order and an ID
// without a listed file adds nothing.
std::vector<CorvelShareItem> ShareView::selectedItems() const
{
    std::vector<CorvelShareItem> out;
    for (const CorvelShareItem& item : fileItems())
        if (selectedItemIDs_.count(item.id))
            out.push_back(item);
    return out;
}

// The confirmation's state is the message box itself: asking creates it, and withdrawing takes it
// down. A repeated request changes nothing, so there is never a second box over the first.
void ShareView::setConfirmingBatchDelete(bool confirming)
{
    if (confirming == isConfirmingBatchDelete())
        return;
    if (!confirming) {
        QMessageBox* alert = batchDeleteAlert_;
        // Cleared before the box is hidden, so the finished handler below no longer recognises
        // this box and does not start closing it again. Deletion is deferred because this can run
        // inside the box's own finished signal.
        batchDeleteAlert_ = nullptr;
        alert->hide();
        alert->deleteLater();
        return;
    }
    auto* alert = new QMessageBox(this);
    alert->setObjectName(QStringLiteral("batchDeleteAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowModality(Qt::WindowModal);
    alert->setInformativeText(text("The selected Share references will be removed. Immutable original blobs are not "
                                   "immediately erased."));
    QPushButton* cancel = alert->addButton(text("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    QPushButton* remove = alert->addButton(text("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("delete"));
    // Cancel answers both Enter and Escape, so a reflex key press does not delete anything.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    // Has to be set before the next call, since updateBatchDeleteAlert returns early without a box
    // and the question would stay blank.
    batchDeleteAlert_ = alert;
    updateBatchDeleteAlert();
    // Clicked and finished may arrive in either order. If finished comes first, closing the box
    // leaves the selection untouched and the delete still finds its items. If clicked comes first,
    // deleteSelectedItems closes the box through setSelecting, and finished then finds no match.
    connect(remove, &QPushButton::clicked, this, &ShareView::deleteSelectedItems);
    connect(alert, &QMessageBox::finished, this, [this, alert] {
        if (batchDeleteAlert_ == alert)
            setConfirmingBatchDelete(false);
    });
    alert->open();
}

void ShareView::updateBatchDeleteAlert()
{
    if (!batchDeleteAlert_)
        return;
    // The count is of the selection, which holds only listed files.
    batchDeleteAlert_->setText(text("Delete %1 item(s)?").arg(selectedItemIDs_.size()));
}

void ShareView::deleteSelectedItems()
{
    // Taken before the selection is cleared, because selectedItems is computed from the selected
    // IDs and would be empty afterwards.
    std::vector<CorvelShareItem> items = selectedItems();
    setSelectedItemIDs({});
    setSelecting(false);
    vm_->deleteItems(std::move(items));
}

// --- commands ---------------------------------------------------------------------------------

void ShareView::openAlbum(const CorvelShareSpace& space)
{
    // The selection belongs to the listing being left, so it is dropped before another album's
    // items can arrive.
    setSelectedItemIDs({});
    setSelecting(false);
    // Asked for before the path changes, so that setAlbumPath can find the space already selected
    // and skip its own request.
    vm_->openSpace(space.id);
    QStringList path = albumPath_;
    // The path's last entry is the album on screen; setAlbumPath reads that one to decide what to
    // open.
    path.append(QString::fromStdString(space.id));
    setAlbumPath(std::move(path));
}

// The sheet is closed first, so the progress and any error of the connection show in the view and
// not behind the sheet.
void ShareView::connectAfterSignIn()
{
    setShowingLogin(false);
    vm_->runOperation(QStringLiteral("Connecting to Corvel Share\u2026"), false, vm_->body(&ShareViewModel::connect));
}

void ShareView::retrySavedSession()
{
    vm_->runOperation(QStringLiteral("Checking Share session\u2026"), false,
                      vm_->body(&ShareViewModel::connectWithAvailableSession));
}

void ShareView::signOut()
{
    // The path is emptied first, so an open album is closed through the usual route before the
    // session itself is ended.
    setAlbumPath({});
    vm_->signOut();
}

void ShareView::refreshAlbums()
{
    vm_->connectOrRefresh();
}

// Reloads the current folder of the selected album. With no album selected there is no folder to
// reload, so the session and its albums are refreshed instead.
void ShareView::refreshAlbum()
{
    const ShareOptionalID spaceID = vm_->selectedSpaceID();
    if (!spaceID) {
        vm_->connectOrRefresh();
        return;
    }
    std::shared_ptr<ShareViewModel> vm = vm_;
    // The ID is copied now, so the operation reloads the album that was selected at the request
    // even if the selection changes before it runs. The lambda holds the view model and not the
    // view, which may therefore go away meanwhile.
    const std::string id = *spaceID;
    vm_->runOperation(QStringLiteral("Refreshing\u2026"), false, [vm, id](ShareOperationPtr operation) {
        return vm->reloadCurrentFolder(std::move(operation), id);
    });
}

void ShareView::uploadFromPhotos()
{
    if (!actions_.pickPhotos)
        return;
    // The picker can run its own event loop, during which this view may be destroyed; self must be
    // tested before any member is used again.
    QPointer<ShareView> self(this);
    // The two levels of optional differ: an empty outer one means there is no pick to handle,
    // while an empty inner one is a chosen photo without an identifier, which photosPicked
    // refuses.
    std::optional<std::vector<std::optional<QString>>> picked = actions_.pickPhotos(this);
    if (self && picked)
        photosPicked(*picked);
}

void ShareView::allowPhotosAccess()
{
    kestrum_.startPhotoAccessRequest();
}

void ShareView::uploadFiles()
{
    QPointer<ShareView> self(this);
    // A chooser from the actions takes the place of Qt's dialog. Either may run an event loop in
    // which the view is destroyed, hence the test of self; an empty list, as from a cancelled
    // dialog, starts nothing.
    const QStringList paths = actions_.chooseFiles ? actions_.chooseFiles(this)
                                                   : QFileDialog::getOpenFileNames(this, text("Upload Files"));
    if (self && !paths.isEmpty())
        filesChosen(paths);
}

void ShareView::cancelOperation()
{
    // With no operation running, no later result would replace the "Cancelling…" status, so it is
    // not written.
    if (!vm_->operationTask())
        return;
    vm_->cancelOperation();
    vm_->setStatusMessage(QStringLiteral("Cancelling\u2026"));
}

// Selection mode is tested first, so while selecting, a tap on a folder goes to the selection and
// does not open it.
void ShareView::handleItemTap(const CorvelShareItem& item)
{
    if (isSelectingItems_)
        toggleSelection(item);
    else if (ShareViewModel::isFolder(item))
        vm_->openFolder(item);
    else
        openVerifiedOriginal(item);
}

void ShareView::toggleSelection(const CorvelShareItem& item)
{
    setSelectedItemIDs(toggledSelection(selectedItemIDs_, item));
}

void ShareView::toggleSelectAll()
{
    setSelectedItemIDs(toggledSelectAll(selectedItemIDs_, fileItems()));
}

// The handlers run later, when a menu entry is chosen, so they hold the view and the view model
// weakly and do nothing if theirs is gone. Opening an original and copying a link go through the
// view, which reports their errors; the others go straight to the view model.
void ShareView::populateItemContextMenu(QMenu& menu, const CorvelShareItem& item)
{
    QPointer<ShareView> self(this);
    std::weak_ptr<ShareViewModel> weak = vm_;
    ShareItemMenuHandlers handlers;
    handlers.openVerifiedOriginal = [self](const CorvelShareItem& chosen) {
        if (self)
            self->openVerifiedOriginal(chosen);
    };
    handlers.setAlbumCover = [weak](const CorvelShareItem& chosen) {
        if (auto vm = weak.lock())
            vm->setAlbumCover(chosen);
    };
    handlers.addToAlbum = [weak](const CorvelShareItem& chosen, const CorvelShareSpace& target) {
        if (auto vm = weak.lock())
            vm->addToAlbum(chosen, target.id, QString::fromStdString(target.name));
    };
    handlers.createDownloadLink = [self](const CorvelShareItem& chosen) {
        if (self)
            self->createDownloadLinkAndCopy(chosen);
    };
    handlers.deleteItem = [weak](const CorvelShareItem& chosen) {
        if (auto vm = weak.lock())
            vm->deleteItems({chosen});
    };
    const auto entries = shareItemMenuEntries(item, vm_->selectedSpace(), vm_->spaces(), vm_->selectedSpaceID());
    populateShareItemMenu(menu, item, entries, handlers, locale());
}

QCoro::Task<void> ShareView::createDownloadLinkAndCopy(const CorvelShareItem& item)
{
    std::weak_ptr<ShareViewModel> weak = vm_;
    ShareLinkCreator create = [weak](CorvelShareItem chosen, QString label, qint64 expiresIn) {
        return downloadLinkThroughViewModel(weak, std::move(chosen), std::move(label), expiresIn);
    };
    // The namespace is spelled out because the plain name would find this member function and not
    // the free one. The error handler holds no reference to the view, so a late failure still
    // reaches the view model's error panel after the view has closed.
    return quillfern::createDownloadLinkAndCopy(std::move(create), item, [weak](std::exception_ptr error) {
        // A cancellation: the link was asked for in a session that has ended since (a sign-out,
        // another account), and neither it nor its failure belongs in this one.
        if (isCancellation(error))
            return;
        if (auto vm = weak.lock()) {
            vm->setErrorMessage(shareErrorDescription(error));
            vm->setStatusMessage(QStringLiteral("Failed"));
        }
    });
}

void ShareView::openVerifiedOriginal(const CorvelShareItem& item)
{
    QPointer<ShareView> self(this);
    // The item is copied into the callback, since the caller's reference need not last until the
    // download ends.
    quillfern::openVerifiedOriginal(vm_, item, [self, item](const std::filesystem::path& file) {
        if (self)
            self->openDownloadedOriginal(file, item);
    });
}

void ShareView::openDownloadedOriginal(const std::filesystem::path& file, const CorvelShareItem& item)
{
    QPointer<ShareView> self(this);
    std::weak_ptr<ShareViewModel> weak = vm_;
    // Failures are reported at two times: the first callback shows a dialog while the view exists,
    // and the session's error writer takes what the desktop answers later. A returned note that is
    // not empty becomes the status message.
    const QString note = quillfern::openDownloadedOriginal(
        file, item, actions_.opener,
        [self](const QString& description) {
            if (self)
                self->presentError(description);
        },
        locale(),
        // The desktop answers after the download has ended: the error panel says it.
        sessionErrorWriter(vm_));
    if (!note.isEmpty())
        vm_->setStatusMessage(note);
}

void ShareView::presentError(const QString& description)
{
    // Created with an empty text because QMessageBox guesses by default whether its text is rich
    // text, and a description may contain characters that look like markup.
    auto* alert = new QMessageBox(QMessageBox::Warning, text("Corvel Share"), QString(), QMessageBox::Ok, this);
    platform::setPlainMessage(*alert, description);
    alert->setObjectName(QStringLiteral("errorAlert"));
    // The box is opened without blocking and no pointer to it is kept, so it has to delete itself
    // when closed.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void ShareView::photosPicked(const std::vector<std::optional<QString>>& identifiers)
{
    if (identifiers.empty())
        return;
    QStringList found;
    for (const auto& identifier : identifiers)
        if (identifier)
            found.append(*identifier);
    // All or nothing: with three photos picked and one lacking an identifier, found holds 2
    // against 3, so an error is set and none of the three is imported.
    if (found.size() != static_cast<qsizetype>(identifiers.size())) {
        vm_->setErrorMessage(QStringLiteral("Photos did not expose asset identifiers for every selected item, so "
                                            "byte-preserving import was cancelled."));
        vm_->setStatusMessage(QStringLiteral("Failed"));
        return;
    }
    emit importFromPhotosRequested(found);
}

void ShareView::filesChosen(const QStringList& paths)
{
    emit uploadFilesRequested(paths);
}

// --- what shows -------------------------------------------------------------------------------

QString ShareView::navigationTitle() const
{
    if (!vm_->isConnected())
        return text("Corvel Share");
    if (!albumPath_.isEmpty()) {
        // The path can name an album before the view model has it selected. The title is then the
        // general "Album", until a change of the spaces or the selection updates it.
        if (std::optional<CorvelShareSpace> space = vm_->selectedSpace())
            return QString::fromStdString(space->name); // data: shown as it is
        return text("Album");
    }
    return rootSection_ == ShareRootSection::albums ? text("Albums") : text("Library");
}

bool ShareView::isAlbumWritable() const
{
    const std::optional<CorvelShareSpace> space = vm_->selectedSpace();
    return space && ShareViewModel::canWrite(*space);
}

void ShareView::updatePage()
{
    // The session screen comes before an open album, and an open album before the root section.
    // navigationTitle tests in the same order, so title and page agree; a change here needs the
    // same change there.
    QWidget* page = nullptr;
    if (!vm_->isConnected())
        page = sessionScreen_;
    else if (!albumPath_.isEmpty())
        page = albumPage_;
    else
        page = rootSection_ == ShareRootSection::albums ? albumsPage_ : libraryPage_;
    pages_->setCurrentWidget(page);
    platform::setPlainLine(*title_, navigationTitle());
}

void ShareView::isConnectedChanged()
{
    const bool connected = vm_->isConnected();
    const bool changed = connected != wasConnected_;
    // Stored before the reset below, so if closing the album brings the signal again, it counts as
    // no change and the reset is not repeated.
    wasConnected_ = connected;
    // The reset is for a real loss of connection. A repeated signal or a new connection leaves
    // path and selection as they are.
    if (changed && !connected) {
        setAlbumPath({});
        setSelectedItemIDs({});
        setSelecting(false);
    }
    updatePage();
    updateToolbar();
}

// Called when the path empties and when the view is shown, because either can come last. While the
// view or a parent is hidden it does nothing, so a section that is not on screen does not start a
// session check.
void ShareView::sectionPageShown()
{
    // Tries the saved session once per view model; later showings do nothing.
    if (isVisible())
        vm_->restoreSessionIfNeeded();
}

void ShareView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Catches a path that was emptied while the view was hidden, when sectionPageShown did
    // nothing.
    if (albumPath_.isEmpty())
        sectionPageShown();
}

void ShareView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange) {
        retranslate();
        // The sheet is a window, and Qt does not pass a parent's locale on to child windows by
        // default. One created later gets its locale in showLoginSheet.
        if (loginSheet_)
            loginSheet_->setLocale(locale());
    }
}

// --- the container ----------------------------------------------------------------------------

ShareContainerView::ShareContainerView(ProbeViewModel& kestrumViewModel, ShareViewActions actions, QWidget* parent)
    : QWidget(parent), kestrum_(kestrumViewModel), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("ShareContainerView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

ShareContainerView::~ShareContainerView()
{
    // The view goes first; then the container's reference to the view model. Whatever still runs
    // (an operation, the overview, a sign-out) holds its own reference and ends on its own.
    delete view_;
    view_ = nullptr;
}

void ShareContainerView::showEvent(QShowEvent* event)
{
    // Made at the first showing and not in the constructor, so a section that is never opened
    // creates no view model. Later showings reuse both objects, which keeps the session and the
    // open album across hiding.
    if (!vm_) {
        vm_ = actions_.makeViewModel ? actions_.makeViewModel() : ShareViewModel::create();
        view_ = new ShareView(vm_, kestrum_, actions_, this);
        layout()->addWidget(view_);
        // The container already counts as visible here, so the new child is shown explicitly. That
        // runs ShareView's showEvent, which starts the attempt at the saved session.
        view_->show();
    }
    QWidget::showEvent(event);
}

} // namespace quillfern
