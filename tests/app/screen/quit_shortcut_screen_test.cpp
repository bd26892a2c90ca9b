// Ctrl+Q on a real display with a window manager, pressed in each kind of window of the program.
// (The main window's own Ctrl+Q, and the sign-in sheet's, are the quit test's.)
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "quillfern/app/quillfern_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace quillfern::test {
namespace {

// The windows on the screen, by class, the active one marked.
std::string shownWindows()
{
    std::string names;
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            names += std::string(window->metaObject()->className())
                     + (window == QApplication::activeWindow() ? " (active) " : " ");
    return names;
}

// Ctrl+Q quits from every window of the program, not only from the main window and its File menu:
// from a viewer, from the settings window, and from a dialog over the main window, which closes
// first as its Cancel does.
TEST(QuitShortcutScreen, CtrlQQuitsFromEveryWindow)
{
    FreshAppState state;
    TempDir dir;
    const auto archive = writeArchive(dir, "IMG_0001.kestrum");
    struct Window {
        const char* name;
        std::function<QWidget*(QuillfernApp&)> open;
    };
    const Window windows[] = {
        {"a viewer",
         [&](QuillfernApp& app) -> QWidget* {
             app.openDocuments({QString::fromStdString(archive.string())});
             if (!waitUntil([&] { return !app.documentWindows().isEmpty(); }, 60000))
                 return nullptr;
             return app.documentWindows().front();
         }},
        {"the settings window", [](QuillfernApp& app) -> QWidget* { return app.showSettings(); }},
        {"an alert over the main window",
         [](QuillfernApp& app) -> QWidget* {
             auto* alert = new QMessageBox(QMessageBox::Warning, "Couldn’t Open .kestrum", "Not an archive.",
                                           QMessageBox::Ok, app.mainWindow());
             alert->setAttribute(Qt::WA_DeleteOnClose);
             alert->open();
             return alert;
         }},
    };
    for (const Window& entry : windows) {
        SCOPED_TRACE(entry.name);
        QuillfernApp app;
        app.showMainWindow();
        QPointer<QWidget> window = entry.open(app);
        ASSERT_TRUE(window);
        // The window itself must be the active one: a dialog's window counts as active for Qt's test
        // wait while its parent has the focus, and shortcuts go by the active window. On a busy
        // machine the window manager may still hand the focus to the main window, shown just
        // before, after the dialog took it; the dialog then asks for it again.
        QElapsedTimer asked;
        asked.start();
        window->activateWindow();
        ASSERT_TRUE(waitUntil(
            [&] {
                if (!window || QApplication::activeWindow() == window)
                    return true;
                if (asked.elapsed() > 1000) {
                    window->activateWindow();
                    asked.restart();
                }
                return false;
            },
            60000))
            << "the window did not become active; shown: " << shownWindows();
        ASSERT_TRUE(window);
        // As the window system delivers the keys: to the window, which hands them to its focus.
        QTest::keyClick(window->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
        auto nothingShown = [] {
            const QWidgetList all = QApplication::topLevelWidgets();
            return std::none_of(all.begin(), all.end(), [](const QWidget* shown) { return shown->isVisible(); });
        };
        EXPECT_TRUE(waitUntil(nothingShown)) << "the program's windows stayed open: " << shownWindows();
    }
}

} // namespace
} // namespace quillfern::test
