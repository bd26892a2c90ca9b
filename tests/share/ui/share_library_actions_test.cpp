// What the user does in the library browser, against the stand-in: uploads and their target, "New
// Album", the grid's menu and its Delete, the header's title and subtitle, the grid's columns.
#include "share_library_fixture.h"
#include "share_media_fixtures.h"

#include "quillfern/photos/photo_library.h"
#include "quillfern/share_ui/share_item_views.h"

#include <QDateTime>
#include <QDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

namespace quillfern::test {
namespace {

// A photo of the library; in no space when `space` is null.
QJsonObject fileItem(const char* id, const char* name, const char* space = "sp-gallery")
{
    QJsonObject item{{"id", id}, {"kind", "file"}, {"name", name}, {"mime", "image/jpeg"}, {"size", 100}};
    // Without a space the key is left out altogether rather than set to null.
    if (space)
        item.insert("space_id", space);
    return item;
}

// Adds a photo library of its own to the browser fixture, along with a file chooser and a photo
// picker whose answers the tests set through the members below.
class ShareLibraryActionsTest : public ShareLibraryTest {
protected:
    void SetUp() override
    {
        ShareLibraryTest::SetUp();
        // Opened inside the test's state directory and made the shared one, so photos picked
        // through the browser are looked up here.
        library = photos::PhotoLibrary::open(stateDir.path() / "photos");
        photos::PhotoLibrary::setShared(library);
        library->setAuthorization(photos::AuthorizationStatus::authorized);
        // Comes after the authorization, since the permission is read anew at this point and would
        // otherwise still be the former one.
        probe.refreshPermission();
    }
    // The base is taken down first, while the library is still there. The shared library is then
    // cleared so that the next test does not start with this one.
    void TearDown() override
    {
        ShareLibraryTest::TearDown();
        library.reset();
        photos::PhotoLibrary::setShared(nullptr);
    }

    // The browser with the chooser and the picker of this test.
    ShareLibraryRootView& showBrowserWithPickers()
    {
        // Both actions read the fixture's members when they are called, so a test can change the
        // answer between two uploads without building a new browser.
        ShareViewActions actions;
        // An empty list is how a cancelled chooser looks; the exception is a chooser that could
        // not open at all.
        actions.chooseFiles = [this](QWidget*) -> QStringList {
            if (chooserFails)
                throw std::runtime_error("The chooser could not open.");
            return filesToChoose;
        };
        actions.pickPhotos = [this](QWidget*) { return photosToPick; };
        return showBrowser(std::move(actions));
    }

    // A still photo in the test's photo library; its local identifier.
    QString photoInLibrary(const std::string& name)
    {
        // The name is part of the bytes, so photos with different names also differ in content.
        // They are not decodable images, which the uploads here do not need.
        const std::filesystem::path source = stateDir.path() / ("source-" + name);
        writeFile(source, std::string("still photo bytes of ") + name);
        photos::AssetCreationRequest request;
        request.origin = photos::AssetOrigin::userImport;
        request.resources.push_back({photos::ResourceType::photo, source, name, "public.jpeg"});
        return QString::fromStdString(library->createAsset(request));
    }

    // The names of the items a personal album holds on the server.
    static std::vector<std::string> albumNames(const QString& albumID)
    {
        // Reads the server's state anew on each call. The names come in the order of the album's
        // ids, not of the item list, and an id without an item is skipped.
        const QJsonObject state = standin().state();
        std::vector<std::string> names;
        for (const QJsonValue id : state.value("album_items").toObject().value(albumID).toArray())
            for (const QJsonValue item : state.value("items").toArray())
                if (item.toObject().value("id") == id)
                    names.push_back(item.toObject().value("name").toString().toStdString());
        return names;
    }

    // Triggers an entry of the header's upload menu by its text.
    void upload(const QString& entry)
    {
        ShareLibraryContentHeader& header = *browser->contentHeader();
        // A failed ASSERT leaves this helper and not the test that called it. The message lists
        // the entries that are there.
        ASSERT_TRUE(header.uploadEntries().contains(entry)) << header.uploadEntries().join(", ").toStdString();
        for (QAction* action : header.uploadMenu()->actions())
            if (action->text() == entry) {
                // Returns straight after the trigger, so no action of the menu is touched again
                // once its handler may have changed the menu.
                action->trigger();
                return;
            }
    }

    void waitIdle()
    {
        // Waits first for the view model's operation and then for the loads it sets off in the
        // browser. The long limit is for uploads and downloads; as in upload(), a failure ends
        // just this helper.
        ASSERT_TRUE(waitUntil([&] { return !vm->isBusy(); }, 60000));
        settleBrowser();
    }

