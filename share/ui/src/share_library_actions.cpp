// What the library browser does: uploads and their target, the two sheets' actions, the header's
// texts and People actions, and the item grid's actions.
#include "quillfern/share_ui/share_library_root_view.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/client.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share_ui/share_media_preview.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>

#include <algorithm>

namespace quillfern {

namespace {

using Self = QPointer<ShareLibraryRootView>;

// The browser an action writes into: while it exists and still shows the session the action began
// in (what an action of a session that has ended brings back is nobody's).
struct Live {
    // A QPointer, so it turns null by itself when the browser is destroyed while an action is
    // suspended.
    Self self;
    // A shared hold: the session epoch can still be read, and a running call can still finish,
    // after the browser has gone.
    std::shared_ptr<ShareViewModel> vm;
    std::uint64_t epoch = 0;

    // The epoch is read from the member vm, since the parameter has been moved from by then. This
    // relies on vm being declared before epoch, because members are initialised in order of
    // declaration.
    Live(ShareLibraryRootView* browser, std::shared_ptr<ShareViewModel> model)
        : self(browser), vm(std::move(model)), epoch(vm->sessionEpoch())
    {
    }
    // Has to be asked again after each co_await that is followed by a use of the browser: the
    // browser can be destroyed, or the session can change, during any suspension.
    explicit operator bool() const { return self && vm->sessionEpoch() == epoch; }
    ShareLibraryRootView* operator->() const { return self.data(); }
};

// Joins a number and a noun, adding an "s" unless the count is exactly 1. The noun brings its own
// leading space: 1 with " item" gives "1 item", while 0 gives "0 items".
QString counted(std::size_t count, const char* singular)
{
    QString text = QString::number(count) + QLatin1String(singular);
    if (count != 1)
        text += QLatin1Char('s');
    return text;
}

// Always returns a filled optional; the type merely matches what uploadTarget returns. The first
// field is the album's id behind "p:", so an album with id "7" yields "p:7", while the last field
// keeps the bare id.
std::optional<CorvelLibraryUploadTarget> targetOf(const CorvelLibraryBootstrap& bootstrap, const CorvelPersonalAlbum& album)
{
    return CorvelLibraryUploadTarget{"p:" + album.id, album.name, bootstrap.personalVaultSpaceID, album.id};
}

// Returns a pointer into the given vector, or null when no album has the id. Use it at once:
// replacing or resizing the vector leaves it dangling.
const CorvelPersonalAlbum* findAlbum(const std::vector<CorvelPersonalAlbum>& albums, const std::string& id)
{
    const auto found = std::find_if(albums.begin(), albums.end(), [&](const CorvelPersonalAlbum& a) { return a.id == id; });
    return found == albums.end() ? nullptr : &*found;
}

// The parameters are taken by value, so they live in the coroutine's frame and outlast the
// caller's own objects while the request is pending.
QCoro::Task<QUrl> createLibraryLink(std::shared_ptr<ShareViewModel> vm, CorvelShareItem item, QString label, qint64 lifetime)
{
    // Comes before the client is taken, so that a missing connection ends the task here and no
    // request is made.
    vm->requireConnected();
    CorvelShareClient client = vm->client();
    std::vector<std::string> ids{item.id};
    const CorvelShareCreatedDownloadLink link =
        co_await vm->inSession(client.createLibraryDownloadLink(std::move(ids), label.toStdString(), lifetime));
    co_return QUrl(QString::fromStdString(link.url));
}

// --- the tasks of the actions: each holds the view model and writes into the browser only while
// it still exists and shows the session the action began in ---

// Waits for one call of the view model; its failure becomes the browser's error. True when it
// succeeded and the browser is still there to go on.
QCoro::Task<bool> succeeded(Live self, QCoro::Task<void> call)
{
    try {
        co_await std::move(call);
    } catch (...) {
        // A failure that arrives after the session has ended is dropped here rather than shown to
        // whoever uses the browser next.
        if (self)
            self->setError(std::current_exception());
        co_return false;
    }
    co_return bool(self);
}

QCoro::Task<void> reloadAfterUploadTask(Live self)
{
    if (!self)
        co_return;
    co_await self->loadBootstrap();
    // Checked anew, because the first load suspended and the browser may have gone in the
    // meantime.
    if (self)
        co_await self->reloadDestination();
}

// Handles its own exceptions instead of using succeeded, because it needs the album that the call
// returns and succeeded passes on nothing but a bool.
QCoro::Task<void> createAlbumTask(Live self, std::string name)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    // Declared outside the try block, since the new album's id is needed further down to navigate
    // to it.
    CorvelPersonalAlbum album;
    try {
        album = co_await vm->createPersonalAlbum(std::move(name));
    } catch (...) {
        if (self)
            self->setError(std::current_exception());
        co_return;
    }
    if (!self)
        co_return;
    // Cleared only once the album exists, so a failed attempt leaves the typed name in place for
    // another try.
    self->setNewAlbumName(QString());
    // The bootstrap is loaded before the destination changes: the title and the upload target look
    // the album up by id in the bootstrap's list, and the new album has to be in that list to be
    // found.
    co_await self->loadBootstrap();
    if (!self)
        co_return;
    self->setDestination(LibraryDestination::personalAlbum(album.id));
    co_await self->reloadDestination();
}

QCoro::Task<void> renamePersonTask(Live self, std::string personID, std::string name)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    const bool renamed = co_await succeeded(self, vm->updatePerson(std::move(personID), std::move(name), std::nullopt));
    if (!renamed)
        co_return;
    // Ends the editing after a successful rename; on failure the person stays set, so the edit can
    // be repeated.
    self->setEditingPerson(std::nullopt);
    co_await self->reloadDestination();
}

