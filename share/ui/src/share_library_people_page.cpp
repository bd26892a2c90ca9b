// The library browser's People page: the person cards over the browser's People answer. A card
// opens the person's items; "Rename…" opens the browser's "Name Person" sheet.
#include "quillfern/share_ui/share_library_people.h"
#include "quillfern/share_ui/share_library_root_view.h"

namespace quillfern {

ShareLibraryHooks libraryHooks(ShareLibraryRootView& browser)
{
    // Each hook holds a weak pointer, so a coroutine that outlives the browser can still call it,
    // to no effect.
    QPointer<ShareLibraryRootView> self(&browser);
    return {[self](const QString& text) {
                if (self)
                    self->setError(std::optional<QString>(text));
            },
            [self](const QString& text) {
                if (self)
                    self->setNotice(text);
            },
            [self]() -> QCoro::Task<void> {
                // The caller still needs a task to await, so a gone browser yields one that
                // finishes at once. The outer lambda is no coroutine itself, so its capture is not
                // read after it has returned.
                if (!self)
                    return []() -> QCoro::Task<void> { co_return; }();
                return self->reloadDestination();
            }};
}

QWidget* makeLibraryPeoplePage(ShareLibraryRootView& browser)
{
    auto* loader = new ShareThumbnailLoader(browser.thumbnailSource());
    auto* page = new SharePeopleView(browser.shareViewModel(), loader, libraryHooks(browser), &browser);
    // The loader is made first because the page's constructor takes it; as the page's child it is
    // then deleted with the page.
    loader->setParent(page);
    page->setObjectName(QStringLiteral("libraryPeoplePage"));
    auto update = [page, &browser] { page->setPeople(browser.people(), browser.loading()); };
    QObject::connect(&browser, &ShareLibraryRootView::peopleChanged, page, update);
    QObject::connect(&browser, &ShareLibraryRootView::loadingChanged, page, update);
    QObject::connect(page, &SharePeopleView::personOpened, &browser, [&browser](const QString& personID) {
        browser.setDestination(LibraryDestination::person(personID.toStdString()));
    });
    QObject::connect(page, &SharePeopleView::renameRequested, &browser, [&browser](const CorvelLibraryPerson& person) {
        // The name must go first: setEditingPerson() opens the sheet, which copies the name into
        // its field at that moment.
        browser.setEditingPersonName(QString::fromStdString(person.name.value_or(std::string())));
        browser.setEditingPerson(person);
    });
    // The signals tell only of later changes, so the present state is taken over once by hand.
    update();
    return page;
}

} // namespace quillfern
