// The sharing section in the main window's place: the container and its view model, the session
// screen and sign-in sheet with real WebEngine against the HTTPS stand-in, the toolbars' controls
// by state, a lost session in an open album, Cancel, and leaving the section while work runs.
#include "saved_session.h"
#include "screen_support.h"
#include "share_ui_test_support.h"
#include "standin.h"
#include "test_support.h"

#include "quillfern/photos/photo_library.h"
#include "quillfern/share/cookie_jar.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/uploads.h"
#include "quillfern/share/web_cookies.h"
#include "quillfern/share_ui/share_album_page.h"
#include "quillfern/share_ui/share_library_map.h"
#include "quillfern/share_ui/share_library_root_view.h"
#include "quillfern/share_ui/share_login_sheet.h"
#include "quillfern/share_ui/share_session_screen.h"
#include "quillfern/share_ui/share_view.h"
#include "quillfern/share_ui/system_browser.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace quillfern;
using namespace quillfern::test;

namespace {

CorvelStandin& standin()
{
    return CorvelStandin::shared();
}

// The names that toolbarAction() is asked for in the state table test. The test walks this list
// and not a row's own list, so a control that a row leaves out is checked to be hidden. A new
// toolbar control goes unchecked until its name is added here.
const QStringList kToolbarControls{
    "Back", "Share Section", "Refresh Albums", "Share Options", "Sign Out", "Version", "Upload from Photos",
    "Allow Photos Access", "Upload Files", "Done", "Album Options", "View", "Photos", "Details", "Sort",
    "Capture Time", "Added Time", "Select Items", "Refresh Album"};

// Gives each test its own photo library in a temporary folder and installs it as the shared one.
// The tests that need no service use this fixture directly and drive the view model through its
// setters.
class ShareSectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = photos::PhotoLibrary::open(folder / "library");
        photos::PhotoLibrary::setShared(library);
    }
    // Takes the library out of the shared slot before the members are destroyed, so the slot does
    // not keep pointing at a library in a folder that is about to go.
    void TearDown() override { photos::PhotoLibrary::setShared(nullptr); }

    // Declared before the library on purpose: members are destroyed in reverse order, so this
    // fixture's reference to the library is dropped before the folder object goes.
    TempDir folder;
    std::shared_ptr<photos::PhotoLibrary> library;
};

// The section against the stand-in, shown in a window.
class ShareSectionServiceTest : public ShareSectionTest {
protected:
    // Runs once for a test suite, before its first test. ShareSectionLibraryTest inherits it and
    // is a suite of its own, so it runs there once more.
    static void SetUpTestSuite() { standin().trustInWebEngine(); }
    void SetUp() override
    {
        ShareSectionTest::SetUp();
        standin().reset();
        QSettings().setValue("corvel.share.origin", standin().webOrigin().toString());
        QSettings().setValue("corvel.share.mediaOrigin", standin().mediaOrigin().toString());
        // Replaces the opener with one that does nothing, so no test on this fixture starts a real
        // browser. The call hands back the opener that was installed, which TearDown puts back.
        previousOpener = setSystemBrowserOpener([](const QUrl&) {});
    }
    void TearDown() override
    {
        // The container goes first, while the replaced opener and the shared photo library are
        // still in place for whatever its destruction touches. The base TearDown, which clears the
        // shared library, therefore comes last.
        container.reset();
        setSystemBrowserOpener(std::move(previousOpener));
        ShareSectionTest::TearDown();
    }

    // A new container (as when the section is selected), shown at the main window's page size.
    ShareView& enterSection()
    {
        // The new container is built before the assignment destroys the old one, so for a moment
        // both exist. A ShareView reference from an earlier call must not be used after this line.
        container = std::make_unique<ShareContainerView>(probe);
        container->resize(880, 700);
        container->show();
        EXPECT_TRUE(container->shareView());
        ShareView& view = *container->shareView();
        QObject::connect(view.shareViewModel().get(), &ShareViewModel::statusMessageChanged, &view, [this, &view] {
            statuses.append(view.shareViewModel()->statusMessage());
        });
        return view;
    }
    // Looks the view model up through the container on each call, so a wait predicate that calls
    // it follows the section entered last. It must not be called between container.reset() and the
    // next enterSection().
    ShareViewModel& vm() { return *container->shareView()->shareViewModel(); }
    // Waits for isBusy() to turn false and returns whether it did within the time. It tells
    // something only when the work has already made the view model busy; called too early, it can
    // succeed before the work begins.
    bool waitIdle(int ms = 30000)
    {
        return waitUntil([&] { return !vm().isBusy(); }, ms);
    }

    // Declared before the container, which is constructed with it, so the probe is still alive if
    // the container is destroyed only with the fixture's members.
    ProbeViewModel probe;
    std::unique_ptr<ShareContainerView> container;
    QStringList statuses;
    SystemBrowserOpener previousOpener;
};

// An upload into the open album as the section's uploads run it: through the runner, on the view
// model's client, with the operation's cancellation.
QCoro::Task<void> uploadIntoGallery(std::shared_ptr<ShareViewModel> vm, std::filesystem::path file, ShareOperationPtr operation)
{
    // A local of the coroutine, so it stays in the frame across the co_await below and outlives
    // the upload task made from it. The parameters live in the same frame: the shared pointer
    // taken by value keeps the view model alive until the upload ends, even when the section is
    // gone.
    CorvelShareUploader uploader(vm->client());
    QCoro::Task<CorvelUploadFinalizeOutcome> upload =
        uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL(), {}, operation->token());
    co_await std::move(upload);
    // Stands between the awaited upload and the status text, so "Uploaded" is set only once the
    // cancellation check has been passed.
    operation->checkCancellation();
    vm->setStatusMessage("Uploaded");
}

QWebEngineView* sheetWebView(ShareLoginSheet& sheet)
{
    // Gives null if the login view's widget is not a QWebEngineView. The callers use the result
    // without checking it, so the sheet has to be built on WebEngine for these tests.
    return qobject_cast<QWebEngineView*>(sheet.loginView()->webView());
}

// The library as the section shows it, against the stand-in, with a session of the first account
// (whose library keeps its photos in the saved order, stills only).
class ShareSectionLibraryTest : public ShareSectionServiceTest {
protected:
    void SetUp() override
    {
        ShareSectionServiceTest::SetUp();
        QSettings().setValue("share.map.tileURLTemplate", "https://127.0.0.1:9/{z}/{x}/{y}.png"); // never the public server
        // "saved" and "still" are chosen because they differ from the capture order and the "all"
        // filter that the library shows after a sign-out. A preference left over from this account
        // can then be told from a default.
        standin().setState({{"preferences", QJsonObject{{"photos_sort", "saved"}, {"photos_filter", "still"},
                                                        {"people_enabled", true}}}});
    }