    // The menu as the user reads it: one line per entry, a submenu with its entries in brackets,
    // "-" for a divider.
    static QStringList menuLines(const QMenu& menu)
    {
        QStringList lines;
        for (QAction* action : menu.actions()) {
            if (action->isSeparator()) {
                lines.append("-");
            } else if (QMenu* submenu = action->menu()) {
                QStringList names;
                // iconText() is the text without Qt's mnemonic marks, so an entry written "R&&D"
                // for the menu is read as "R&D".
                for (QAction* entry : submenu->actions())
                    names.append(entry->iconText());
                lines.append(action->text() + " [" + names.join(", ") + "]");
            } else {
                lines.append(action->text());
            }
        }
        return lines;
    }
    // Looks at the top level alone and compares the whole text. Null means there is no such entry,
    // which callers check where the entry is in doubt.
    static QAction* entry(const QMenu& menu, const QString& text)
    {
        for (QAction* action : menu.actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }

    // The id has to be among the items shown. The reference points into the browser's own list, so
    // use it at once and do not keep it across a reload.
    const CorvelShareItem& item(const std::string& id)
    {
        const auto found = std::find_if(browser->items().begin(), browser->items().end(),
                                        [&](const CorvelShareItem& candidate) { return candidate.id == id; });
        EXPECT_NE(found, browser->items().end()) << id;
        return *found;
    }

    std::shared_ptr<photos::PhotoLibrary> library;
    // What the chooser returns on its next call; empty stands for a cancelled choice.
    QStringList filesToChoose;
    // Makes the chooser throw before it looks at filesToChoose.
    bool chooserFails = false;
    // What the picker returns: the local identifiers of the picked photos.
    std::optional<std::vector<std::optional<QString>>> photosToPick;
};

TEST_F(ShareLibraryActionsTest, AfterFromFilesOnOneAlbumAPhotosPickGoesToTheAlbumShown)
{
    // Both albums start empty, so whatever they hold later was put there by this test.
    standin().setState({{"albums", QJsonArray{QJsonObject{{"id", "al-a"}, {"name", "Alpha"}, {"item_count", 0}},
                                              QJsonObject{{"id", "al-b"}, {"name", "Beta"}, {"item_count", 0}}}},
                        {"album_items", QJsonObject{{"al-a", QJsonArray{}}, {"al-b", QJsonArray{}}}}});
    ShareLibraryRootView& view = showBrowserWithPickers();
    const std::filesystem::path notes = stateDir.path() / "notes.txt";
    writeFile(notes, std::string("some words to keep\n"));

    // However the chooser ends on album A, it lets go of A: the pick on album B lands in B.
    enum class Chooser { chosen, cancelled, failed };
    struct Case {
        Chooser chooser;
        const char* photo;
        std::vector<std::string> inAlpha; // what album A holds afterwards
    };
    // Album A gets its one file in the first round, and it has to stay the only one. A photo that
    // followed a leftover target would appear here as a second name.
    const Case cases[] = {
        {Chooser::chosen, "CHOSEN.JPG", {"notes.txt"}},
        {Chooser::cancelled, "CANCELLED.JPG", {"notes.txt"}},
        {Chooser::failed, "FAILED.JPG", {"notes.txt"}},
    };
    // Grows by one name per round, since the rounds share one server: after the second it is
    // CHOSEN.JPG, CANCELLED.JPG.
    std::vector<std::string> inBeta;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        view.setDestination(LibraryDestination::personalAlbum("al-a"));
        settleBrowser();
        // Clears what an earlier round left, so the error checked below belongs to this round's
        // chooser.
        view.clearError();
        filesToChoose = c.chooser == Chooser::chosen ? QStringList{QString::fromStdString(notes.string())} : QStringList{};
        chooserFails = c.chooser == Chooser::failed;
        upload("From Files\u2026");
        // The chooser runs inside the trigger, so it has already ended when upload() returns and
        // the target can be checked without waiting.
        EXPECT_FALSE(view.pendingUploadTarget().has_value()) << "the target lasts only while the chooser is open";
        EXPECT_FALSE(view.isChoosingFiles());
        if (c.chooser == Chooser::failed) {
            // The text of the thrown exception reaches the user unchanged.
            EXPECT_EQ(view.error().value_or("none").toStdString(), "The chooser could not open.");
        }
        // The upload to A has to finish before the destination changes, so that its end cannot be
        // mixed up with the upload to B.
        waitIdle();

        view.setDestination(LibraryDestination::personalAlbum("al-b"));
        settleBrowser();
        photosToPick = std::vector<std::optional<QString>>{photoInLibrary(c.photo)};
        upload("From Photos");
        waitIdle();
        EXPECT_FALSE(vm->errorMessage()) << vm->errorMessage().value_or("").toStdString();
        inBeta.push_back(c.photo);
        // A is checked after the photo has gone up, which is when a wrong target would show.
        EXPECT_EQ(albumNames("al-a"), c.inAlpha);
        EXPECT_EQ(albumNames("al-b"), inBeta);
        // The browser reloaded what it shows: the new photo is in B's grid.
        ASSERT_TRUE(waitUntil([&] { return view.items().size() == inBeta.size(); }));
    }
}

TEST_F(ShareLibraryActionsTest, NewAlbumTrimsTheNameCreatesItAndOpensIt)
{
    ShareLibraryRootView& view = showBrowser();
    ShareLibrarySidebar& sidebar = *view.sidebar();

    // Blanks only: nothing is sent and the typed text stays.
    sidebar.activate(sidebar.row("Personal Albums", "New Album"));
    ASSERT_NE(view.newAlbumSheet(), nullptr);
    EXPECT_TRUE(view.destination() == LibraryDestination::photos()) << "\"New Album\" selects nothing";
    view.newAlbumSheet()->findChild<QLineEdit*>("albumName")->setText(" \t ");
    // Empties the request log right before the click, so that it holds just what the click caused.
    clearLog();
    view.newAlbumSheet()->findChild<QPushButton*>("create")->click();
    // There is no event to wait for when nothing is sent, so a fixed pause gives a stray request
    // the time to appear. The sheet closes all the same.
    spin(200);
    EXPECT_EQ(view.newAlbumSheet(), nullptr);
    EXPECT_EQ(view.newAlbumName(), " \t ");
    EXPECT_TRUE(libraryRequests().empty());

    sidebar.activate(sidebar.row("Personal Albums", "New Album"));
    ASSERT_NE(view.newAlbumSheet(), nullptr);
    QLineEdit* field = view.newAlbumSheet()->findChild<QLineEdit*>("albumName");
    // The new sheet takes its text from the name the browser kept.
    EXPECT_EQ(field->text(), " \t ");
    EXPECT_EQ(field->placeholderText(), "Album name");
    field->setText("  Trips  ");
    clearLog();
    view.newAlbumSheet()->findChild<QPushButton*>("create")->click();
    // The destination changes once the album exists, so it is the sign that the whole creation
    // went through.
    ASSERT_TRUE(waitUntil([&] { return view.destination().kind == LibraryDestination::Kind::personalAlbum; }));
    settleBrowser();

    const QJsonArray posts = standin().requests("POST", "/api/library/personal-albums");
    ASSERT_EQ(posts.size(), 1);
    // Compared as a parsed object, so spacing in the body does not matter. The blanks around
    // "Trips" are gone before it is sent.
    EXPECT_EQ(QJsonDocument::fromJson(posts[0].toObject().value("body").toString().toUtf8()).object(),
              (QJsonObject{{"name", "Trips"}}));
    // The service chooses the id, so the test reads it from the destination the browser opened.
    const std::string created = view.destination().id;
    const std::vector<std::string> requests = libraryRequests();
    // Creation, bootstrap and the album's items make at least three. The items may be fetched more
    // than once, which the loop below allows, but nothing else may follow the bootstrap.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "POST /api/library/personal-albums");
    EXPECT_EQ(requests[1], "GET /api/library/bootstrap");
    for (std::size_t i = 2; i < requests.size(); ++i)
        EXPECT_EQ(requests[i], "GET /api/library/personal-albums/" + created + "/items");
    // Cleared after a creation, unlike after the blank name, which was kept for the next sheet.
    EXPECT_EQ(view.newAlbumName(), "");
    EXPECT_EQ(view.destinationTitle(), "Trips");
    EXPECT_EQ(view.contentHeader()->titleLabel()->text(), "Trips");
    EXPECT_EQ(sidebar.rowTitles("Personal Albums"), (QStringList{"Library", "Trips", "New Album"}));
    QTreeWidgetItem* row = sidebar.row("Personal Albums", "Trips");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isSelected()) << "the new album is the selected row";
    // Exactly one, so the row of the former destination has lost its selection.
    EXPECT_EQ(sidebar.list()->selectedItems().size(), 1);
}

TEST_F(ShareLibraryActionsTest, TheGridMenuListsItsEntriesAndDeleteReloadsTheDestinationThenTheBootstrap)
{
    // The roles decide what the shared album menu offers: owner and editor spaces can be targets,
    // while the viewer's space appears in none of the menus below. The drive has a type in place
    // of a kind and is offered like the others.
    standin().setState({{"spaces", QJsonArray{
        QJsonObject{{"id", "sp-gallery"}, {"name", "Holidays"}, {"role", "owner"}, {"kind", "gallery"}},
        QJsonObject{{"id", "sp-team"}, {"name", "Team & Friends"}, {"role", "editor"}, {"kind", "album"}},
        QJsonObject{{"id", "sp-view"}, {"name", "Looking Only"}, {"role", "viewer"}, {"kind", "album"}},
        QJsonObject{{"id", "sp-drive"}, {"name", "Own Drive"}, {"role", "owner"}, {"type", "drive"}}}},
                        {"items", QJsonArray{fileItem("fav", "fav.jpg"), fileItem("loose", "loose.jpg", nullptr),
                                             fileItem("team", "team.jpg", "sp-team")}},
                        {"favorites", QJsonArray{"fav"}},
                        {"albums", QJsonArray{QJsonObject{{"id", "al-default"}, {"name", "Library"}, {"item_count", 0}},
                                              QJsonObject{{"id", "al-r"}, {"name", "R&D"}, {"item_count", 0}}}},
                        {"album_items", QJsonObject{{"al-default", QJsonArray{}}, {"al-r", QJsonArray{}}}}});
    ShareLibraryRootView& view = showBrowser();
    // The favourites may arrive after the items. A menu built too early would offer to add "fav"
    // instead of removing it.
    ASSERT_TRUE(waitUntil([&] { return vm->favoriteItemIDs().count("fav") == 1; }));
    ASSERT_EQ(view.items().size(), 3u);

    struct Case {
        const char* item;
        QStringList lines;
    };
    // The personal albums offered do not depend on the item, so the cases share this entry.
    const QString personal = "Add to Personal Album [Library, R&D]";
    const Case cases[] = {
        // A favourite in Holidays: the other writable spaces, whatever their kind.
        {"fav", {"Open Verified Original", "Remove from Favorites", personal, "Add to Shared Album [Team & Friends, Own Drive]",
                 "-", "Create 7-day Download Link", "-", "Delete"}},
        // In the team album: never its own space.
        {"team", {"Open Verified Original", "Add to Favorites", personal, "Add to Shared Album [Holidays, Own Drive]", "-",
                  "Create 7-day Download Link", "-", "Delete"}},
        // In no space: every owner or editor space.
        {"loose", {"Open Verified Original", "Add to Favorites", personal,
                   "Add to Shared Album [Holidays, Team & Friends, Own Drive]", "-", "Create 7-day Download Link", "-",
                   "Delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        QMenu menu;
        // The menu is filled without being opened, which would otherwise start a loop of its own.
        view.populateItemMenu(menu, item(c.item));
        EXPECT_EQ(menuLines(menu).join(" | ").toStdString(), c.lines.join(" | ").toStdString());
        // The entry carries this mark as a property, apart from its text.
        EXPECT_TRUE(entry(menu, "Delete")->property("destructive").toBool());
    }

    // "Add to Personal Album": the addition, the notice, then the bootstrap with the new counts; a
    // refused addition shows its error and keeps the notice.
    auto addTo = [&](const char* itemID, const QString& albumName) {
        // Builds a new menu on each call, so its entries reflect the state at that moment. The
        // album is matched by the text without mnemonic marks, as in menuLines().
        QMenu menu;
        view.populateItemMenu(menu, item(itemID));
        for (QAction* action : menu.actions())
            if (QMenu* submenu = action->menu(); submenu && action->text() == "Add to Personal Album")
                for (QAction* album : submenu->actions())
                    if (album->iconText() == albumName)
                        album->trigger();
    };
    clearLog();
    addTo("loose", "R&D");
    ASSERT_TRUE(waitUntil([&] { return view.notice().has_value(); }));
    // The notice appears before the bootstrap is requested, so waiting for the notice alone would
    // find one request in the log instead of two.
    ASSERT_TRUE(waitUntil([&] { return libraryRequests().size() == 2; }));
    settleBrowser();
    EXPECT_EQ(view.notice()->toStdString(), "Added to R&D.");
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"POST /api/library/personal-albums/al-r/items",
                                                           "GET /api/library/bootstrap"}));
    standin().addFault({{"method", "POST"}, {"path", "/api/library/personal-albums/al-default/items"}, {"status", 404},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "album_not_found"}, {"message", "Album not found."}}}}}});
    clearLog();
    addTo("loose", "Library");
    ASSERT_TRUE(waitUntil([&] { return view.error().has_value(); }));
    settleBrowser();
    EXPECT_EQ(view.error()->toStdString(), "Corvel Share returned HTTP 404: Album not found.");
    EXPECT_EQ(view.notice()->toStdString(), "Added to R&D.");
    // Just the refused POST: without an addition the counts have not changed, and no bootstrap
    // follows.
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"POST /api/library/personal-albums/al-default/items"}));
    // The deletion below has to end without an error, so the refused addition's error must not be
    // left standing.
    view.clearError();

    // Delete: the deletion, then the shown destination, then the bootstrap.
    QMenu menu;
    view.populateItemMenu(menu, item("team"));
    clearLog();
    entry(menu, "Delete")->trigger();
    // The bootstrap is the last of the three requests, so once it ends the log the other two are
    // in it as well.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> requests = libraryRequests();
        return !requests.empty() && requests.back() == "GET /api/library/bootstrap";
    }));
    settleBrowser();
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"DELETE /api/items/team", "GET /api/library/photos?sort=capture&type=all",
                                                           "GET /api/library/bootstrap"}));
    EXPECT_FALSE(view.error().has_value());

    // A refused deletion shows its error and reloads nothing.
    standin().addFault({{"method", "DELETE"}, {"path", "/api/items/fav"}, {"status", 403},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "forbidden"}, {"message", "Not yours."}}}}}});
    QMenu refused;
    view.populateItemMenu(refused, item("fav"));
    clearLog();
    entry(refused, "Delete")->trigger();
    ASSERT_TRUE(waitUntil([&] { return view.error().has_value(); }));
    settleBrowser();
    EXPECT_EQ(view.error()->toStdString(), "Corvel Share returned HTTP 403: Not yours.");
    // The single DELETE shows that neither the destination nor the bootstrap was fetched again.
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"DELETE /api/items/fav"}));
}

