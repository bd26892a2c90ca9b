// The People destination against the stand-in: names, face counts and states; the grid with cover
// thumbnails; opening a person; renaming and pinning from a card's menu, with the failures that
// leave the list as it was.
#include "share_library_content_fixture.h"

#include "quillfern/share_ui/share_library_people.h"
#include "quillfern/share_ui/share_unavailable_view.h"
#include "quillfern/share_ui/thumbnail_cache.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>

namespace quillfern::test {
namespace {

CorvelLibraryPerson person(const std::string& id, std::optional<std::string> name, std::int64_t faces = 0,
                           std::int64_t pinned = 0)
{
    CorvelLibraryPerson p;
    p.id = id;
    // A missing name and an empty one stay distinct here, since the display name has to treat both
    // as unnamed.
    p.name = std::move(name);
    p.faceCount = faces;
    p.pinned = pinned;
    return p;
}

QStringList menuTexts(QMenu& menu)
{
    // Separators would appear as empty strings, so comparing the whole list also shows that a menu
    // holds nothing but the expected entries, in order.
    QStringList texts;
    for (QAction* action : menu.actions())
        texts << action->text();
    return texts;
}

TEST(SharePeopleTexts, NamesFaceCountsAndStates)
{
    // The locale is passed in rather than taken from the machine, so the expected English strings
    // hold wherever the tests run.
    const QLocale english(QLocale::English);
    EXPECT_EQ(personDisplayName(person("a", "Ada"), english), "Ada");
    EXPECT_EQ(personDisplayName(person("a", std::nullopt), english), "Unnamed Person");
    EXPECT_EQ(personDisplayName(person("a", ""), english), "Unnamed Person");
    EXPECT_EQ(personDisplayName(person("a", "<b>Bo</b>"), english), "<b>Bo</b>") << "service names are shown as they are";
    EXPECT_EQ(personDisplayName(person("a", std::nullopt), QLocale(QLocale::Chinese, QLocale::China)),
              QString::fromUtf8("未命名人物"));
    // Only exactly 1 takes the singular; 0 and even -1 take the plural and keep their number.
    const std::pair<std::int64_t, const char*> faces[] = {{0, "0 faces"}, {1, "1 face"}, {2, "2 faces"}, {-1, "-1 faces"}};
    for (const auto& [count, text] : faces)
        EXPECT_EQ(personFaceCountText(count, english), text);

    // This answer is disabled yet still carries a person, so a state chosen from the list alone
    // would wrongly come out as the grid.
    CorvelLibraryPeopleResponse off;
    off.enabled = false;
    off.people = {person("a", "Ada")};
    CorvelLibraryPeopleResponse nobody;
    nobody.enabled = true;
    CorvelLibraryPeopleResponse some = nobody;
    some.people = {person("a", "Ada")};
    struct Case {
        const char* what;
        std::optional<CorvelLibraryPeopleResponse> people;
        bool loading;
        SharePeopleState state;
    };
    // The flag decides first, then whether there are persons, then whether a load is running: with
    // nobody to show, a running load gives the grid and an idle view gives the empty state. A
    // missing answer behaves like an enabled answer with nobody in it.
    const Case cases[] = {
        {"disabled with persons, loading", off, true, SharePeopleState::disabled},
        {"disabled, idle", off, false, SharePeopleState::disabled},
        {"no answer, idle", std::nullopt, false, SharePeopleState::empty},
        {"no answer, loading", std::nullopt, true, SharePeopleState::grid},
        {"nobody, idle", nobody, false, SharePeopleState::empty},
        {"nobody, loading", nobody, true, SharePeopleState::grid},
        {"persons", some, false, SharePeopleState::grid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sharePeopleState(c.people, c.loading), c.state) << c.what;
}

TEST(SharePeopleTexts, MenuOffersUnpinForAnyPinnedValue)
{
    // The pinned field is a number, not a flag: 0 alone means unpinned, so 2 and -1 must offer the
    // same entry as 1.
    const std::pair<std::int64_t, const char*> cases[] = {{0, "Pin"}, {1, "Unpin"}, {2, "Unpin"}, {-1, "Unpin"}};
    for (const auto& [pinned, title] : cases) {
        QMenu menu;
        int renames = 0, toggles = 0;
        populatePersonMenu(menu, person("a", "Ada", 1, pinned), [&] { ++renames; }, [&] { ++toggles; },
                           QLocale(QLocale::English));
        EXPECT_EQ(menuTexts(menu), (QStringList{QString::fromUtf8("Rename…"), title})) << pinned;
        // Triggering runs the callbacks at once, without showing the menu. One count each proves
        // that the two entries are not swapped and that neither fires twice.
        menu.actions()[0]->trigger();
        menu.actions()[1]->trigger();
        EXPECT_EQ(renames, 1);
        EXPECT_EQ(toggles, 1);
    }
}

class SharePeopleViewTest : public ShareLibraryContentTest {
protected:
    void SetUp() override
    {
        ShareLibraryContentTest::SetUp();
        // The cache outlives a single test, so a cover left by an earlier one could satisfy the
        // check that this test's cover was fetched.
        thumbnailImageCache().removeAllObjects();
        // Ada with her cover photo and one face; a pinned person without a name or cover; a person
        // with an empty name.
        QJsonObject cover{{"id", "it-1"}, {"kind", "file"}, {"name", "beach.jpg"}, {"mime", "image/jpeg"},
                          {"size", 2048}, {"space_id", "sp-gallery"}, {"preview_url", "/api/items/it-1/preview"}};
        // Ada is unpinned yet listed before a pinned person, which lets the grid test notice any
        // reordering by pin.
        QJsonObject ada{{"id", "pe-1"}, {"name", "Ada"}, {"pinned", 0}, {"face_count", 1}, {"cover_item_id", "it-1"},
                        {"cover_item", cover}};
        // Pinned is 2 rather than 1, so the view tests also cover a pinned value that is not a
        // plain flag.
        QJsonObject unnamed{{"id", "pe-2"}, {"name", QJsonValue::Null}, {"pinned", 2}, {"face_count", 0}};
        QJsonObject empty{{"id", "pe-3"}, {"name", ""}, {"pinned", 0}, {"face_count", 2}};
        // The preview is keyed by the cover item's id, it-1. A gradient is served because its many
        // colours can be told from a flat placeholder in a screenshot.
        standin().setState({{"people", QJsonObject{{"enabled", true}, {"mode", "auto"},
                                                    {"people", QJsonArray{ada, unnamed, empty}}}},
                            {"previews", QJsonObject{{"it-1", QJsonObject{{"body_b64", gradientJpegBase64(
                                                                                 QColor(255, 170, 60), QColor(40, 90, 200))}}}}}});
    }

    // A People content as the browser holds it: its reload loads the People list into the view.
    void makeView(std::shared_ptr<ShareViewModel> vm)
    {
        model = std::move(vm);
        // The view gets a bare pointer to the loader, so the loader is made first and has to
        // outlive the view. A test that calls this twice must drop the old view before the loader
        // is replaced.
        loader = std::make_unique<ShareThumbnailLoader>(viewModelThumbnailSource(model));
        view = std::make_unique<SharePeopleView>(model, loader.get(), hooks([this] { return reload(); }));
        view->setLocale(QLocale(QLocale::English));
        view->resize(720, 520);
    }

    QCoro::Task<void> reload()
    {
        try {
            people = co_await model->people();
        } catch (...) {
            // On failure the previous answer stays in place and only the error text is recorded;
            // the view is then given that earlier list again, so its cards do not vanish.
            error = shareErrorDescription(std::current_exception());
        }
        view->setPeople(people, false);
    }

    void load()
    {
        run(reload());
        // Clears the count after the first load, so that a test sees only the reloads its own
        // action causes.
        reloads = 0;
    }

    // Gives null when no card has the id. Tests look the card up again after a reload instead of
    // keeping the pointer from before it.
    SharePersonCard* card(const std::string& id)
    {
        for (SharePersonCard* c : view->cards())
            if (c->person().id == id)
                return c;
        return nullptr;
    }

    // Members are destroyed in reverse order, so the view goes first, then the loader it points
    // to, then the model.
    std::shared_ptr<ShareViewModel> model;
    std::unique_ptr<ShareThumbnailLoader> loader;
    std::unique_ptr<SharePeopleView> view;
    std::optional<CorvelLibraryPeopleResponse> people;
};

TEST_F(SharePeopleViewTest, GridShowsCardsInServerOrderAndOpensAPerson)
{
    makeView(connectedModel());
    load();
    ASSERT_EQ(view->state(), SharePeopleState::grid);
    ASSERT_EQ(view->cards().size(), 3u);
    QStringList names, faces;
    for (SharePersonCard* c : view->cards()) {
        names << c->nameText();
        faces << c->faceCountText();
    }
    EXPECT_EQ(names, (QStringList{"Ada", "Unnamed Person", "Unnamed Person"}));
    EXPECT_EQ(faces, (QStringList{"1 face", "0 faces", "2 faces"}));

    view->show();
    // The cover comes through the one thumbnail road and lands in the one cache.
    ASSERT_TRUE(waitUntil([&] {
        return loader->content(*card("pe-1")->person().coverItem, SharePersonCard::kCoverSide).kind
            == ShareTileContent::Kind::image;
    }));
    EXPECT_TRUE(thumbnailImageCache().contains(serverThumbnailCacheKey(*card("pe-1")->person().coverItem)));
    // Lets pending repaints run before the grab, so the picture can include the cover that has
    // just arrived.
    QCoreApplication::processEvents();
    const QImage shot = grabFromScreen(*view);
    keepScreenshot(*view, "people-grid");
    // Cards 150 to 220 wide, 14 apart, rows centred: three fit in 720 pixels.
    EXPECT_EQ(card("pe-1")->y(), card("pe-3")->y());
    EXPECT_GE(card("pe-1")->width(), 150);
    EXPECT_LE(card("pe-1")->width(), 220);
    // QRect::right() is the last column inside the rectangle, hence the extra 1: a card at 0 that
    // is 220 wide ends at 219, and the next at 234 gives 234 - 219 - 1 = 14.
    EXPECT_EQ(card("pe-2")->x() - card("pe-1")->geometry().right() - 1, 14);
    // Ada's cover shows her photo (orange to blue); the others show the person symbol on grey.
    const QRect adaCover(card("pe-1")->mapTo(view.get(), QPoint(card("pe-1")->width() / 2 - 75, 0)), QSize(150, 150));
    EXPECT_GT(distinctColours(shot, adaCover.adjusted(20, 20, -20, -20)), 20);
    const QRect plainCover(card("pe-2")->mapTo(view.get(), QPoint(card("pe-2")->width() / 2 - 75, 0)), QSize(150, 150));
    // The inset leaves a strip 142 wide and 150 - 4 - 130 = 16 high along the top of the cover,
    // above the symbol, where only the background should show.
    EXPECT_LT(distinctColours(shot, plainCover.adjusted(4, 4, -4, -130)), 4) << "the control background";

    QSignalSpy opened(view.get(), &SharePeopleView::personOpened);
    // This person has no name, so the signal can only be useful if it carries the id.
    card("pe-2")->click();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0][0].toString(), "pe-2");
}

TEST_F(SharePeopleViewTest, DisabledAndEmptyStates)
{
    makeView(connectedModel());
    view->show();
    // Nothing has been loaded yet: no answer and no running load counts as empty.
    EXPECT_EQ(view->currentWidget(), view->unavailableView());
    EXPECT_EQ(view->unavailableView()->title(), "No People");
    EXPECT_EQ(view->unavailableView()->symbol(), "person.2");
    EXPECT_TRUE(view->unavailableView()->description().isEmpty());

    view->setPeople(std::nullopt, true);
    EXPECT_EQ(view->currentWidget(), view->gridArea()) << "a load without an answer shows an empty grid";
    EXPECT_TRUE(view->cards().empty());

    // Only the flag changes; the three persons stay in the answer, so the disabled page has to win
    // over a list that could be shown.
    QJsonObject state = standin().state().value("people").toObject();
    state["enabled"] = false;
    standin().setState({{"people", state}});
    load();
    // The load has already passed this answer as idle; passing it again as loading covers the
    // other half of the rule.
    view->setPeople(people, true);
    EXPECT_EQ(view->currentWidget(), view->unavailableView()) << "disabled wins over a running load";
    EXPECT_EQ(view->unavailableView()->title(), "People is disabled");
    EXPECT_EQ(view->unavailableView()->symbol(), "person.2.slash");
    EXPECT_EQ(view->unavailableView()->description(), "Enable People indexing in Corvel Share preferences first.");
    keepScreenshot(*view, "people-disabled");
}

TEST_F(SharePeopleViewTest, RenameStartsFromTheNameAndUnpinSendsOnlyTheFlagThenReloads)
{
    makeView(connectedModel());
    load();

    QSignalSpy renames(view.get(), &SharePeopleView::renameRequested);
    QMenu adaMenu;
    view->fillPersonMenu(adaMenu, card("pe-1")->person());
    EXPECT_EQ(menuTexts(adaMenu), (QStringList{QString::fromUtf8("Rename…"), "Pin"}));
    adaMenu.actions()[0]->trigger();
    ASSERT_EQ(renames.size(), 1);
    EXPECT_EQ(renames[0][0].value<CorvelLibraryPerson>().name, std::optional<std::string>("Ada"));

    QMenu menu;
    view->fillPersonMenu(menu, card("pe-2")->person());
    EXPECT_EQ(menuTexts(menu), (QStringList{QString::fromUtf8("Rename…"), "Unpin"})) << "pinned 2 counts as pinned";
    menu.actions()[0]->trigger();
    ASSERT_EQ(renames.size(), 2);
    EXPECT_EQ(renames[1][0].value<CorvelLibraryPerson>().name, std::nullopt) << "an unnamed person starts with an empty field";

    const std::size_t mark = logMark();
    menu.actions()[1]->trigger();
    // The reload count alone does not show that the new list has reached the view, so the card's
    // own pin value is awaited too.
    ASSERT_TRUE(waitUntil([&] { return reloads == 1 && card("pe-2") && card("pe-2")->person().pinned == 0; }));
    // The log must match exactly: the body holds the flag and no name, so unpinning cannot
    // overwrite a name, and the list is fetched once, after the change.
    EXPECT_EQ(requestsSince(mark),
              (std::vector<std::string>{"PATCH /api/library/people/pe-2 {\"pinned\":false}", "GET /api/library/people"}));
    EXPECT_FALSE(error.has_value());
    // The earlier menu was filled from the person as it was before the change, so a new one is
    // needed to see the new title.
    QMenu after;
    view->fillPersonMenu(after, card("pe-2")->person());
    EXPECT_EQ(after.actions()[1]->text(), "Pin");
}

// A card's context menu pops up and the event returns at once: no nested event loop runs under it.
// Its entries act on the card's person, and the menu goes away once closed.
TEST_F(SharePeopleViewTest, TheCardMenuPopsUpWithoutANestedLoop)
{
    makeView(connectedModel());
    load();
    view->show();
    // A menu run in a loop of its own would hold the event below until this closes it.
    bool closedByTimer = false;
    // Timers also fire inside a nested loop, so this turns a menu that blocks into a failed check
    // instead of a test that hangs.
    QTimer::singleShot(10000, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            closedByTimer = true;
            popup->close();
        }
    });
    SharePersonCard* unnamed = card("pe-2");
    ASSERT_NE(unnamed, nullptr);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), unnamed->mapToGlobal(QPoint(10, 10)));
    // sendEvent delivers directly and returns when the handler does, so the next line is reached
    // only once the handler has let go.
    QApplication::sendEvent(unnamed, &event);
    EXPECT_FALSE(closedByTimer) << "the menu ran its own event loop";
    // A QPointer turns null when its object is deleted, which is how the last check can watch the
    // menu go away.
    QPointer<QMenu> menu = view->findChild<QMenu*>("personMenu");
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menuTexts(*menu), (QStringList{QString::fromUtf8("Rename…"), "Unpin"}));

    QSignalSpy renames(view.get(), &SharePeopleView::renameRequested);
    menu->actions()[0]->trigger();
    // Triggering an action from code does not close the menu, so it is closed explicitly; its
    // deletion is then awaited while events run.
    menu->close();
    ASSERT_EQ(renames.size(), 1);
    EXPECT_EQ(renames[0][0].value<CorvelLibraryPerson>().id, "pe-2");
    EXPECT_TRUE(waitUntil([&] { return menu.isNull(); })) << "a closed menu is deleted";
}

