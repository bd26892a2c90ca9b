// ShareView: the pages of the sharing section, its view state and the handlers that are not buttons;
// ShareContainerView: the owner of the section's view model.
#include "quillfern/share_ui/share_view.h"

#include "quillfern/share/client.h"
#include "quillfern/share_ui/share_login_sheet.h"
#include "quillfern/share_ui/share_session_screen.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/workspace/probe_view_model.h"
#include "share_placeholders.h"
#include "share_toolbar.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillfern {

QString rawValue(ShareRootSection section)
{
    return section == ShareRootSection::albums ? QStringLiteral("albums") : QStringLiteral("library");
}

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
    wasConnected_ = vm_->isConnected();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar();
    layout->addWidget(toolbar_);

    pages_ = new QStackedWidget(this);
    sessionScreen_ = new ShareSessionScreen(vm_, pages_);
    albumsPage_ = new ShareListPlaceholder(ShareListPlaceholder::Content::albums, vm_, this, pages_);
    libraryPage_ = new ShareLibraryPlaceholder(pages_);
    albumPage_ = new ShareListPlaceholder(ShareListPlaceholder::Content::albumItems, vm_, this, pages_);
    for (QWidget* page : {static_cast<QWidget*>(sessionScreen_), albumsPage_, libraryPage_, albumPage_})
        pages_->addWidget(page);
    layout->addWidget(pages_, 1);

    connect(sessionScreen_, &ShareSessionScreen::retryRequested, this, &ShareView::retrySavedSession);
    connect(sessionScreen_, &ShareSessionScreen::signInRequested, this, [this] { setShowingLogin(true); });

    ShareViewModel* vm = vm_.get();
    connect(vm, &ShareViewModel::isConnectedChanged, this, &ShareView::isConnectedChanged);
    for (auto signal : {&ShareViewModel::isBusyChanged, &ShareViewModel::spacesChanged, &ShareViewModel::selectedSpaceIDChanged})
        connect(vm, signal, this, [this] {
            updatePage();
            updateToolbar();
        });
    connect(&kestrum_, &ProbeViewModel::permissionChanged, this, &ShareView::updateToolbar);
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
    if (path == albumPath_)
        return;
    const bool wasOpen = !albumPath_.isEmpty();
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
        if (!selected || selected->id != spaceID)
            vm_->openSpace(spaceID);
    }
}

void ShareView::setShowingLogin(bool showing)
{
    if (showing == isShowingLogin())
        return;
    if (!showing) {
        ShareLoginSheet* sheet = loginSheet_;
        loginSheet_ = nullptr;
        sheet->hide();
        sheet->deleteLater();
        return;
    }
    // Reading the client builds it when it does not exist yet.
    loginSheet_ = new ShareLoginSheet(vm_->client().origin(), this);
    loginSheet_->setLocale(locale());
    connect(loginSheet_, &ShareLoginSheet::cancelRequested, this, [this] { setShowingLogin(false); });
    connect(loginSheet_, &ShareLoginSheet::connectRequested, this, &ShareView::connectAfterSignIn);
    loginSheet_->open();
}

void ShareView::setSelecting(bool selecting)
{
    isSelectingItems_ = selecting;
    setSelectedItemIDs({});
    updateToolbar();
}

void ShareView::setSelectedItemIDs(std::set<std::string> ids)
{
    selectedItemIDs_ = std::move(ids);
}

void ShareView::setRootSection(ShareRootSection section)
{
    if (section == rootSection_)
        return;
    rootSection_ = section;
    updatePage();
    updateToolbar();
}

QString ShareView::galleryLayoutRaw() const
{
    return QSettings().value(QLatin1String(kShareGalleryLayoutSetting), QStringLiteral("photos")).toString();
}

void ShareView::setGalleryLayoutRaw(const QString& raw)
{
    QSettings().setValue(QLatin1String(kShareGalleryLayoutSetting), raw);
    updateToolbar();
}