QCoro::Task<void> enablePeopleTask(Live self)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    try {
        // Kept inside the try block so that a lost connection reaches the browser's error in the
        // same way as a failed request.
        vm->requireConnected();
        CorvelShareClient client = vm->client();
        co_await vm->inSession(client.updateLibraryPreferences(std::nullopt, std::nullopt, true, std::nullopt));
        // Runs after the preference has been stored. If either call throws, the reload below is
        // skipped and the error is shown instead.
        co_await vm->reindexPeople();
    } catch (...) {
        if (self)
            self->setError(std::current_exception());
        co_return;
    }
    if (self)
        co_await self->reloadDestination();
}

QCoro::Task<void> reindexPeopleTask(Live self)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    const bool requested = co_await succeeded(self, vm->reindexPeople());
    if (!requested)
        co_return;
    self->setNotice(QStringLiteral("People reindex requested."));
    co_await self->reloadDestination();
}

QCoro::Task<void> refreshTask(Live self)
{
    if (self)
        co_await self->reloadDestination();
}

QCoro::Task<void> toggleFavoriteTask(Live self, std::string itemID)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    // The present state is read before the call and its opposite is sent: an item found in the
    // favorites set is asked to become no favorite.
    const bool favorite = vm->favoriteItemIDs().count(itemID) > 0;
    co_await vm->toggleFavorite(itemID, !favorite);
    // In the favorites list a toggle changes which items belong there, so that list is fetched
    // again; other destinations keep their items and need no reload.
    if (self && self->destination().kind == LibraryDestination::Kind::favorites)
        co_await self->reloadDestination();
}

QCoro::Task<void> addToPersonalAlbumTask(Live self, std::string itemID, CorvelPersonalAlbum album)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    // The album's id is copied rather than moved, because the album is used again below for the
    // notice.
    const bool added = co_await succeeded(self, vm->addToPersonalAlbum(std::move(itemID), album.id));
    if (!added)
        co_return;
    // The album's name is user text, so it goes through displayLine before it becomes part of the
    // notice.
    self->setNotice(QStringLiteral("Added to ") + platform::displayLine(QString::fromStdString(album.name))
                    + QLatin1Char('.'));
    co_await self->loadBootstrap();
}