    // The cast is unchecked and relies on libraryPage() being a ShareLibraryRootView. Inside this
    // fixture the name hides the photo library member inherited from ShareSectionTest.
    ShareLibraryRootView& library(ShareView& view) { return *static_cast<ShareLibraryRootView*>(view.libraryPage()); }
    // Searches the library page's object tree for the map model and dereferences the result at
    // once, so the model must be a descendant of that page.
    ShareLibraryMapModel& mapModel(ShareView& view) { return *library(view).findChild<ShareLibraryMapModel*>(); }

    // Enters the section with a session of the first account, on the library.
    ShareView& enterSignedIn()
    {
        // The cookie has to be saved before the section is entered, because the automatic restore
        // begins with the new section and looks for a saved session then.
        saveSessionCookie(standin().webOrigin(), standin().createSession("acct-1").cookie);
        ShareView& view = enterSection();
        // These checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a
        // value and so compile only in functions returning void. A failure here is recorded and
        // the test goes on with the view.
        EXPECT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));
        EXPECT_EQ(view.currentPage(), view.libraryPage());
        EXPECT_TRUE(settled(view));
        return view;
    }
    // The session screen's "Retry Saved Session" with a session of `account` saved.
    void signInAs(ShareView& view, const QString& account)
    {
        // Saved before the click, since the retry connects with whatever session is saved at that
        // moment.
        saveSessionCookie(standin().webOrigin(), standin().createSession(account).cookie);
        // An ASSERT that fails here leaves only this helper, not the test that called it. The
        // callers follow up with ASSERT_TRUE(settled(view)), which stops them if the sign-in did
        // not lead to a loaded library.
        ASSERT_EQ(view.currentPage(), view.sessionScreen());
        QTest::mouseClick(view.sessionScreen()->retryButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));
        ASSERT_EQ(view.currentPage(), view.libraryPage());
    }
    // Waits for the library to be loaded and to stay so. A first load can be followed by another
    // that starts from the event loop, so after the first wait it lets events run for 100 ms and
    // then waits for loading() to end again. It returns false if either wait runs out.
    bool settled(ShareView& view)
    {
        ShareLibraryRootView& browser = library(view);
        const bool done = waitUntil([&] { return browser.bootstrap().has_value() && !browser.loading(); });
        spin(100);
        return done && waitUntil([&] { return !browser.loading(); });
    }
    bool show(ShareView& view, const LibraryDestination& destination)
    {
        library(view).setDestination(destination);
        // Lets the event loop run so that a load started by the new destination has set loading()
        // before the wait. Without the pause the wait could succeed at once on the state of the
        // previous destination.
        spin(50);
        return waitUntil([&] { return !library(view).loading(); });
    }

    // The stand-in's data as the second account sees it: other photos, another personal album,
    // another person, another place on the map, no favourites and the default order and filter.
    static void becomeSecondAccount()
    {
        // The one photo of the second account. Its id, it-b1, is used again below as the album's
        // item, the person's cover and item, and the map cluster's item, so each place shows the
        // same recognisable content. The capture time does not fit in 32 bits; the qint64 cast
        // selects that QJsonValue constructor, where a plain long would be ambiguous on 64-bit
        // Linux.
        const QJsonObject harbour{{"id", "it-b1"}, {"kind", "file"}, {"name", "harbour.jpg"}, {"mime", "image/jpeg"},
                                  {"size", 1024}, {"space_id", "sp-gallery"}, {"capture_time", qint64(1710000000000)}};
        standin().setState({
            {"items", QJsonArray{harbour}},
            {"albums", QJsonArray{QJsonObject{{"id", "al-second"}, {"name", "Second Album"}, {"item_count", 1}, {"created_at", 2}}}},
            {"album_items", QJsonObject{{"al-second", QJsonArray{"it-b1"}}}},
            {"people", QJsonObject{{"enabled", true}, {"mode", "auto"},
                                   {"people", QJsonArray{QJsonObject{{"id", "pe-9"}, {"name", "Grace"}, {"pinned", 0},
                                                                     {"face_count", 2}, {"cover_item_id", "it-b1"}}}}}},
            {"person_items", QJsonObject{{"pe-9", QJsonArray{"it-b1"}}}},
            {"clusters", QJsonArray{QJsonObject{{"id", "cl-9"}, {"latitude", 35.68}, {"longitude", 139.69}, {"count", 1},
                                                {"item_id", "it-b1"}}}},
            {"favorites", QJsonArray{}},
            {"preferences", QJsonObject{{"photos_sort", "capture"}, {"photos_filter", "all"}, {"people_enabled", true}}},
        });
    }
};

// Keeps the order and any duplicates, so comparing the result with a list checks order and count
// as well as membership.
std::vector<std::string> itemIDs(const ShareItemList& items)
{
    std::vector<std::string> ids;
    for (const CorvelShareItem& item : items)
        ids.push_back(item.id);
    return ids;
}

} // namespace