QString ShareView::sortOrderRaw() const
{
    return QSettings().value(QLatin1String(kShareSortOrderSetting), QStringLiteral("captureTime")).toString();
}

void ShareView::setSortOrderRaw(const QString& raw)
{
    QSettings().setValue(QLatin1String(kShareSortOrderSetting), raw);
    updateToolbar();
}

std::vector<CorvelShareItem> ShareView::selectedItems() const
{
    std::vector<CorvelShareItem> out;
    for (const CorvelShareItem& item : vm_->items())
        if (!ShareViewModel::isFolder(item) && selectedItemIDs_.count(item.id))
            out.push_back(item);
    return out;
}

// --- commands ---------------------------------------------------------------------------------

void ShareView::openAlbum(const CorvelShareSpace& space)
{
    setSelectedItemIDs({});
    setSelecting(false);
    vm_->openSpace(space.id);
    QStringList path = albumPath_;
    path.append(QString::fromStdString(space.id));
    setAlbumPath(std::move(path));
}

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
    setAlbumPath({});
    vm_->signOut();
}

void ShareView::refreshAlbums()
{
    vm_->connectOrRefresh();
}

void ShareView::refreshAlbum()
{
    const ShareOptionalID spaceID = vm_->selectedSpaceID();
    if (!spaceID) {
        vm_->connectOrRefresh();
        return;
    }
    std::shared_ptr<ShareViewModel> vm = vm_;
    const std::string id = *spaceID;
    vm_->runOperation(QStringLiteral("Refreshing\u2026"), false, [vm, id](ShareOperationPtr operation) {
        return vm->reloadCurrentFolder(std::move(operation), id);
    });
}

void ShareView::uploadFromPhotos()
{
    if (!actions_.pickPhotos)
        return;
    QPointer<ShareView> self(this);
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
    const QStringList paths = actions_.chooseFiles ? actions_.chooseFiles(this)
                                                   : QFileDialog::getOpenFileNames(this, text("Upload Files"));
    if (self && !paths.isEmpty())
        filesChosen(paths);
}

void ShareView::cancelOperation()
{
    if (!vm_->operationTask())
        return;
    vm_->cancelOperation();
    vm_->setStatusMessage(QStringLiteral("Cancelling\u2026"));
}

void ShareView::photosPicked(const std::vector<std::optional<QString>>& identifiers)
{
    if (identifiers.empty())
        return;
    QStringList found;
    for (const auto& identifier : identifiers)
        if (identifier)
            found.append(*identifier);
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
    QWidget* page = nullptr;
    if (!vm_->isConnected())
        page = sessionScreen_;
    else if (!albumPath_.isEmpty())
        page = albumPage_;
    else
        page = rootSection_ == ShareRootSection::albums ? albumsPage_ : libraryPage_;
    pages_->setCurrentWidget(page);
    title_->setText(navigationTitle());
}

void ShareView::isConnectedChanged()
{
    const bool connected = vm_->isConnected();
    const bool changed = connected != wasConnected_;
    wasConnected_ = connected;
    if (changed && !connected) {
        setAlbumPath({});
        setSelectedItemIDs({});
        setSelecting(false);
    }
    updatePage();
    updateToolbar();
}

void ShareView::sectionPageShown()
{
    // Tries the saved session once per view model; later showings do nothing.
    if (isVisible())
        vm_->restoreSessionIfNeeded();
}

void ShareView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (albumPath_.isEmpty())
        sectionPageShown();
}

void ShareView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange) {
        retranslate();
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
    if (!vm_) {
        vm_ = actions_.makeViewModel ? actions_.makeViewModel() : ShareViewModel::create();
        view_ = new ShareView(vm_, kestrum_, actions_, this);
        layout()->addWidget(view_);
        view_->show();
    }
    QWidget::showEvent(event);
}

} // namespace quillfern