TEST_F(SharePeopleViewTest, AFailedPinShowsTheErrorAndKeepsTheList)
{
    struct Case {
        const char* what;
        bool signedIn;
        QJsonObject fault;
        QString error;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"server refuses", true,
         QJsonObject{{"method", "PATCH"}, {"path", "/api/library/people/pe-1"}, {"status", 409},
                     {"body", QJsonObject{{"detail", QJsonObject{{"code", "busy"}, {"message", "Indexing is running."}}}}}},
         "Corvel Share returned HTTP 409: Indexing is running.", {"PATCH /api/library/people/pe-1 {\"pinned\":true}"}},
        {"signed out", false, {}, "Corvel Share session is not signed in.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both rounds share these fields, so leftovers from the first would end the second round's
        // wait at once.
        error.reset();
        reloads = 0;
        if (c.signedIn) {
            makeView(connectedModel());
            load();
        } else {
            // A view model that never connected: the same persons, shown from an earlier answer.
            CorvelLibraryPeopleResponse shown;
            shown.enabled = true;
            shown.people = {person("pe-1", "Ada", 1), person("pe-2", std::nullopt), person("pe-3", "")};
            makeView(makeModel());
            view->setPeople(shown, false);
        }
        ASSERT_EQ(view->cards().size(), 3u);
        if (!c.fault.isEmpty())
            standin().addFault(c.fault);
        const std::size_t mark = logMark();
        view->togglePin(card("pe-1")->person());
        ASSERT_TRUE(waitUntil([&] { return error.has_value(); }));
        EXPECT_EQ(error->toStdString(), c.error.toStdString());
        // Leaves time for a mistaken reload to start, since the error may be reported before it
        // would.
        spin(50);
        EXPECT_EQ(reloads, 0);
        // The signed-out case expects an empty list: the call has to fail before anything is sent.
        EXPECT_EQ(requestsSince(mark), c.requests);
        EXPECT_EQ(view->cards().size(), 3u);
        EXPECT_FALSE(model->hasClient() && !c.signedIn) << "a refused call builds no client";
        // The view goes before the loader it points to, and both go before the next round builds
        // new ones.
        view.reset();
        loader.reset();
    }
}

TEST_F(SharePeopleViewTest, APinThatEndsAfterTheViewIsGoneWritesNothing)
{
    makeView(connectedModel());
    load();
    standin().addFault({{"method", "PATCH"}, {"path", "/api/library/people/pe-1"}, {"hold", "pin"}});
    view->togglePin(card("pe-1")->person());
    ASSERT_TRUE(waitUntil([&] { return standin().held().size() == 1; }));
    // Only the view goes; the model and loader stay, so the answer still arrives and whatever
    // follows it must cope without the view.
    view.reset();
    standin().release();
    // Absence cannot be waited for, so the released answer gets a fixed time to arrive before the
    // checks.
    spin(300);
    EXPECT_EQ(reloads, 0);
    EXPECT_FALSE(error.has_value());
}

} // namespace
} // namespace quillfern::test