// One view and one view model serve all rows, so each row also tests the change from the row
// before it. The state is put in through setters and no service takes part. Visibility is compared
// for each control in kToolbarControls; the enabled state is compared only for those that are
// visible.
TEST_F(ShareSectionTest, ToolbarControlsFollowTheStateTable)
{
    ProbeViewModel probe;
    std::shared_ptr<ShareViewModel> vm = ShareViewModel::create();
    ShareView view(vm, probe);
    view.resize(880, 600);
    view.show();

    // One state of the section and the toolbar expected for it. "visible" is the exact set of
    // controls shown, and "disabled" names those among them that must be greyed out, so an empty
    // "disabled" means that all the visible ones are enabled.
    struct Row {
        const char* name;
        bool connected;
        ShareRootSection section;
        const char* role; // the open album's role; nullptr: no album open; "?" an album not listed
        bool selecting;
        photos::AuthorizationStatus permission;
        bool busy;
        QStringList visible;
        QStringList disabled;
    };
    using A = photos::AuthorizationStatus;
    // The eight controls that an open album shows whatever the role, as long as no selection is
    // being made.
    const QStringList albumMenu{"Album Options", "View", "Photos", "Details", "Sort", "Capture Time", "Added Time", "Refresh Album"};
    // The twelve controls of an album that can be written to while Photos access is granted. The
    // rows with access denied or undecided spell out their own list, because there "Allow Photos
    // Access" stands in for "Upload from Photos".
    const QStringList writableAlbum = QStringList{"Back", "Upload from Photos", "Upload Files", "Select Items"} + albumMenu;
    // The rows fix some rules that are easy to break. Limited access counts as access. An open
    // album decides the controls even when the root section is the library, as in the editor row.
    // Being busy disables uploads and refreshes but leaves "Select Items" enabled. Roles are
    // compared with their case, so "Owner" gets the viewer's controls. While selecting, neither
    // role, permission nor busy state changes the two controls shown.
    const std::vector<Row> rows{
        {"signed out", false, ShareRootSection::library, nullptr, false, A::authorized, false, {}, {}},
        {"signed out, busy", false, ShareRootSection::albums, nullptr, false, A::authorized, true, {}, {}},
        {"library", true, ShareRootSection::library, nullptr, false, A::authorized, false,
         {"Share Section", "Share Options", "Sign Out", "Version"}, {"Version"}},
        {"albums", true, ShareRootSection::albums, nullptr, false, A::denied, false,
         {"Share Section", "Refresh Albums", "Share Options", "Sign Out", "Version"}, {"Version"}},
        {"albums, busy", true, ShareRootSection::albums, nullptr, false, A::authorized, true,
         {"Share Section", "Refresh Albums", "Share Options", "Sign Out", "Version"}, {"Refresh Albums", "Version"}},
        {"owner", true, ShareRootSection::albums, "owner", false, A::authorized, false, writableAlbum, {}},
        {"editor, limited access, busy", true, ShareRootSection::library, "editor", false, A::limited, true, writableAlbum,
         {"Upload from Photos", "Upload Files", "Refresh Album"}},
        {"owner, access denied, busy", true, ShareRootSection::albums, "owner", false, A::denied, true,
         QStringList{"Back", "Allow Photos Access", "Upload Files", "Select Items"} + albumMenu, {"Upload Files", "Refresh Album"}},
        {"owner, access not decided", true, ShareRootSection::albums, "owner", false, A::notDetermined, false,
         QStringList{"Back", "Allow Photos Access", "Upload Files", "Select Items"} + albumMenu, {}},
        {"viewer", true, ShareRootSection::albums, "viewer", false, A::authorized, false, QStringList{"Back"} + albumMenu, {}},
        {"\"Owner\" is not a writer", true, ShareRootSection::albums, "Owner", false, A::authorized, false,
         QStringList{"Back"} + albumMenu, {}},
        {"album not listed", true, ShareRootSection::albums, "?", false, A::authorized, false, QStringList{"Back"} + albumMenu, {}},
        {"owner, selecting", true, ShareRootSection::albums, "owner", true, A::authorized, false, {"Back", "Done"}, {}},
        {"viewer, selecting, busy", true, ShareRootSection::albums, "viewer", true, A::restricted, true, {"Back", "Done"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The library's status is changed first and the probe refreshed after it, so the view sees
        // this row's permission and not that of the row before.
        library->setAuthorization(row.permission);
        probe.refreshPermission();
        // Closes the previous row's album before the connection and the section change, so that
        // they are not applied on top of an album the new row may not have.
        view.setAlbumPath({});
        vm->setIsConnected(row.connected);
        view.setRootSection(row.section);
        if (row.role) {
            // An album open with a listing: the album page opens nothing more.
            const bool listed = std::string(row.role) != "?";
            // For the role "?" the list still holds sp-1, with the role "owner", while the open
            // album is sp-gone. A view that fell back on some listed space would then show the
            // upload controls and the title "Holidays", and the row would fail.
            vm->setSpaces({CorvelShareSpace{"sp-1", "Holidays", "gallery", listed ? row.role : "owner"}});
            CorvelShareItem item;
            item.id = "it-1";
            item.kind = "file";
            vm->setSelectedSpaceID(listed ? "sp-1" : "sp-gone");
            vm->setItems({item});
            view.setAlbumPath({listed ? "sp-1" : "sp-gone"});
        }
        view.setSelecting(row.selecting);
        vm->setIsBusy(row.busy);
        for (const QString& name : kToolbarControls) {
            QAction* action = view.toolbarAction(name);
            ASSERT_NE(action, nullptr) << name.toStdString();
            EXPECT_EQ(action->isVisible(), row.visible.contains(name)) << name.toStdString() << " shown";
            if (action->isVisible()) {
                EXPECT_EQ(action->isEnabled(), !row.disabled.contains(name)) << name.toStdString() << " enabled";
            }
        }
        // An album that is open but not in the list of spaces has no name to show, so its title
        // falls back to "Album".
        if (row.role) {
            EXPECT_EQ(view.navigationTitle(), std::string(row.role) == "?" ? "Album" : "Holidays");
        }
        // Puts the shared view model back to idle with no album and no items. A row without a role
        // sets neither the selected space nor the items, so it would otherwise inherit them.
        vm->setIsBusy(false);
        vm->setSelectedSpaceID(std::nullopt);
        vm->setItems({});
    }
}

// The first view lives in a scope of its own, so the settings are read and the second view is
// built only after it is gone. What the second view shows can then only come from the settings and
// not from the first view. The checks on the defaults need both settings to be unset at the start.
TEST_F(ShareSectionTest, DisplaySettingsAreRememberedAndUnknownValuesCheckNothing)
{
    ProbeViewModel probe;
    std::shared_ptr<ShareViewModel> vm = ShareViewModel::create();
    {
        ShareView view(vm, probe);
        EXPECT_EQ(view.galleryLayoutRaw(), "photos");
        EXPECT_EQ(view.sortOrderRaw(), "captureTime");
        EXPECT_TRUE(view.toolbarAction("Photos")->isChecked());
        view.toolbarAction("Details")->trigger();
        view.toolbarAction("Added Time")->trigger();
    }
    EXPECT_EQ(QSettings().value(kShareGalleryLayoutSetting).toString(), "details");
    EXPECT_EQ(QSettings().value(kShareSortOrderSetting).toString(), "addedTime");
    // A value that no menu item stands for. The view must keep it as it is and check neither
    // layout item, not quietly fall back to "photos"; the sort order beside it must stay
    // unaffected.
    QSettings().setValue(kShareGalleryLayoutSetting, "mosaic");
    ShareView again(vm, probe);
    EXPECT_EQ(again.galleryLayoutRaw(), "mosaic");
    EXPECT_FALSE(again.toolbarAction("Photos")->isChecked());
    EXPECT_FALSE(again.toolbarAction("Details")->isChecked());
    EXPECT_TRUE(again.toolbarAction("Added Time")->isChecked());
}

TEST_F(ShareSectionTest, TheVersionLineNamesTheBuildOnlyWhenThereIsOne)
{
    ProbeViewModel probe;
    std::shared_ptr<ShareViewModel> vm = ShareViewModel::create();
    // The version and the build property belong to the whole application, so both are saved here
    // and put back at the end for the tests that follow.
    const QString version = QCoreApplication::applicationVersion();
    const QVariant build = qApp->property("quillfernBuild");
    // The first case has no build property at all and the second has one holding an empty string.
    // They are different QVariants, one invalid and one valid, yet both must give a line without
    // the build part.
    const struct {
        QVariant build;
        QString line;
    } cases[] = {
        {QVariant(), "Quillfern 2.4.1"},
        {QString(), "Quillfern 2.4.1"},
        {QStringLiteral("3f2a9c1"), "Quillfern 2.4.1 \u00b7 build 3f2a9c1"},
    };
    QCoreApplication::setApplicationVersion("2.4.1");
    for (const auto& c : cases) {
        // Set before the view is built, with a new view for each case, so the text is checked as
        // it is made from this value. Setting an invalid QVariant removes a dynamic property,
        // which is how the first case, and the restore at the end, can mean "none".
        qApp->setProperty("quillfernBuild", c.build);
        ShareView view(vm, probe);
        EXPECT_EQ(view.toolbarAction("Version")->text(), c.line) << c.build.toString().toStdString();
    }
    QCoreApplication::setApplicationVersion(version);
    qApp->setProperty("quillfernBuild", build);
}

TEST_F(ShareSectionTest, ALinkTheDesktopCannotOpenShowsInTheErrorPanel)
{
    // Takes the place of a desktop that has no program for the link, and records what it was asked
    // to open. It is declared first, so it is still there while the view is destroyed. This
    // fixture does not replace the browser opener, so the regular one runs.
    DesktopWithoutPrograms desktop;
    ProbeViewModel probe;
    std::shared_ptr<ShareViewModel> vm = ShareViewModel::create();
    ShareView view(vm, probe);
    const QUrl link("https://help.example.org/sign-in?step=2");
    // The call gets only the link, neither the view nor the view model. The failure must find its
    // way to the open section by itself, so the view has to exist before this line.
    openInSystemBrowser(link);
    ASSERT_TRUE(waitUntil([&] { return vm->errorMessage().has_value(); }));
    EXPECT_EQ(desktop.asked(), QStringList{link.toString()}) << "the desktop's opener was asked";
    EXPECT_EQ(*vm->errorMessage(), "This desktop could not open https://help.example.org/sign-in?step=2 in a web browser.");
    EXPECT_EQ(view.sessionScreen()->errorLabel()->text(), *vm->errorMessage());
    // The view is never shown in this test, so isVisible() would be false whatever the label's
    // state. isVisibleTo() asks whether the label would show if the view did.
    EXPECT_TRUE(view.sessionScreen()->errorLabel()->isVisibleTo(&view));
}

TEST_F(ShareSectionTest, PhotosPicksWithoutIdentifiersImportNothing)
{
    ProbeViewModel probe;
    std::shared_ptr<ShareViewModel> vm = ShareViewModel::create();
    ShareView view(vm, probe);
    QList<QStringList> imports;
    QObject::connect(&view, &ShareView::importFromPhotosRequested, [&](const QStringList& ids) { imports.append(ids); });
    view.photosPicked({});
    // One missing identifier among three refuses the whole selection: "a" and "c" are not imported
    // on their own. The empty selection before it must not import anything either.
    view.photosPicked({QString("a"), std::nullopt, QString("c")});
    EXPECT_TRUE(imports.isEmpty());
    EXPECT_EQ(vm->statusMessage(), "Failed");
    EXPECT_EQ(vm->errorMessage().value_or(""),
              "Photos did not expose asset identifiers for every selected item, so byte-preserving import was cancelled.");
    // A complete selection after a refused one still goes through, with one signal for the whole
    // pick and the identifiers in the order picked, "b" before "a", not sorted.
    view.photosPicked({QString("b"), QString("a")});
    ASSERT_EQ(imports.size(), 1);
    EXPECT_EQ(imports[0], (QStringList{"b", "a"}));
}

TEST_F(ShareSectionServiceTest, SignInOnTheSheetThenAlbumsAndAgainWithoutSigningIn)
{
    ShareView& view = enterSection();
    // No saved session: the automatic restore ends on the session screen.
    ASSERT_TRUE(waitUntil([&] { return vm().didAttemptAutomaticSessionRestore() && !vm().isBusy(); }));
    EXPECT_EQ(view.currentPage(), view.sessionScreen());
    EXPECT_EQ(view.titleLabel()->text(), "Corvel Share");
    EXPECT_FALSE(view.sessionScreen()->errorLabel()->isVisible());
    spin(300);
    saveScreenshot(*container, "share-section-signed-out.png");

    QTest::mouseClick(view.sessionScreen()->signInButton(), Qt::LeftButton);
    EXPECT_TRUE(view.isShowingLogin());
    // isShowingLogin() turns true with the click, but the sheet itself is created later from the
    // event loop, so it has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return view.loginSheet() != nullptr; }));
    ShareLoginSheet& sheet = *view.loginSheet();
    // Becomes null when the sheet is deleted, which is how the end of the sheet is observed
    // further down. The plain reference must not be used once the sheet has closed.
    QPointer<ShareLoginSheet> sheetAlive(&sheet);
    EXPECT_EQ(ShareLoginSheet::signInPage(standin().webOrigin()).path(), "/login");
    // The path alone is not enough, since the address can change before the page has been read. A
    // title that is not empty shows that the document has arrived, so the form can be addressed by
    // script.
    ASSERT_TRUE(waitUntil([&] { return sheet.loginView()->currentUrl().path() == "/login" && !sheetWebView(sheet)->title().isEmpty(); }));
    spin(500);
    saveScreenshot(sheet, "share-section-sheet.png");
    // The position in the log from which page loads are counted later, so requests made before the
    // sign-in do not count.
    const int beforeSignIn = standin().log().size();
    standin().addFault({{"method", "GET"}, {"path", "/"}, {"delay", 1}}); // time to see the connection

    // The user sends the form with Return; the sheet closes by itself and the section connects.
    bool done = false;
    sheetWebView(sheet)->page()->runJavaScript("document.getElementById('account').focus()", [&](const QVariant&) { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // WebEngine takes its keyboard input through the view's focus proxy, an inner widget. A key
    // sent to the QWebEngineView itself would not reach the page.
    QTest::keyClick(sheetWebView(sheet)->focusProxy(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !view.isShowingLogin(); }));
    // This and the next four checks look at the state while connecting without any wait. They
    // depend on the one-second delay put on the service page above.
    EXPECT_EQ(vm().statusMessage(), "Connecting to Corvel Share\u2026");
    EXPECT_EQ(view.currentPage(), view.sessionScreen());
    EXPECT_TRUE(view.sessionScreen()->progressRow()->isVisible());
    EXPECT_EQ(view.sessionScreen()->progressLabel()->text(), "Connecting to Corvel Share\u2026");
    EXPECT_FALSE(view.sessionScreen()->signInButton()->isEnabled());
    // 300 ms for painting, well inside the one-second delay, so the picture still shows the
    // connection in progress.
    spin(300);
    saveScreenshot(*container, "share-section-connecting.png");
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));
    EXPECT_FALSE(vm().errorMessage()) << vm().errorMessage().value_or("").toStdString();
    // The sheet is deleted some time after it closes, not during the close, so its end is waited
    // for.
    EXPECT_TRUE(waitUntil([&] { return !sheetAlive; })) << "the closed sheet is discarded";

    // The library page is the first section; the albums are one click away.
    EXPECT_EQ(view.currentPage(), view.libraryPage());
    EXPECT_EQ(view.titleLabel()->text(), "Library");
    view.setRootSection(ShareRootSection::albums);
    EXPECT_EQ(view.currentPage(), view.albumsPage());
    EXPECT_EQ(view.titleLabel()->text(), "Albums");
    const auto& cards = view.albumsPage()->grid()->cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]->space().name, "Holidays");
    waitUntil([&] { return !vm().isOverviewRunning(); });
    spin(300);
    saveScreenshot(*container, "share-section-albums.png");

    // Exactly one service-page GET after the sign-in.
    int pageLoads = 0;
    const QJsonArray log = standin().log();
    for (int i = beforeSignIn; i < log.size(); ++i) {
        const QJsonObject entry = log[i].toObject();
        // Adds 1 for a GET of exactly "/" and 0 for anything else, because the comparisons are
        // evaluated before the +=. A load of "/login" is not counted.
        pageLoads += entry.value("method").toString() == "GET" && entry.value("path").toString() == "/";
    }
    EXPECT_EQ(pageLoads, 1);

    // Entering the section again (a new view model) goes straight in with the saved session.
    ShareView& again = enterSection();
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));
    EXPECT_EQ(again.currentPage(), again.libraryPage());

    // Sign Out, then a new section shows the session screen and restores nothing.
    again.setRootSection(ShareRootSection::albums);
    again.toolbarAction("Sign Out")->trigger();
    // Both conditions are needed: the view model must have dropped the connection and also have
    // finished the sign-out before the screen is checked and the section is entered again.
    ASSERT_TRUE(waitUntil([&] { return !vm().isConnected() && !vm().isBusy(); }));
    EXPECT_EQ(again.currentPage(), again.sessionScreen());
    ShareView& third = enterSection();
    // Waiting for idle alone could succeed before the restore had begun. The flag shows that the
    // attempt was made, and it is set even when there was no session to restore.
    ASSERT_TRUE(waitUntil([&] { return vm().didAttemptAutomaticSessionRestore() && !vm().isBusy(); }));
    spin(300);
    EXPECT_FALSE(vm().isConnected());
    EXPECT_EQ(third.currentPage(), third.sessionScreen());
    EXPECT_EQ(vm().statusMessage(), "Not connected");
}