// Each action of the grid's menu holds the browser and the view model while it runs and lets go of
// them once when it ends. (The download link's action let go twice: the view model was left with one
// owner too few and the browser's tracking block was freed while the browser still used it, which at
// quit showed as "shared QObject was deleted directly" and a corrupted heap.)
TEST_F(ShareLibraryActionsTest, AGridMenuActionLetsGoOfTheBrowserAndTheViewModelOnceWhenItEnds)
{
    standin().setState({{"spaces", QJsonArray{QJsonObject{{"id", "sp-gallery"}, {"name", "Holidays"}, {"role", "owner"}, {"kind", "gallery"}}}},
                        {"items", QJsonArray{fileItem("one", "one.jpg"), fileItem("two", "two.jpg")}},
                        {"albums", QJsonArray{QJsonObject{{"id", "al-r"}, {"name", "R&D"}, {"item_count", 0}}}},
                        {"album_items", QJsonObject{{"al-r", QJsonArray{}}}}});
    ShareLibraryRootView& view = showBrowser();
    ASSERT_EQ(view.items().size(), 2u);

    struct Case {
        const char* entry;
        const char* submenuEntry; // in the entry's submenu, or null
        const char* item;
        // Tells when the visible work of the action is done. Its coroutine may still hold its
        // owners for a moment longer.
        std::function<bool()> ended;
    };
    // Order matters: item "two" is added to an album before the last case deletes it. The two
    // notices differ, so the one left by the first case cannot satisfy the third.
    const Case cases[] = {
        {"Create 7-day Download Link", nullptr, "one", [&] { return view.notice() == QStringLiteral("Download link copied."); }},
        {"Add to Favorites", nullptr, "one", [&] { return vm->favoriteItemIDs().count("one") == 1; }},
        {"Add to Personal Album", "R&D", "two", [&] { return view.notice() == QStringLiteral("Added to R&D."); }},
        {"Delete", nullptr, "two", [&] {
             const std::vector<std::string> requests = libraryRequests();
             return !requests.empty() && requests.back() == "GET /api/library/bootstrap";
         }},
    };
    // Nothing of the browser runs: no load, no operation, no thumbnail (each holds the view model).
    auto quiet = [&] {
        return waitUntil([&] { return !view.loading() && !vm->isBusy() && view.thumbnailLoader()->runningLoads() == 0; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_TRUE(quiet());
        // Taken while nothing runs, so it counts the lasting owners alone. Afterwards a lower
        // number means something was let go twice, a higher one that something is still held.
        const long owners = vm.use_count();
        view.clearError();
        // The end of the deletion is read from the log, so requests of the earlier rounds have to
        // be gone.
        clearLog();
        {
            // The menu lives in this block alone and is gone before the owners are counted, so
            // nothing its actions hold is included.
            QMenu menu;
            view.populateItemMenu(menu, item(c.item));
            QAction* action = entry(menu, c.entry);
            ASSERT_NE(action, nullptr);
            if (c.submenuEntry) {
                ASSERT_NE(action->menu(), nullptr);
                // Set to null before the search, so an absent submenu entry fails the check below
                // instead of triggering the outer entry.
                action = nullptr;
                for (QAction* inner : entry(menu, c.entry)->menu()->actions())
                    if (inner->iconText() == c.submenuEntry)
                        action = inner;
                ASSERT_NE(action, nullptr);
            }
            action->trigger();
        }
        ASSERT_TRUE(waitUntil(c.ended));
        ASSERT_TRUE(quiet());
        EXPECT_FALSE(view.error().has_value());
        // What is still running of the action ends; then the view model has its owners of before.
        waitUntil([&] { return vm.use_count() == owners; }, 10000);
        EXPECT_EQ(vm.use_count(), owners);
    }

    // The browser goes with nothing of Qt's tracking of it left dangling.
    static QStringList warnings;
    // The handler is a plain function pointer and its lambda can capture nothing, so the list is
    // static. It therefore has to be emptied in case the test runs more than once in a process.
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        warnings.append(message);
    });
    // Destroyed while the handler is in place, because Qt prints the warning during the
    // destruction. The former handler returns right after.
    browser.reset();
    qInstallMessageHandler(previous);
    EXPECT_FALSE(warnings.join('\n').contains("shared QObject was deleted directly")) << warnings.join('\n').toStdString();
}

