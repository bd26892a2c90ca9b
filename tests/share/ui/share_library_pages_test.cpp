// People and Download Links inside the library browser, against the stand-in: the pages follow the
// browser's state, open a person, open "Name Person", pin through the browser's reload, and write
// the browser's notice and error; "Enable People" while signed out sends nothing.
#include "share_library_fixture.h"
#include "screen_support.h"

#include "quillfern/share_ui/share_download_links.h"
#include "quillfern/share_ui/share_library_people.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>

namespace quillfern::test {
namespace {

class ShareLibraryPagesTest : public ShareLibraryTest {
protected:
    // Needs an existing browser whose page for the people kind is a SharePeopleView. The page is
    // looked up on each call, so no pointer to it is kept between steps.
    SharePeopleView& peoplePage() { return *qobject_cast<SharePeopleView*>(browser->contentPage(LibraryContentKind::people)); }
    ShareDownloadLinksView& linksPage()
    {
        return *qobject_cast<ShareDownloadLinksView*>(browser->contentPage(LibraryContentKind::links));
    }
    void showDestination(LibraryDestination destination)
    {
        clearLog();
        browser->setDestination(destination);
        settleBrowser();
    }
};

TEST_F(ShareLibraryPagesTest, PeoplePageOpensAPersonNamesAndUnpins)
{
    QJsonObject ada{{"id", "pe-1"}, {"name", "Ada"}, {"pinned", 0}, {"face_count", 1}};
    // The service sends a null name and a number for pinned, where any nonzero value such as 2
    // means pinned. The page turns these into "Unnamed Person" and an "Unpin" entry.
    QJsonObject pinned{{"id", "pe-2"}, {"name", QJsonValue::Null}, {"pinned", 2}, {"face_count", 0}};
    standin().setState({{"people", QJsonObject{{"enabled", true}, {"people", QJsonArray{ada, pinned}}}},
                        {"person_items", QJsonObject{{"pe-1", QJsonArray{"it-1"}}, {"pe-2", QJsonArray{}}}}});
    showBrowser();
    showDestination(LibraryDestination::people());
    ASSERT_TRUE(peoplePage().isVisible());
    ASSERT_EQ(peoplePage().cards().size(), 2u);
    EXPECT_EQ(peoplePage().cards()[1]->nameText(), "Unnamed Person");
    EXPECT_EQ(peoplePage().cards()[1]->faceCountText(), "0 faces");
    keepScreenshot(*browser, "library-people");

    // Unpin: the flag alone, then the People list again, shown in the card's menu.
    QMenu menu;
    // The menu is filled from the card's person at this moment. Entry 0 is the rename and entry 1
    // the pin switch, and the checks depend on that order.
    peoplePage().fillPersonMenu(menu, peoplePage().cards()[1]->person());
    ASSERT_EQ(menu.actions()[1]->text(), "Unpin");
    clearLog();
    menu.actions()[1]->trigger();
    // The card reports 0 only after the server has taken the change and the People list has been
    // loaded again, so this waits for the whole round trip.
    ASSERT_TRUE(waitUntil([&] { return !peoplePage().cards().empty() && peoplePage().cards()[1]->person().pinned == 0; }));
    settleBrowser();
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"PATCH /api/library/people/pe-2", "GET /api/library/people"}));
    const QJsonArray patches = standin().requests("PATCH", "/api/library/people/pe-2");
    ASSERT_EQ(patches.size(), 1);
    // The change is sent as a JSON boolean, although the list gives pinned as a number.
    EXPECT_EQ(patches[0].toObject().value("body").toString(), "{\"pinned\":false}");

    // "Rename…" opens "Name Person" for the person, its field starting empty for an unnamed one.
    browser->setEditingPersonName("left over");
    QMenu renameMenu;
    // Takes the person from the current card, because the reload has brought new data since the
    // first menu was filled.
    peoplePage().fillPersonMenu(renameMenu, peoplePage().cards()[1]->person());
    renameMenu.actions()[0]->trigger();
    ASSERT_TRUE(browser->editingPerson().has_value());
    EXPECT_EQ(browser->editingPerson()->id, "pe-2");
    // The text "left over" set beforehand must be replaced, and by an empty string rather than by
    // the card's placeholder "Unnamed Person".
    EXPECT_EQ(browser->editingPersonName(), "");
    browser->setEditingPerson(std::nullopt);

    // A card opens the person's items; the People answer stays for the way back.
    clearLog();
    peoplePage().cards()[0]->click();
    settleBrowser();
    EXPECT_TRUE(browser->destination() == LibraryDestination::person("pe-1"));
    // Opening the person asks for that person's items alone; a second request for the People list
    // would show up here.
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"GET /api/library/people/pe-1/items"}));
    ASSERT_EQ(browser->items().size(), 1u);
    EXPECT_EQ(browser->people()->people.size(), 2u);
}