TEST_F(ShareSectionServiceTest, DoneBeforeThePageSignedInShowsTheNotSignedInText)
{
    ShareView& view = enterSection();
    ASSERT_TRUE(waitUntil([&] { return vm().didAttemptAutomaticSessionRestore() && !vm().isBusy(); }));
    view.setShowingLogin(true);
    ASSERT_TRUE(waitUntil([&] { return view.loginSheet() != nullptr; }));
    // Pressed as soon as the sheet exists, when nobody has signed in on the page. Done hides the
    // sheet at once and starts a connection all the same, which then ends with the error text
    // checked below.
    QTest::mouseClick(view.loginSheet()->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(view.isShowingLogin());
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(vm().isConnected());
    EXPECT_EQ(view.currentPage(), view.sessionScreen());
    EXPECT_TRUE(view.sessionScreen()->errorLabel()->isVisible());
    EXPECT_EQ(view.sessionScreen()->errorLabel()->text(), "Corvel Share session is not signed in.");
    // The colour is read from the label's palette, so the check holds as long as the label gets
    // its red that way and not from a style sheet.
    EXPECT_EQ(view.sessionScreen()->errorLabel()->palette().color(QPalette::WindowText), QColor(0xd7, 0x26, 0x1e));
    EXPECT_TRUE(view.sessionScreen()->retryButton()->isEnabled());
    spin(200);
    saveScreenshot(*container, "share-section-not-signed-in.png");
    // Qt passes the container's locale on to its child widgets, and the button's text is expected
    // to be Chinese right after the call, without the event loop running in between.
    container->setLocale(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
    EXPECT_EQ(view.sessionScreen()->retryButton()->text(), "重试已保存的会话");
    // The view model's error text is shown as it is, as the album's status panel shows it.
    EXPECT_EQ(view.sessionScreen()->errorLabel()->text(), "Corvel Share session is not signed in.");
    spin(200);
    // The text keeps clear of the button's frame: no dark (text) pixel in the outer 10 pixels.
    for (QPushButton* button : {view.sessionScreen()->retryButton(), view.sessionScreen()->signInButton()}) {
        // Takes the button as it appears on the screen, which is why time for a repaint is allowed
        // above. The fixed 32-bit format gives pixel() the same kind of value whatever the
        // screen's format.
        const QImage shot = grabFromScreen(*button).convertToFormat(QImage::Format_RGB32);
        int first = -1, last = -1;
        // Scans the columns from left to right, leaving out three pixels at each side where the
        // frame is drawn, and only the middle half of the height. With a height of 32 these are
        // rows 8 to 23, so the top and bottom edges are not taken for text.
        for (int x = 3; x < shot.width() - 3; ++x)
            for (int y = shot.height() / 4; y < shot.height() * 3 / 4; ++y)
                if (qGray(shot.pixel(x, y)) < 90) {
                    // The first column with a dark pixel is kept once it is found, while "last"
                    // moves on with each later one. They end as the left and right edges of the
                    // text.
                    first = first < 0 ? x : first;
                    last = x;
                }
        // Makes sure that text was found at all. Otherwise "last" would still be -1 and the check
        // of the right side would pass on an empty picture.
        ASSERT_GE(first, 0) << button->text().toStdString();
        EXPECT_GE(first, 10) << button->text().toStdString();
        // Columns count from 0, so for ten clear pixels the last text column may be width - 11. In
        // a button 100 pixels wide that is column 89, with 90 to 99 free.
        EXPECT_LE(last, shot.width() - 11) << button->text().toStdString();
    }
    spin(200);
    saveScreenshot(*container, "share-section-not-signed-in-zh.png");

    // "Cancel" only hides the sheet.
    view.setShowingLogin(true);
    ASSERT_TRUE(waitUntil([&] { return view.loginSheet() != nullptr; }));
    QTest::mouseClick(view.loginSheet()->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(view.isShowingLogin());
    // Hidden before it opened: it does not open afterwards.
    view.setShowingLogin(true);
    // Shown and hidden again with no event processed in between, so the opening is still waiting
    // in the event loop when it is called off. The half second after it gives a wrongly kept
    // opening time to appear.
    view.setShowingLogin(false);
    spin(500);
    EXPECT_FALSE(view.loginSheet());
    spin(200);
    EXPECT_FALSE(vm().isBusy());
}

TEST_F(ShareSectionServiceTest, ALostSessionInAnOpenAlbumReturnsToTheSessionScreen)
{
    const CorvelStandin::Session session = standin().createSession();
    saveSessionCookie(standin().webOrigin(), session.cookie);
    ShareView& view = enterSection();
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));
    view.setRootSection(ShareRootSection::albums);
    const auto& cards = view.albumsPage()->grid()->cards();
    ASSERT_EQ(cards.size(), 2u);
    QTest::mouseClick(cards[0], Qt::LeftButton);
    ASSERT_EQ(view.albumPath(), QStringList{"sp-gallery"});
    // The click sets the album path at once, but the listing is still loading, so the page and its
    // title are checked after the work has ended.
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(view.currentPage(), view.albumPage());
    EXPECT_EQ(view.titleLabel()->text(), "Holidays");
    view.toolbarAction("Select Items")->trigger();
    EXPECT_TRUE(view.isSelectingItems());
    // Gives the section a selection, so the checks at the end have something to find cleared.
    view.setSelectedItemIDs({"it-1"});
    spin(200);
    saveScreenshot(*container, "share-section-album-selecting.png");

    // Only the service's side changes here. The section still counts as connected and learns of
    // the loss from the answer to its next request.
    standin().expireSessions();
    // Selecting has to end first, because "Refresh Album" is not among the controls shown during a
    // selection, as the state table test lays down.
    view.toolbarAction("Done")->trigger();
    view.toolbarAction("Refresh Album")->trigger();
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(vm().isConnected());
    // Losing the session must take the open album, the selection and the selected space with it.
    // Any of them left over would be applied to the next session.
    EXPECT_TRUE(view.albumPath().isEmpty());
    EXPECT_FALSE(view.isSelectingItems());
    EXPECT_TRUE(view.selectedItemIDs().empty());
    EXPECT_FALSE(vm().selectedSpaceID());
    EXPECT_EQ(view.currentPage(), view.sessionScreen());
    EXPECT_EQ(view.sessionScreen()->errorLabel()->text(), "Corvel Share session is not signed in.");
    EXPECT_TRUE(view.sessionScreen()->errorLabel()->isVisible());
}

TEST_F(ShareSectionServiceTest, CancelDuringASlowRefreshEndsCancelledWithoutAnError)
{
    const CorvelStandin::Session session = standin().createSession();
    saveSessionCookie(standin().webOrigin(), session.cookie);
    ShareView& view = enterSection();
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));
    view.setRootSection(ShareRootSection::albums);
    // Lets the overview finish, so that the refresh is the only work running when Cancel is
    // pressed.
    waitUntil([&] { return !vm().isOverviewRunning(); });
    // Five seconds keep the refresh waiting long enough for the Cancel button to appear and be
    // clicked before the answer comes.
    standin().addFault({{"method", "GET"}, {"path", "/api/spaces"}, {"delay", 5}});
    view.refreshAlbums();
    ASSERT_TRUE(vm().isBusy());
    QPushButton* cancel = view.albumsPage()->statusPanel()->cancelButton();
    ASSERT_TRUE(waitUntil([&] { return cancel->isVisible(); }));
    QTest::mouseClick(cancel, Qt::LeftButton);
    // Cancelling has two steps. The click changes the text at once, while the running work still
    // has to notice the cancellation; "Cancelled" is set only when it has ended.
    EXPECT_EQ(vm().statusMessage(), "Cancelling\u2026");
    ASSERT_TRUE(waitIdle(10000));
    EXPECT_EQ(vm().statusMessage(), "Cancelled");
    // A cancelled operation is not a failure, so it must leave no error text, and the session
    // stays connected.
    EXPECT_FALSE(vm().errorMessage());
    EXPECT_TRUE(vm().isConnected());
}