TEST_F(ShareLibraryActionsTest, AClickOnATileOpensTheVerifiedOriginalByTheItemsName)
{
    const QByteArray photo = jpegOf(Qt::red, QSize(320, 240));
    const QByteArray archive = archiveBytes(Qt::green);
    auto withSize = [](QJsonObject item, qsizetype size) {
        // Replaces the fixed 100 bytes of fileItem() with the real length, so that the item and
        // its stored original agree.
        item["size"] = size;
        return item;
    };
    standin().setState({{"items", QJsonArray{withSize(fileItem("sunset", "sunset.jpg"), photo.size()),
                                             withSize(fileItem("beach", "Beach.KESTRUM"), archive.size())}},
                        {"originals", QJsonObject{{"sunset", QJsonObject{{"data_b64", QString::fromLatin1(photo.toBase64())}}},
                                                  {"beach", QJsonObject{{"data_b64", QString::fromLatin1(archive.toBase64())}}}}}});
    // The opener comes with the actions, as the section hands them to the browser.
    std::vector<QUrl> openedUrls;
    std::vector<std::filesystem::path> openedArchives;
    ShareViewActions actions;
    actions.opener.openUrl = [&](const QUrl& url) { openedUrls.push_back(url); };
    // The outer lambda is no coroutine: it notes the path during the call. The task comes from an
    // inner one without captures, so no coroutine depends on a lambda that may be gone.
    actions.opener.openArchive = [&](std::filesystem::path path) -> QCoro::Task<void> {
        openedArchives.push_back(path);
        return []() -> QCoro::Task<void> { co_return; }();
    };
    ShareLibraryRootView& view = showBrowser(std::move(actions));
    ShareGalleryView& grid = *view.itemGrid();
    auto click = [&](const std::string& id) {
        // The click goes to the viewport, which is the widget that receives the mouse in a Qt item
        // view and whose coordinates visualRect() uses.
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(view.itemModel()->indexOf(id)).center());
    };

    click("sunset");
    // Checked before the event loop runs again, so the message has to be set within the click
    // itself.
    EXPECT_EQ(vm->statusMessage(), "Downloading original\u2026");
    waitIdle();
    ASSERT_EQ(openedUrls.size(), 1u) << vm->errorMessage().value_or("").toStdString();
    // The URL names a local file, and its length is compared with the original's.
    EXPECT_EQ(readFile(openedUrls[0].toLocalFile().toStdString()).size(), std::size_t(photo.size()));
    EXPECT_TRUE(openedArchives.empty());

    // An archive by its name on the service, whatever its letters' case: the archive viewer.
    click("beach");
    waitIdle();
    ASSERT_EQ(openedArchives.size(), 1u) << vm->errorMessage().value_or("").toStdString();
    EXPECT_EQ(readFile(openedArchives[0]).size(), std::size_t(archive.size()));
    // Still the one URL from the photo, so the archive was not handed to both openers.
    EXPECT_EQ(openedUrls.size(), 1u);
}

