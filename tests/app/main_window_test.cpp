/*
 * Exercises the main window, its section pages and the application object on real widgets. Every
 * test makes a FreshAppState first, so C++ destroys it last, after the model, window or app that
 * ran on it. The section tests change the selection both by a mouse click and by
 * setSelectedSection, then look at which page exists. The permission test sets the shared
 * PhotoLibrary and calls applicationBecameActive to see when the view model picks the change up.
 */
#include "app_test_support.h"
#include "quillfern/app/content_view.h"
#include "quillfern/share_ui/share_session_screen.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/photos/photo_library.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using namespace quillfern;

TEST(MainWindow, OpensAtItsDefaultSizeAndKeepsItsMinimumContentSize)
{
    quillfern::test::FreshAppState state;
    ProbeViewModel model;
    MainWindow window(model, {});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.objectName(), "main");
    EXPECT_EQ(window.windowTitle(), "Quillfern");
    EXPECT_EQ(window.size(), QSize(1080, 760));
    EXPECT_EQ(window.contentView()->minimumSize(), QSize(860, 640));
    // Both sides lie below the content's 860 x 640 minimum, so the layout has to hold the size up;
    // pending events are processed first to let it settle.
    window.resize(500, 400);
    QCoreApplication::processEvents();
    EXPECT_GE(window.contentView()->width(), 860);
    EXPECT_GE(window.contentView()->height(), 640);
}

TEST(ContentView, SidebarListsTheSectionsAndOnlyTheShownPageExists)
{
    quillfern::test::FreshAppState state;
    ProbeViewModel model;
    ContentView view(model, {});
    view.resize(1080, 760);
    view.show();
    // Stops the test on a wrong count, because item(0) and item(1) are dereferenced next and would
    // be null for missing rows.
    ASSERT_EQ(view.sidebar()->count(), 2);
    EXPECT_EQ(view.sidebar()->item(0)->text(), "Kestrum");
    EXPECT_EQ(view.sidebar()->item(1)->text(), "Share");
    EXPECT_EQ(rawValue(QuillfernMacSection::kestrum), "kestrum");
    EXPECT_EQ(rowSymbol(QuillfernMacSection::share), "icloud");
    EXPECT_EQ(view.selectedSection(), QuillfernMacSection::kestrum);
    EXPECT_TRUE(view.sidebar()->item(0)->isSelected());
    // QPointer turns null when its object is destroyed, so the later check can detect the deletion
    // without touching a dangling pointer.
    QPointer<KestrumHomeView> firstPage = view.workspacePage();
    ASSERT_TRUE(firstPage);

    model.setStatusMessage("Archive created and verified.");
    // The click goes to the viewport because visualItemRect gives viewport coordinates and item
    // views take their mouse input there.
    QTest::mouseClick(view.sidebar()->viewport(), Qt::LeftButton, {},
                      view.sidebar()->visualItemRect(view.sidebar()->item(1)).center());
    EXPECT_EQ(view.selectedSection(), QuillfernMacSection::share);
    EXPECT_EQ(view.sidebar()->width(), 180) << "switching keeps the sidebar's width";
    ASSERT_TRUE(view.sharePage());
    ASSERT_TRUE(view.sharePage()->shareView()) << "the section's view model is built when it is shown";
    EXPECT_EQ(view.sharePage()->shareView()->currentPage(), view.sharePage()->shareView()->sessionScreen());
    // An object given to deleteLater lives until its DeferredDelete event is delivered. No event
    // loop runs here, so those events are sent by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(firstPage) << "leaving the section discards the workspace page";

    view.setSelectedSection(QuillfernMacSection::kestrum);
    ASSERT_TRUE(view.workspacePage());
    EXPECT_EQ(&view.workspacePage()->viewModel(), &model);
    EXPECT_EQ(model.statusMessage(), "Archive created and verified.") << "the view model keeps its state";

    // Clearing the selection still shows the workspace page.
    QPointer<KestrumHomeView> page = view.workspacePage();
    view.setSelectedSection(std::nullopt);
    EXPECT_FALSE(view.selectedSection());
    EXPECT_TRUE(view.sidebar()->selectedItems().isEmpty());
    EXPECT_EQ(view.workspacePage(), page.data());
}

TEST(ContentView, SidebarWidthStaysBetweenItsLimits)
{
    quillfern::test::FreshAppState state;
    ProbeViewModel model;
    ContentView view(model, {});
    view.resize(1080, 760);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.sidebar()->width(), 180);
    // The sizes add up to the view's 1080 pixels. Asking for 600 gives 220 and asking for 20 gives
    // 150, so the starting 180 lies within the limits.
    view.splitter()->setSizes({600, 480});
    EXPECT_EQ(view.sidebar()->width(), 220);
    view.splitter()->setSizes({20, 1060});
    EXPECT_EQ(view.sidebar()->width(), 150);
}

} // namespace

namespace {

TEST(QuillfernApp, NamesTheBuildItWasMadeFrom)
{
    quillfern::test::FreshAppState state;
    quillfern::QuillfernApp app;
    EXPECT_EQ(qApp->property("quillfernBuild").toString(), QStringLiteral(QUILLFERN_BUILD));
    // Built from a git checkout, the build is the checkout's commit.
    const QString source = qEnvironmentVariable("QUILLFERN_SOURCE_DIR");
    // An unset variable reads as empty and skips the check. The pattern accepts a short or full
    // lowercase hash, but no suffix after it.
    if (!source.isEmpty() && QFileInfo::exists(source + "/.git")) {
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{7,}$").match(quillfern::quillfernBuildIdentifier()).hasMatch())
            << quillfern::quillfernBuildIdentifier().toStdString();
    }
}

TEST(QuillfernApp, BecomingActiveReReadsThePhotosPermission)
{
    quillfern::test::FreshAppState state;
    using quillfern::photos::AuthorizationStatus;
    quillfern::QuillfernApp app;
    EXPECT_EQ(app.viewModel().permission(), quillfern::PhotoLibraryAuthorizationStatus::notDetermined);
    quillfern::photos::PhotoLibrary::shared()->setAuthorization(AuthorizationStatus::authorized);
    app.applicationBecameActive();
    EXPECT_EQ(app.viewModel().permission(), quillfern::PhotoLibraryAuthorizationStatus::notDetermined)
        << "the refresh belongs to the main window's content";

    quillfern::MainWindow* window = app.showMainWindow();
    EXPECT_EQ(window->contentView()->workspacePage()->chooseKestrumButton()->isEnabled(), true);
    app.applicationBecameActive();
    EXPECT_EQ(app.viewModel().permission(), quillfern::PhotoLibraryAuthorizationStatus::authorized);
    // A second change after the first refresh shows that activation reads the permission again
    // instead of keeping the first answer.
    quillfern::photos::PhotoLibrary::shared()->setAuthorization(AuthorizationStatus::denied);
    app.applicationBecameActive();
    EXPECT_EQ(app.viewModel().permission(), quillfern::PhotoLibraryAuthorizationStatus::denied);
}

} // namespace
