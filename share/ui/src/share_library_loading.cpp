// The library browser's loading: the bootstrap with its stored order and filter, the reload of the
// shown destination, and the handlers of destination, order and filter changes.
#include "quillfern/share_ui/share_library_root_view.h"

#include "quillfern/share/client.h"

#include <algorithm>

namespace quillfern {

namespace {

// Runs `call`; a failure is dropped (the favourites refresh after a listing).
QCoro::Task<void> ignoringFailure(QCoro::Task<void> call)
{
    try {
        co_await std::move(call);
    } catch (...) {
    }
}

} // namespace

QCoro::Task<void> ShareLibraryRootView::loadBootstrap()
{
    return bootstrapTask(QPointer<ShareLibraryRootView>(this));
}

QCoro::Task<void> ShareLibraryRootView::reloadDestination()
{
    return reloadTask(QPointer<ShareLibraryRootView>(this));
}

QCoro::Task<void> ShareLibraryRootView::startTask(QPointer<ShareLibraryRootView> self)
{
    co_await bootstrapTask(self);
    if (self)
        co_await reloadTask(self);
}

QCoro::Task<void> ShareLibraryRootView::bootstrapTask(QPointer<ShareLibraryRootView> self)
{
    if (!self)
        co_return;
    const std::shared_ptr<ShareViewModel> vm = self->vm_;
    const std::uint64_t serial = ++self->bootstrapSerial_;
    const std::uint64_t epoch = vm->sessionEpoch();
    std::exception_ptr failure;
    CorvelLibraryBootstrap answer;
    try {
        answer = co_await vm->libraryBootstrap();
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer bootstrap load decides what shows; nothing of a session that ended meanwhile does.
    if (!self || serial != self->bootstrapSerial_ || vm->sessionEpoch() != epoch)
        co_return;
    if (failure) {
        self->setError(failure);
        co_return;
    }
    self->bootstrap_ = answer;
    emit self->bootstrapChanged();
    self->applyBootstrap(answer);
}

void ShareLibraryRootView::applyBootstrap(const CorvelLibraryBootstrap& bootstrap)
{
    // The stored choices apply only while the user has chosen neither in this browser.
    if (sort_ != CorvelLibrarySort::capture || filter_ != CorvelLibraryMediaFilter::all)
        return;
    const CorvelLibrarySort sort =
        bootstrap.preferences.photosSort == "saved" ? CorvelLibrarySort::saved : CorvelLibrarySort::capture;
    const CorvelLibraryMediaFilter filter =
        libraryMediaFilterFromRawValue(bootstrap.preferences.photosFilter).value_or(CorvelLibraryMediaFilter::all);
    setSort(sort);
    setFilter(filter);
}

QCoro::Task<void> ShareLibraryRootView::reloadTask(QPointer<ShareLibraryRootView> self)
{
    if (!self)
        co_return;
    const std::shared_ptr<ShareViewModel> vm = self->vm_;
    if (!vm->isConnected())
        co_return;
    const LibraryDestination destination = self->destination_;
    const std::size_t field = std::size_t(libraryContentKind(destination));
    const std::uint64_t serial = ++self->nextSerial_;
    const std::uint64_t epoch = vm->sessionEpoch();
    self->fieldSerial_[field] = serial;
    self->running_.push_back({serial, destination});
    self->setLoadingFlag();
    self->setError(std::nullopt);
    // The answer is still wanted while its destination shows, no newer load of its field began and
    // the session is the one it was asked in.
    auto current = [&self, &vm, &destination, field, serial, epoch] {
        return self && vm->sessionEpoch() == epoch && self->destination_ == destination
            && self->fieldSerial_[field] == serial;
    };
    const CorvelLibrarySort sort = self->sort_;
    const CorvelLibraryMediaFilter filter = self->filter_;
    std::exception_ptr failure;
    try {
        using Kind = LibraryDestination::Kind;
        switch (destination.kind) {
        case Kind::photos:
        case Kind::recent:
        case Kind::personalAlbum:
        case Kind::person: {
            ShareItemList items;
            if (destination.kind == Kind::photos)
                items = co_await vm->libraryPhotos(sort, filter);
            else if (destination.kind == Kind::recent)
                items = co_await vm->recentUploads();
            else if (destination.kind == Kind::personalAlbum)
                items = co_await vm->personalAlbumItems(destination.id);
            else
                items = co_await vm->personItems(destination.id);
            if (current())
                self->setItems(std::move(items));
            co_await ignoringFailure(vm->refreshFavoriteIDs());
            break;
        }
        case Kind::favorites: {
            co_await vm->refreshFavoriteIDs();
            // The listing keeps the favourites as it is read (on the listing thread, against a
            // copy of the IDs): the whole library is never held, nor filtered here.
            auto favorites = std::make_shared<const ShareIDSet>(vm->favoriteItemIDs());
            const CorvelItemKeep keep = [favorites](const CorvelShareItem& item) { return favorites->count(item.id) > 0; };
            ShareItemList items = co_await vm->libraryPhotos(sort, CorvelLibraryMediaFilter::all, keep);
            if (current())
                self->setItems(std::move(items));
            break;
        }
        case Kind::people: {
            CorvelLibraryPeopleResponse people = co_await vm->people();
            if (current()) {
                self->people_ = std::move(people);
                emit self->peopleChanged();
            }
            break;
        }
        case Kind::map:
            if (self->mapLoader_) {
                const MapLoader loader = self->mapLoader_;
                co_await loader();
            }
            break;
        case Kind::links: {
            std::vector<CorvelShareDownloadLink> links = co_await vm->downloadLinks();
            if (current()) {
                self->links_ = std::move(links);
                emit self->linksChanged();
            }
            break;
        }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure && current())
        self->setError(failure);
    self->reloadEnded(serial);
}

void ShareLibraryRootView::reloadEnded(std::uint64_t serial)
{
    std::erase_if(running_, [serial](const Reload& reload) { return reload.serial == serial; });
    setLoadingFlag();
}

bool ShareLibraryRootView::loading() const
{
    return std::any_of(running_.begin(), running_.end(),
                       [this](const Reload& reload) { return reload.destination == destination_; });
}

void ShareLibraryRootView::setLoadingFlag()
{
    const bool now = loading();
    if (now == loadingShown_)
        return;
    loadingShown_ = now;
    emit loadingChanged();
}

void ShareLibraryRootView::setDestination(LibraryDestination destination)
{
    if (destination == destination_)
        return;
    destination_ = std::move(destination);
    emit destinationChanged();
    setLoadingFlag();
    reloadTask(QPointer<ShareLibraryRootView>(this));
}

void ShareLibraryRootView::setSort(CorvelLibrarySort sort)
{
    if (sort == sort_)
        return;
    sort_ = sort;
    emit sortChanged();
    sortOrFilterChanged(sort, std::nullopt);
}

void ShareLibraryRootView::setFilter(CorvelLibraryMediaFilter filter)
{
    if (filter == filter_)
        return;
    filter_ = filter;
    emit filterChanged();
    sortOrFilterChanged(std::nullopt, filter);
}

void ShareLibraryRootView::sortOrFilterChanged(std::optional<CorvelLibrarySort> sort,
                                               std::optional<CorvelLibraryMediaFilter> filter)
{
    // Elsewhere the choice is neither saved nor applied until the next load of Photos.
    if (destination_.kind != LibraryDestination::Kind::photos)
        return;
    savePreferenceAndReload(QPointer<ShareLibraryRootView>(this), sort, filter);
}

QCoro::Task<void> ShareLibraryRootView::savePreferenceAndReload(QPointer<ShareLibraryRootView> self,
                                                                std::optional<CorvelLibrarySort> sort,
                                                                std::optional<CorvelLibraryMediaFilter> filter)
{
    const std::shared_ptr<ShareViewModel> vm = self->vm_;
    const std::uint64_t epoch = vm->sessionEpoch();
    if (vm->isConnected()) {
        CorvelShareClient client = vm->client();
        // The local choice stays when saving fails; the reload shows the answer for it.
        co_await ignoringFailure(vm->inSession(client.updateLibraryPreferences(sort, filter, std::nullopt, std::nullopt)));
    }
    if (self && vm->sessionEpoch() == epoch)
        co_await reloadTask(self);
}

} // namespace quillfern