// The archive viewer fails on a downloaded archive: a window-modal alert shows the failure as plain
// text and returns at once (the test's own loop keeps running while it is up), whatever was thrown.
TEST_F(ShareLibraryActionsTest, AnArchiveTheViewerCannotOpenShowsAWindowModalAlert)
{
    const QByteArray archive = archiveBytes(Qt::green);
    QJsonObject beach = fileItem("beach", "Beach.kestrum");
    beach["size"] = archive.size();
    standin().setState({{"items", QJsonArray{beach}},
                        {"originals", QJsonObject{{"beach", QJsonObject{{"data_b64", QString::fromLatin1(archive.toBase64())}}}}}});
    enum class Thrown { standard, other };
    // Captured by reference below, so each round chooses what is thrown without a new browser.
    Thrown thrown = Thrown::standard;
    ShareViewActions actions;
    actions.opener.openArchive = [&](std::filesystem::path) {
        // The value is passed as a parameter and so copied into the coroutine, which has no
        // captures to outlive. Because this is a coroutine, the exception is kept in its task and
        // comes out where the task is awaited, not at the call.
        return [](Thrown what) -> QCoro::Task<void> {
            if (what == Thrown::standard)
                throw std::runtime_error("<b>Damaged</b> archive: <img src=\"/etc/hostname\">");
            throw 42;
            // Not reached, but the keyword is what makes this lambda a coroutine.
            co_return;
        }(thrown);
    };
    ShareLibraryRootView& view = showBrowser(std::move(actions));
    ShareGalleryView& grid = *view.itemGrid();

    struct Case {
        Thrown thrown;
        QString text;
    };
    // The markup has to come out letter for letter. The thrown int has no message to show, so a
    // general text takes its place.
    const Case cases[] = {
        {Thrown::standard, "<b>Damaged</b> archive: <img src=\"/etc/hostname\">"},
        {Thrown::other, "An unknown error occurred."},
    };
    for (const Case& c : cases) {
        thrown = c.thrown;
        // An alert run in a loop of its own would hold the click's handling until this closes it.
        bool closedByTimer = false;
        // If the click did block, the test would hang; the timer closes the alert after 20 seconds
        // and leaves a flag that fails the test instead.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                closedByTimer = true;
                modal->close();
            }
        });
        guard.start(20000);
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(view.itemModel()->indexOf("beach")).center());
        // Turns null when the alert is deleted, which is how the end of the round sees it go.
        QPointer<QMessageBox> alert;
        ASSERT_TRUE(waitUntil([&] {
            // Searched again on each poll, because the alert does not exist until the download has
            // finished and the viewer has failed.
            alert = view.findChild<QMessageBox*>("errorAlert");
            return alert && alert->isVisible();
        }, 20000)) << "no alert while the loop ran";
        guard.stop();
        EXPECT_FALSE(closedByTimer);
        EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
        // The alert belongs to the browser's own window, which is the one a window-modal dialog
        // blocks.
        EXPECT_EQ(alert->parentWidget()->window(), view.window());
        EXPECT_EQ(alert->textFormat(), Qt::PlainText);
        EXPECT_EQ(alert->text(), c.text);
        // The operation has to end while the alert is still open, so it does not wait for the
        // user's answer.
        waitIdle();
        EXPECT_FALSE(vm->isBusy());
        alert->button(QMessageBox::Ok)->click();
        // The next round looks for an alert by the same object name and would find this one if it
        // were still there.
        EXPECT_TRUE(waitUntil([&] { return alert.isNull(); })) << "a closed alert is deleted";
    }
}