TEST_F(ShareSectionServiceTest, LeavingTheSectionDuringReloadsFreesNothingInUse)
{
    const CorvelStandin::Session session = standin().createSession();
    saveSessionCookie(standin().webOrigin(), session.cookie);
    enterSection();
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));

    // A reload of the albums and an album listing in flight when the section goes away.
    standin().addFault({{"method", "GET"}, {"path", "/api/spaces"}, {"delay", 1.5}});
    // This rule is given an unlimited count because the listing it slows down is needed again at
    // the end of the test, when openAlbum() runs in the last section.
    standin().addFault({{"method", "GET"}, {"path", "/api/spaces/sp-gallery/items"}, {"delay", 1.5}, {"times", -1}});
    container->shareView()->refreshAlbums();
    // A weak pointer, so the test does not keep the view model alive itself and can see when the
    // last real owner lets go of it.
    std::weak_ptr<ShareViewModel> first = container->shareView()->shareViewModel();
    container.reset();
    // Checked straight after the reset, while the delayed answer is still out. If the view model
    // were already gone, the reload would come back to freed memory.
    EXPECT_FALSE(first.expired()) << "the running reload holds its view model";
    ASSERT_TRUE(waitUntil([&] { return first.expired(); }, 30000)) << "the view model goes once its work has ended";

    // Leaving while the automatic restore (a connection) runs.
    standin().addFault({{"method", "GET"}, {"path", "/"}, {"delay", 1.5}});
    enterSection();
    ASSERT_TRUE(waitUntil([&] { return vm().isBusy(); }));
    std::weak_ptr<ShareViewModel> restoring = container->shareView()->shareViewModel();
    container.reset();
    ASSERT_TRUE(waitUntil([&] { return restoring.expired(); }, 30000));

    // Entering again builds a new view model that restores the session again.
    ShareView& view = enterSection();
    EXPECT_NE(view.shareViewModel(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }, 30000));
    view.setRootSection(ShareRootSection::albums);
    // Starts the delayed album listing. The container is reset right after the check that the view
    // model is busy, so the listing is still under way when the view goes.
    view.openAlbum(vm().spaces().front());
    ASSERT_TRUE(vm().isBusy());
    std::weak_ptr<ShareViewModel> second = view.shareViewModel();
    container.reset();
    ASSERT_TRUE(waitUntil([&] { return second.expired(); }, 30000));
}