TEST_F(ShareLibraryPagesTest, EnablePeopleWhileSignedOutShowsTheSessionErrorAndSendsNothing)
{
    // Starts from the server's existing people state and changes only enabled, so the rest of that
    // entry stays as it was.
    QJsonObject state = standin().state().value("people").toObject();
    state["enabled"] = false;
    standin().setState({{"people", state}});
    showBrowser();
    showDestination(LibraryDestination::people());
    EXPECT_EQ(peoplePage().state(), SharePeopleState::disabled);
    ASSERT_TRUE(browser->contentHeader()->peopleEntries().contains("Enable People"));

    vm->signOut();
    ASSERT_TRUE(waitUntil([&] { return !vm->isConnected() && !vm->isBusy(); }));
    // Lets remaining sign-out work finish before the log is marked, so that it cannot be taken for
    // a request from the menu.
    spin(50);
    clearLog();
    // The entry is found by its text. If it were gone after sign-out, nothing would be triggered
    // and the wait for the error would fail.
    for (QAction* action : browser->contentHeader()->peopleMenu()->actions())
        if (action->text() == "Enable People")
            action->trigger();
    ASSERT_TRUE(waitUntil([&] { return browser->error().has_value(); }));
    EXPECT_EQ(browser->error()->toStdString(), "Corvel Share session is not signed in.");
    spin(100);
    // Compares the length of the whole log with the mark, so a request outside the library paths
    // would be noticed as well.
    EXPECT_TRUE(requestLines().size() == logMark) << "nothing is sent";
}

TEST_F(ShareLibraryPagesTest, LinksPageCopiesAndAFailedRevokeKeepsTheRow)
{
    // The link times are in seconds relative to now: ln-trip runs for another 86400 seconds, one
    // day, while ln-old ended 10 seconds ago.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    standin().setState({{"links", QJsonArray{
        QJsonObject{{"id", "ln-trip"}, {"token", "tok-Trip-7Q"}, {"item_ids", QJsonArray{"it-1", "it-2"}}, {"label", "Trip"},
                    {"expires_at", now + 86400}, {"created_at", now}, {"space_id", QJsonValue::Null}, {"revoked", 0}},
        QJsonObject{{"id", "ln-old"}, {"token", "tok-Old-3X"}, {"item_ids", QJsonArray{"it-1"}}, {"label", ""},
                    {"expires_at", now - 10}, {"created_at", now - 90000}, {"space_id", QJsonValue::Null}, {"revoked", 0},
                    {"download_count", 2}}}}});
    showBrowser();
    showDestination(LibraryDestination::links());
    ASSERT_TRUE(linksPage().isVisible());
    ASSERT_EQ(linksPage().rows().size(), 2u);
    EXPECT_EQ(browser->destinationSubtitle().value_or(""), "2 active links");
    // This pointer is used again for the revoke below, so copying the other link must not rebuild
    // the rows in between.
    ShareDownloadLinkRow* old = linksPage().rows()[1];
    EXPECT_EQ(old->titleLabel()->text(), "beach.jpg") << "no label: the first item's name";
    // ln-old is past its expiry, which turns off copying; its revoke button is still used further
    // down.
    EXPECT_FALSE(old->copyButton()->isEnabled());
    keepScreenshot(*browser, "library-download-links");

    linksPage().rows()[0]->copyButton()->click();
    ASSERT_TRUE(waitUntil([&] { return browser->notice().has_value(); }));
    EXPECT_EQ(browser->notice()->toStdString(), "Download link copied.");
    // The copied link is the server's web origin followed by /d/ and the token, not the link's id.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), standin().webOrigin().toString() + "/d/tok-Trip-7Q");

    standin().addFault({{"method", "DELETE"}, {"path", "/api/download-links/ln-old"}, {"status", 403},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "forbidden"}, {"message", "Not your link."}}}}}});
    clearLog();
    old->revokeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return browser->error().has_value(); }));
    EXPECT_EQ(browser->error()->toStdString(), "Corvel Share returned HTTP 403: Not your link.");
    settleBrowser();
    // One DELETE and nothing else: the refused revoke is not tried again, and the links are not
    // listed again.
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"DELETE /api/download-links/ln-old"}));
    EXPECT_EQ(linksPage().rows().size(), 2u);
    keepScreenshot(*browser, "library-download-links-revoke-failed");
}

} // namespace
} // namespace quillfern::test