QCoro::Task<void> createDownloadLinkTask(Live self, CorvelShareItem item)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    // Written through a reference by the failure callback. It lives in this coroutine's frame,
    // which stays in place until the awaited call below has ended.
    bool failed = false;
    // Captures the view model by shared pointer, so a link can still be created when the browser
    // closes in the middle of the action.
    ShareLinkCreator create = [vm](CorvelShareItem linked, QString label, qint64 lifetime) {
        return createLibraryLink(vm, std::move(linked), std::move(label), lifetime);
    };
    // Named, not made inside the co_await: GCC 12 destroys a capturing lambda made there twice, which
    // let go of `self`'s hold on the browser and the view model one time too many.
    auto failure = [&failed, self](std::exception_ptr error) {
        // Set even when the browser is gone, so the flag tells of the failure itself and not of
        // whether it could be shown.
        failed = true;
        if (self)
            self->setError(error);
    };
    co_await createDownloadLinkAndCopy(std::move(create), std::move(item), failure);
    // The failure came through the callback and not as an exception, so the flag is what keeps the
    // success notice from replacing the error.
    if (failed || !self)
        co_return;
    self->setNotice(QStringLiteral("Download link copied."));
    if (self->destination().kind == LibraryDestination::Kind::links)
        co_await self->reloadDestination();
}

QCoro::Task<void> deleteItemTask(Live self, CorvelShareItem item)
{
    const std::shared_ptr<ShareViewModel> vm = self.vm;
    const bool deleted = co_await succeeded(self, vm->deleteItem(std::move(item)));
    if (!deleted)
        co_return;
    // The visible items are reloaded first, then the bootstrap, with a fresh check between them
    // because the first reload suspends.
    co_await self->reloadDestination();
    if (self)
        co_await self->loadBootstrap();
}

} // namespace

// --- uploads ---