TEST_F(ShareLibraryActionsTest, HeaderTitleAndSubtitleFollowTheDestinationAndItsAnswer)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto link = [now](const char* id, int revoked) {
        return QJsonObject{{"id", id}, {"token", QString("tok-") + id}, {"item_ids", QJsonArray{"it-1"}}, {"label", id},
                           {"expires_at", now + 86400}, {"created_at", now}, {"space_id", QJsonValue::Null},
                           {"revoked", revoked}};
    };
    // "al-gone" and "pe-gone" have items but are in no list of albums or people, which gives them
    // the general titles below. "al-blank" is listed with an empty name, and that stays empty
    // rather than becoming "Personal Album".
    standin().setState({{"albums", QJsonArray{QJsonObject{{"id", "al-default"}, {"name", "Library"}, {"item_count", 1}},
                                              QJsonObject{{"id", "al-blank"}, {"name", ""}, {"item_count", 0}}}},
                        {"album_items", QJsonObject{{"al-default", QJsonArray{"it-1"}}, {"al-blank", QJsonArray{}},
                                                    {"al-gone", QJsonArray{"it-1", "it-2"}}}},
                        {"person_items", QJsonObject{{"pe-1", QJsonArray{"it-1"}}, {"pe-gone", QJsonArray{"it-1", "it-2"}}}},
                        {"links", QJsonArray{link("ln-live", 0), link("ln-revoked", 1)}},
                        {"clusters", QJsonArray{}}});
    ShareLibraryRootView& view = showBrowser();

    using D = LibraryDestination;
    struct Case {
        D destination;
        const char* title;
        std::optional<const char*> subtitle;
    };
    // The order is part of the test, since "pe-gone" is shown once before People has loaded and
    // once after. Items have a singular, "1 item", while one person still reads "1 people". The
    // revoked link is not counted among the active ones.
    const Case cases[] = {
        {D::photos(), "Photos", "2 items"},
        // The person is not among People before People was loaded, nor after it when it is not listed.
        {D::person("pe-gone"), "Person", "2 items"},
        {D::people(), "People", "1 people"},
        {D::person("pe-1"), "Ada", "1 item"},
        {D::person("pe-gone"), "Person", "2 items"},
        {D::personalAlbum("al-default"), "Library", "1 item"},
        {D::personalAlbum("al-blank"), "", "0 items"},
        {D::personalAlbum("al-gone"), "Personal Album", "2 items"},
        {D::recent(), "Recent Uploads", "2 items"},
        {D::favorites(), "Favorites", "1 item"},
        {D::links(), "Download Links", "1 active link"},
        {D::map(), "Map", "0 location clusters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        view.setDestination(c.destination);
        // One browser goes through all the cases, so without settling, the answer for the former
        // destination could still be the one on show.
        settleBrowser();
        EXPECT_FALSE(view.error().has_value()) << view.error().value_or("").toStdString();
        EXPECT_EQ(view.destinationTitle().toStdString(), c.title);
        EXPECT_EQ(view.destinationSubtitle(), c.subtitle ? std::optional<QString>(*c.subtitle) : std::nullopt);
        ShareLibraryContentHeader& header = *view.contentHeader();
        EXPECT_EQ(header.titleLabel()->text().toStdString(), c.title);
        // Asks whether the label would be visible if the browser were, so the result does not
        // depend on the window itself being on screen.
        EXPECT_EQ(header.subtitleLabel()->isVisibleTo(&view), c.subtitle.has_value());
        if (c.subtitle) {
            EXPECT_EQ(header.subtitleLabel()->text().toStdString(), *c.subtitle);
        }
        // A person is the one destination here with a way back.
        EXPECT_EQ(header.backButton()->isVisibleTo(&view), c.destination.kind == D::Kind::person);
    }
}