TEST_F(ShareSectionServiceTest, LeavingTheSectionDuringAnUploadLetsTheUploadEndOnTheService)
{
    const CorvelStandin::Session session = standin().createSession();
    saveSessionCookie(standin().webOrigin(), session.cookie);
    enterSection();
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }));
    const std::filesystem::path file = folder / "upload.bin";
    // 3 MiB and 17 bytes, 3145745 in all, so the size is no round number of MiB. With a second's
    // delay on each chunk request, the upload is sure to outlast the leaving of the section.
    writeFile(file, patternBytes(3 * 1024 * 1024 + 17, 7));
    standin().addFault({{"method", "PUT"}, {"path", "/api/uploads/.*/chunks/.*"}, {"delay", 1}, {"times", -1}});

    std::shared_ptr<ShareViewModel> running = container->shareView()->shareViewModel();
    // The result of runOperation must be true: false would mean that the operation was not started
    // and the rest of the test would wait for nothing.
    ASSERT_TRUE(running->runOperation("Uploading\u2026", true, [running, file](ShareOperationPtr operation) {
        // The lambda is no coroutine itself. It copies the view model and the file into the
        // parameters of uploadIntoGallery(), whose frame then owns them, so nothing depends on how
        // long the lambda lives.
        return uploadIntoGallery(running, file, std::move(operation));
    }));
    std::weak_ptr<ShareViewModel> weak = running;
    // Gives up the test's own reference. From here on the view model lives only through the
    // section and the running upload.
    running.reset();
    // Searches the whole log since the last reset for a request with this method whose path
    // contains the given text, so it also finds one that came before the call.
    auto sent = [](const char* method, const char* pathEnd) {
        for (const auto& entry : standin().log()) {
            const QJsonObject e = entry.toObject();
            if (e.value("method").toString() == method && e.value("path").toString().contains(pathEnd))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return sent("PUT", "/chunks/"); }));
    container.reset(); // leaving the section while the chunks are on their way
    enterSection();    // and entering again at once
    // The view model expires only when the upload's coroutine has ended and dropped its reference.
    // That is the moment from which the finalize request can be expected in the log.
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }, 60000));
    EXPECT_TRUE(sent("POST", "/finalize")) << "the upload ended on the service";
    // The section entered during the upload has a view model of its own, and its restore must
    // succeed alongside the old upload.
    ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }, 30000));
}