std::optional<CorvelLibraryUploadTarget> ShareLibraryRootView::uploadTarget() const
{
    if (!bootstrap_)
        return std::nullopt;
    const std::vector<CorvelPersonalAlbum>& albums = bootstrap_->personalAlbums;
    switch (destination_.kind) {
    case LibraryDestination::Kind::personalAlbum:
        // An album that is no longer in the bootstrap's list gives no target; there is no falling
        // back to another album here, unlike in Photos.
        if (const CorvelPersonalAlbum* album = findAlbum(albums, destination_.id))
            return targetOf(*bootstrap_, *album);
        return std::nullopt;
    case LibraryDestination::Kind::photos:
        // Photos is no album itself, so one is picked for it: the default album if it is listed,
        // otherwise the first in the list. With albums A and B and a default id that matches
        // neither, uploads go to A.
        if (const CorvelPersonalAlbum* album = findAlbum(albums, bootstrap_->defaultPersonalAlbumID))
            return targetOf(*bootstrap_, *album);
        if (!albums.empty())
            return targetOf(*bootstrap_, albums.front());
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// A target fixed when the file chooser opened wins over the one that the current destination would
// give.
std::optional<CorvelLibraryUploadTarget> ShareLibraryRootView::chosenUploadTarget() const
{
    return pendingUploadTarget_ ? pendingUploadTarget_ : uploadTarget();
}

void ShareLibraryRootView::uploadFromPhotos()
{
    if (!actions_.pickPhotos)
        return;
    // Made before the picker runs, so that the session noted is the one in which the picking
    // began; the result is dropped if that session or the browser has gone by the time it returns.
    Live self(this, vm_);
    std::optional<PickedPhotos> picked = actions_.pickPhotos(this);
    if (self && picked)
        setPickedPhotos(std::move(*picked));
}

void ShareLibraryRootView::setPickedPhotos(PickedPhotos picked)
{
    // An equal selection does nothing. Together with the early return for an empty one in
    // importPickedPhotos, this keeps the two methods, which call each other, from recursing
    // further.
    if (picked == pickedPhotos_)
        return;
    pickedPhotos_ = std::move(picked);
    importPickedPhotos(pickedPhotos_);
}

// The argument may refer to pickedPhotos_ itself, which the last statement empties, so nothing may
// read it after that.
void ShareLibraryRootView::importPickedPhotos(const PickedPhotos& picked)
{
    if (picked.empty())
        return;
    std::vector<std::string> identifiers;
    for (const std::optional<QString>& identifier : picked)
        if (identifier)
            identifiers.push_back(identifier->toStdString());
    // All or nothing: with three items picked and two identifiers, the sizes 2 and 3 differ and
    // none of the three is imported.
    if (identifiers.size() < picked.size()) {
        setError(QStringLiteral("Photos did not expose an asset identifier for every selected item."));
    } else if (std::optional<CorvelLibraryUploadTarget> target = chosenUploadTarget(); !target) {
        setError(QStringLiteral("No writable upload destination is available."));
    } else if (vm_->isConnected()) {
        // The operation holds the view model firmly but the browser weakly, so an import can carry
        // on after the browser has closed and then simply skips the reload.
        std::shared_ptr<ShareViewModel> vm = vm_;
        Self self(this);
        vm_->runOperation(QStringLiteral("Importing from Photos\u2026"), true,
                          [vm, identifiers, target = *target, self](ShareOperationPtr operation) {
                              return vm->importPhotosToLibrary(std::move(operation), identifiers, target, [self](bool uploaded) {
                                  if (self)
                                      self->reloadAfterUploadFinished(uploaded);
                              });
                          });
    }
    // Emptied at the end, so picking the same items again starts again.
    setPickedPhotos({});
}

void ShareLibraryRootView::uploadFromFiles()
{
    // The target of this upload is the one offered now; it lasts while the chooser is open, and
    // whatever the chooser ends with, later uploads go to the destination then shown.
    pendingUploadTarget_ = uploadTarget();
    // Cleared again below on every path where the browser still exists.
    isChoosingFiles_ = true;
    Live self(this, vm_);
    QStringList paths;
    std::optional<QString> failure;
    try {
        paths = actions_.chooseFiles ? actions_.chooseFiles(this)
                                     : QFileDialog::getOpenFileNames(this, text("From Files\u2026"));
    } catch (...) {
        // Kept as text, so that a failing chooser takes the same way through uploadChosenFiles as
        // a finished one.
        failure = shareErrorDescription(std::current_exception());
    }
    // Tests the bare pointer, not the whole Live: the flag below has to be reset even when the
    // session has ended, as long as the browser exists.
    if (!self.self)
        return;
    isChoosingFiles_ = false;
    if (!self)
        return; // the session ended while the chooser was open: its target is gone with it
    // Called while the pending target is still set, since chosenUploadTarget reads it; it is reset
    // afterwards so that later uploads follow the shown destination.
    uploadChosenFiles(paths, failure);
    pendingUploadTarget_.reset();
}

void ShareLibraryRootView::uploadChosenFiles(const QStringList& paths, std::optional<QString> failure)
{
    if (failure) {
        setError(std::move(failure));
        return;
    }
    const std::optional<CorvelLibraryUploadTarget> target = chosenUploadTarget();
    if (!target) {
        setError(QStringLiteral("No writable upload destination is available."));
        return;
    }
    if (paths.isEmpty() || !vm_->isConnected())
        return;
    std::vector<std::filesystem::path> files;
    for (const QString& path : paths)
        files.emplace_back(path.toStdString());
    // Copies go into the operation, as it may run long after this method and its local variables
    // have ended.
    std::shared_ptr<ShareViewModel> vm = vm_;
    Self self(this);
    vm_->runOperation(QStringLiteral("Uploading originals\u2026"), true,
                      [vm, files, target = *target, self](ShareOperationPtr operation) {
                          return vm->uploadFilesToLibrary(std::move(operation), files, target, [self](bool uploaded) {
                              if (self)
                                  self->reloadAfterUploadFinished(uploaded);
                          });
                      });
}

void ShareLibraryRootView::reloadAfterUploadFinished(bool uploaded)
{
    // The Live is made at this point, so the reload is tied to the session that is current when
    // the upload finishes.
    if (uploaded)
        reloadAfterUploadTask(Live(this, vm_));
}

// --- sheets ---

void ShareLibraryRootView::createAlbum()
{
    // Surrounding blanks are dropped, so "  Trip " creates "Trip" and a name of nothing but blanks
    // starts no request.
    const QString name = newAlbumName_.trimmed();
    if (name.isEmpty())
        return;
    createAlbumTask(Live(this, vm_), name.toStdString());
}

void ShareLibraryRootView::renamePerson()
{
    if (!editingPerson_)
        return;
    // A copy, so the id handed to the task does not depend on the member that the task later
    // clears.
    const CorvelLibraryPerson person = *editingPerson_;
    renamePersonTask(Live(this, vm_), person.id, editingPersonName_.trimmed().toStdString());
}

// --- header ---

QString ShareLibraryRootView::destinationTitle() const
{
    using Kind = LibraryDestination::Kind;
    switch (destination_.kind) {
    case Kind::photos:
        return QStringLiteral("Photos");
    case Kind::recent:
        return QStringLiteral("Recent Uploads");
    case Kind::favorites:
        return QStringLiteral("Favorites");
    case Kind::people:
        return QStringLiteral("People");
    case Kind::map:
        return QStringLiteral("Map");
    case Kind::links:
        return QStringLiteral("Download Links");
    case Kind::personalAlbum:
        // The generic title below serves until the bootstrap has loaded, and also when the id is
        // not in its list.
        if (bootstrap_)
            if (const CorvelPersonalAlbum* album = findAlbum(bootstrap_->personalAlbums, destination_.id))
                return QString::fromStdString(album->name);
        return QStringLiteral("Personal Album");
    case Kind::person:
        if (people_)
            for (const CorvelLibraryPerson& person : people_->people)
                if (person.id == destination_.id) {
                    if (person.name && !person.name->empty())
                        return QString::fromStdString(*person.name);
                    // The person was found but has no name or an empty one, so the search stops
                    // and the generic title is used.
                    break;
                }
        return QStringLiteral("Person");
    }
    return {};
}

std::optional<QString> ShareLibraryRootView::destinationSubtitle() const
{
    // Chosen by kind of content and not by destination, because the destinations shown as a grid
    // share one wording.
    switch (libraryContentKind(destination_)) {
    case LibraryContentKind::grid:
        return counted(items().size(), " item");
    case LibraryContentKind::people:
        // No people loaded yet means no subtitle, as opposed to a loaded but empty list, which
        // reads "0 people".
        if (!people_)
            return std::nullopt;
        return QString::number(people_->people.size()) + QStringLiteral(" people");
    case LibraryContentKind::map:
        return counted(clusters_.size(), " location cluster");
    case LibraryContentKind::links:
        // Revoked links are left out of the count: five links of which two are revoked give "3
        // active links".
        return counted(std::size_t(std::count_if(links_.begin(), links_.end(),
                                                  [](const CorvelShareDownloadLink& link) { return link.revoked == 0; })),
                       " active link");
    }
    return std::nullopt;
}

bool ShareLibraryRootView::canShowUploadMenu() const
{
    const bool place = destination_.kind == LibraryDestination::Kind::photos
                    || destination_.kind == LibraryDestination::Kind::personalAlbum;
    // Asks uploadTarget and not chosenUploadTarget, so a target pending from an open file chooser
    // has no influence on the menu.
    return place && uploadTarget().has_value();
}

void ShareLibraryRootView::enablePeople()
{
    if (!vm_->isConnected()) {
        setError(std::make_exception_ptr(CorvelShareError::notAuthenticated()));
        return;
    }
    enablePeopleTask(Live(this, vm_));
}

void ShareLibraryRootView::requestPeopleReindex()
{
    reindexPeopleTask(Live(this, vm_));
}

void ShareLibraryRootView::refresh()
{
    refreshTask(Live(this, vm_));
}

// --- item actions ---

void ShareLibraryRootView::openVerifiedOriginal(const CorvelShareItem& item)
{
    // The callback runs when the download has ended, so it holds the browser and the view model
    // weakly and the item by value.
    Self self(this);
    std::weak_ptr<ShareViewModel> weak = vm_;
    // The namespace is spelled out because this method has the same name and would otherwise hide
    // the free function.
    quillfern::openVerifiedOriginal(vm_, item, [self, weak, item](const std::filesystem::path& file) {
        if (!self)
            return;
        const QString status = openDownloadedOriginal(
            file, item, self->opener_,
            [self](const QString& description) {
                // A window-modal alert that returns at once: a nested event loop here would run other
                // coroutines under this one.
                if (!self)
                    return;
                auto* alert = new QMessageBox(QMessageBox::Warning, self->text("Corvel Share"), QString(),
                                              QMessageBox::Ok, self);
                alert->setObjectName(QStringLiteral("errorAlert"));
                platform::setPlainMessage(*alert, description);
                // Nothing waits for the alert after open() returns, so it has to delete itself
                // when it is closed.
                alert->setAttribute(Qt::WA_DeleteOnClose);
                alert->setWindowModality(Qt::WindowModal);
                alert->open();
            },
            self->locale(),
            // The desktop answers after the download has ended: the error panel says it.
            sessionErrorWriter(self->shareViewModel()));
        // An empty status means there is nothing to report, and the previous message is then left
        // standing.
        if (std::shared_ptr<ShareViewModel> vm = weak.lock(); vm && !status.isEmpty())
            vm->setStatusMessage(status);
    });
}

void ShareLibraryRootView::toggleFavorite(const CorvelShareItem& item)
{
    toggleFavoriteTask(Live(this, vm_), item.id);
}

void ShareLibraryRootView::addToPersonalAlbum(const CorvelShareItem& item, const CorvelPersonalAlbum& album)
{
    addToPersonalAlbumTask(Live(this, vm_), item.id, album);
}

void ShareLibraryRootView::createDownloadLink(const CorvelShareItem& item)
{
    createDownloadLinkTask(Live(this, vm_), item);
}

void ShareLibraryRootView::deleteItem(const CorvelShareItem& item)
{
    deleteItemTask(Live(this, vm_), item);
}

void ShareLibraryRootView::populateItemMenu(QMenu& menu, const CorvelShareItem& item)
{
    // Stands in for the album list until the bootstrap has loaded. Being static, it gives the
    // choice below an object that outlives the call, so neither branch makes a copy.
    static const std::vector<CorvelPersonalAlbum> none;
    const std::vector<ShareMenuEntry> entries =
        shareLibraryMenuEntries(item, vm_->favoriteItemIDs().count(item.id) > 0,
                                bootstrap_ ? bootstrap_->personalAlbums : none, vm_->spaces());
    ShareItemMenuHandlers handlers;
    // The handlers are called when an entry is chosen, by which time the browser may have gone;
    // each one that needs it checks first.
    Self self(this);
    handlers.openVerifiedOriginal = [self](const CorvelShareItem& chosen) {
        if (self)
            self->openVerifiedOriginal(chosen);
    };
    handlers.toggleFavorite = [self](const CorvelShareItem& chosen) {
        if (self)
            self->toggleFavorite(chosen);
    };
    handlers.addToPersonalAlbum = [self](const CorvelShareItem& chosen, const CorvelPersonalAlbum& album) {
        if (self)
            self->addToPersonalAlbum(chosen, album);
    };
    std::weak_ptr<ShareViewModel> weak = vm_;
    // Goes straight to the view model, without the browser, so a weak hold on the model is all
    // that this handler needs.
    handlers.addToAlbum = [weak](const CorvelShareItem& chosen, const CorvelShareSpace& space) {
        if (std::shared_ptr<ShareViewModel> vm = weak.lock())
            vm->addToSharedAlbum(chosen, space.id, QString::fromStdString(space.name));
    };
    handlers.createDownloadLink = [self](const CorvelShareItem& chosen) {
        if (self)
            self->createDownloadLink(chosen);
    };
    handlers.deleteItem = [self](const CorvelShareItem& chosen) {
        if (self)
            self->deleteItem(chosen);
    };
    populateShareItemMenu(menu, item, entries, handlers, locale());
}

} // namespace quillfern