TEST_F(ShareLibraryActionsTest, GridWidthGivesColumnsAndSide)
{
    struct Case {
        double width;
        int columns;
        double side;
    };
    // The values follow from 8 taken off the width for the margins and gaps of 3: the columns are
    // (width - 5) / 131 rounded down, at least 1, and the side is what is left, shared out. For
    // 300 that is 2 columns of (300 - 8 - 3) / 2 = 144.5. At 266 one column would be 258 wide and
    // is cut to 220, while 267 gives 2 of 128.
    const Case cases[] = {
        {100, 1, 92}, {250, 1, 220}, {300, 2, 144.5}, {1000, 7, 139.142857},
        // Nothing usable still gives one tile of side 1.
        {0, 1, 1}, {-50, 1, 1}, {8.5, 1, 1},
        // Under two columns' worth: one column, at most 220 wide; from 267 on, two.
        {139, 1, 131}, {266, 1, 220}, {267, 2, 128}, {270, 2, 129.5}, {2000, 15, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const ShareGalleryMetrics metrics = libraryGridMetrics(c.width);
        EXPECT_EQ(metrics.columns, c.columns);
        // The tolerance covers 139.142857, which is 974 / 7 cut off after six decimals.
        EXPECT_NEAR(metrics.side, c.side, 1e-5);
    }

    // The grid on screen lays out that many tiles in its first row, each of that side.
    standin().setState({{"items", [] {
                             QJsonArray items;
                             // Twenty tiles are more than one row can hold: even the full 1100
                             // would give 8 columns, so the first row is filled and others follow.
                             for (int i = 0; i < 20; ++i)
                                 items.append(fileItem(qPrintable(QString("g-%1").arg(i)), qPrintable(QString("g%1.jpg").arg(i))));
                             return items;
                         }()}});
    ShareLibraryRootView& view = showBrowser({}, QSize(1100, 700));
    ShareGalleryView& grid = *view.itemGrid();
    ASSERT_EQ(grid.model()->rowCount(), 20);
    // Measured from the grid itself, because the sidebar takes part of the window's width.
    const ShareGalleryMetrics metrics = libraryGridMetrics(grid.galleryWidth());
    EXPECT_EQ(grid.metrics(), metrics);
    // With a single column, the count below would say little about how tiles are laid side by
    // side.
    ASSERT_GE(metrics.columns, 2);
    // Tiles of one row share their top edge, so counting those level with the first tile gives the
    // number of columns on screen.
    const int firstTop = grid.visualRect(grid.model()->index(0, 0)).top();
    int inFirstRow = 0;
    for (int row = 0; row < grid.model()->rowCount(); ++row)
        if (grid.visualRect(grid.model()->index(row, 0)).top() == firstTop)
            ++inFirstRow;
    EXPECT_EQ(inFirstRow, metrics.columns);
}

} // namespace
} // namespace quillfern::test