// A session belongs to one person: signing out on a personal album, on People or on the Map, with a
// load of the first account still on its way, leaves nothing of the first account for the second,
// whether that load's late answer is the service's refusal (it saw the session end) or the first
// account's content (made before the sign-out, with the session's cookie renewed).
TEST_F(ShareSectionLibraryTest, SigningOutLeavesNothingOfTheAccountForTheNextOne)
{
    struct Place {
        const char* name;
        LibraryDestination destination;
        const char* held;  // the destination's request, answered only after the sign-out
        const char* query; // its query (a pattern): the map's reload asks for the whole world, while
                           // the loads of the region the map page shows come and go on their own
    };
    const Place places[] = {
        {"personal album", LibraryDestination::personalAlbum("al-default"), "/api/library/personal-albums/al-default/items", ".*"},
        {"people", LibraryDestination::people(), "/api/library/people", ".*"},
        {"map", LibraryDestination::map(), "/api/library/map", "north=90\\.0&south=-90\\.0&.*"},
    };
    const struct {
        const char* name;
        const char* rule; // the stand-in's: hold the request, or hold the answer already made
        int status;
    } answers[] = {{"refused", "hold", 401}, {"answered", "hold_answer", 200}};
    // Runs through the six pairs of place and answer with one index: the quotient by 2 picks the
    // place and the remainder the answer. Run 3, for example, is "people" with "answered".
    for (std::size_t run = 0; run < std::size(places) * std::size(answers); ++run) {
        const Place& place = places[run / std::size(answers)];
        const auto& answer = answers[run % std::size(answers)];
        SCOPED_TRACE(std::string(place.name) + ", " + answer.name);
        standin().reset();
        standin().setState({{"preferences", QJsonObject{{"photos_sort", "saved"}, {"photos_filter", "still"},
                                                        {"people_enabled", true}}}});
        ShareView& view = enterSignedIn();
        ShareLibraryRootView& browser = library(view);
        EXPECT_EQ(browser.sort(), CorvelLibrarySort::saved);
        EXPECT_EQ(browser.filter(), CorvelLibraryMediaFilter::still);
        ASSERT_TRUE(show(view, place.destination));
        // The error is dereferenced only when the check fails, because gtest evaluates the
        // streamed message only then. An empty optional is therefore never read here.
        ASSERT_FALSE(browser.error()) << browser.error()->toStdString();
        const bool onMap = place.destination == LibraryDestination::map();
        if (onMap) {
            ASSERT_EQ(browser.clusters().size(), 1u);
            EXPECT_TRUE(mapModel(view).didFitInitialMap());
            EXPECT_NEAR(mapModel(view).mapRegion().latitude, 59.91, 0.01);
        }
        // Produces a notice on the library page, one more trace of the first account that must be
        // gone after the sign-out.
        browser.requestPeopleReindex();
        ASSERT_TRUE(waitUntil([&] { return browser.notice().has_value() && !browser.loading(); }));

        // A reload of the first account's destination is on its way when the user signs out.
        standin().addFault({{"method", "GET"}, {"path", place.held}, {"query", place.query}, {answer.rule, "late"}});
        browser.refresh();
        ASSERT_TRUE(waitUntil([&] { return standin().held().size() == 1; }));
        QString heldTarget; // the held request as sent: other loads of the same path are not it
        for (const QJsonValue& entry : standin().requests("GET", place.held))
            if (entry.toObject().value("seq") == standin().held()[0].toObject().value("seq"))
                heldTarget = entry.toObject().value("target").toString();
        // Without a target no reply could be recognised below, and the wait for the late answer
        // would run out with a misleading message.
        ASSERT_FALSE(heldTarget.isEmpty());
        // Its answer is followed into the first account's client: the status it came with (0 for
        // none), then the end of its reply, which the client lets go once it has taken the answer in
        // (the checks below are worth something only after that).
        std::optional<int> lateAnswer;
        bool lateAnswerTaken = false;
        // The context object of both connections below. It is declared after the variables their
        // lambdas write to, so it is destroyed before them and the connections end while those
        // variables still exist.
        QObject arrivalWatch;
        QObject::connect(vm().client().networkAccessManager(), &QNetworkAccessManager::finished, &arrivalWatch,
                         [&](QNetworkReply* reply) {
                             // Follows one reply only, the first whose address without scheme and
                             // host equals the held target. Path and query are compared fully
                             // encoded, the form in which the target was sent.
                             if (lateAnswer || reply->url().toString(QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                                                     QUrl::FullyEncoded) != heldTarget)
                                 return;
                             lateAnswer = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                             QObject::connect(reply, &QObject::destroyed, &arrivalWatch, [&] { lateAnswerTaken = true; });
                         });
        view.toolbarAction("Sign Out")->trigger();
        ASSERT_TRUE(waitUntil([&] { return !vm().isConnected() && !vm().isBusy(); }));
        // The request must still be open after the sign-out. Had signing out ended it, no late
        // answer could arrive and the checks below would prove nothing.
        EXPECT_FALSE(lateAnswer) << "the held request ended before it was let go";
        ASSERT_EQ(standin().release(), 1);
        ASSERT_TRUE(waitUntil([&] { return lateAnswerTaken; }, 30000)) << "the held answer never reached the client";
        // -1 stands for no reply seen, which differs from the 0 that a reply without an HTTP
        // status gives.
        EXPECT_EQ(lateAnswer.value_or(-1), answer.status);
        // Read only after the late answer has been taken in, because in the "answered" runs that
        // answer renews the session cookie, and storing it would bring the first account's session
        // back.
        const QList<QNetworkCookie> cookies = CorvelCookieJar::processWide()->allCookies();
        EXPECT_TRUE(std::none_of(cookies.begin(), cookies.end(), [](const QNetworkCookie& cookie) {
            return cookie.name() == kCorvelSessionCookieName;
        })) << "the session cookie of the late answer was kept";

        // The page object is the same one that showed the first account, as it outlives the
        // sign-out. Each piece of state it holds must therefore have been cleared, and the late
        // answer must not have filled any of it again.
        EXPECT_EQ(browser.destination(), LibraryDestination::photos());
        EXPECT_FALSE(browser.bootstrap());
        EXPECT_TRUE(browser.items().empty());
        EXPECT_FALSE(browser.people());
        EXPECT_TRUE(browser.clusters().empty());
        EXPECT_TRUE(browser.links().empty());
        EXPECT_EQ(browser.sort(), CorvelLibrarySort::capture);
        EXPECT_EQ(browser.filter(), CorvelLibraryMediaFilter::all);
        EXPECT_FALSE(browser.notice());
        EXPECT_FALSE(browser.error()) << browser.error()->toStdString();
        EXPECT_FALSE(browser.loading());
        // The flag has to be cleared too, or the map would keep the first account's region instead
        // of being fitted to the second account's photos.
        EXPECT_FALSE(mapModel(view).didFitInitialMap());

        // The second account signs in: the library opens on its own Photos.
        becomeSecondAccount();
        signInAs(view, "acct-2");
        ASSERT_TRUE(settled(view));
        EXPECT_EQ(browser.destination(), LibraryDestination::photos());
        EXPECT_EQ(browser.destinationTitle(), "Photos");
        // Exactly one item with the second account's id: an item left from the first account would
        // make the list longer or change its order.
        EXPECT_EQ(itemIDs(browser.items()), std::vector<std::string>{"it-b1"});
        EXPECT_EQ(browser.sort(), CorvelLibrarySort::capture);
        EXPECT_EQ(browser.filter(), CorvelLibraryMediaFilter::all);
        ASSERT_TRUE(browser.bootstrap());
        ASSERT_EQ(browser.bootstrap()->personalAlbums.size(), 1u);
        EXPECT_EQ(browser.bootstrap()->personalAlbums[0].name, "Second Album");
        EXPECT_FALSE(browser.notice());
        EXPECT_FALSE(browser.error()) << browser.error()->toStdString();
        spin(200);
        saveScreenshot(*container, QStringLiteral("share-section-second-account-%1-%2.png")
                                       .arg(QString::fromLatin1(place.name).replace(' ', '-'), QString::fromLatin1(answer.name)));

        // People and the map are opened as well, since each has data of its own that the Photos
        // view would not show to be stale.
        ASSERT_TRUE(show(view, LibraryDestination::people()));
        ASSERT_TRUE(browser.people());
        ASSERT_EQ(browser.people()->people.size(), 1u);
        EXPECT_EQ(browser.people()->people[0].name.value_or(""), "Grace");
        ASSERT_TRUE(show(view, LibraryDestination::map()));
        ASSERT_EQ(browser.clusters().size(), 1u);
        EXPECT_EQ(browser.clusters()[0].id, "cl-9");
        // The map page reports each region it shows, a moment after it shows it: on a busy machine a
        // report of the region shown before the fit (the whole world, after the sign-out) came in
        // after the fit; the report of the fitted region follows it.
        waitUntil([&] { return std::abs(mapModel(view).mapRegion().latitude - 35.68) < 0.01; }, 60000);
        // The result of the wait before this line is ignored on purpose, so that a map in the
        // wrong place is reported here with its actual latitude.
        EXPECT_NEAR(mapModel(view).mapRegion().latitude, 35.68, 0.01) << "the map is fitted to the second account";
        EXPECT_NEAR(mapModel(view).mapRegion().longitude, 139.69, 0.01);
        EXPECT_FALSE(browser.error()) << browser.error()->toStdString();
        container.reset();
    }
}

// A lost session met in the library (a reload of a personal album, of People, of the Map) ends the
// session as any operation does: the section shows the session screen with the lost session's text,
// not a small error over what the library showed.
TEST_F(ShareSectionLibraryTest, ALostSessionInTheLibraryShowsTheSessionScreen)
{
    const LibraryDestination places[] = {LibraryDestination::personalAlbum("al-default"), LibraryDestination::people(),
                                         LibraryDestination::map()};
    for (const LibraryDestination& place : places) {
        SCOPED_TRACE(int(place.kind));
        standin().reset();
        ShareView& view = enterSignedIn();
        ShareLibraryRootView& browser = library(view);
        ASSERT_TRUE(show(view, place));
        ASSERT_FALSE(browser.error());

        standin().expireSessions();
        browser.refresh();
        // The end of the connection is waited for first. Waiting for idle alone could succeed
        // before the refusal had come back from the service.
        ASSERT_TRUE(waitUntil([&] { return !vm().isConnected(); }));
        ASSERT_TRUE(waitIdle());
        spin(200);
        EXPECT_EQ(view.currentPage(), view.sessionScreen());
        EXPECT_EQ(view.titleLabel()->text(), "Corvel Share");
        EXPECT_TRUE(view.sessionScreen()->errorLabel()->isVisible());
        EXPECT_EQ(view.sessionScreen()->errorLabel()->text(), "Corvel Share session is not signed in.");
        EXPECT_EQ(vm().statusMessage(), "Failed");
        // The lost session is reported in one place only, the session screen; the library must not
        // keep a second copy of the error.
        EXPECT_FALSE(browser.error()) << "no error bubble waits in the library for the next session";
        EXPECT_TRUE(browser.items().empty());
        if (place == LibraryDestination::map())
            saveScreenshot(*container, "share-section-library-lost-session.png");

        // Signing in again opens the library afresh, without the lost session's text.
        signInAs(view, "acct-1");
        ASSERT_TRUE(settled(view));
        // The library opens on Photos and not on the place where the session was lost, the same as
        // after a sign-out.
        EXPECT_EQ(browser.destination(), LibraryDestination::photos());
        EXPECT_FALSE(browser.error());
        EXPECT_FALSE(vm().errorMessage());
        container.reset();
    }
}
