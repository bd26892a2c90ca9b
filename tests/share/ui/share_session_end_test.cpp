// The end of a session stops what belongs to it: a session lost while an upload batch runs stops the
// batch at once, and a link or a desktop's answer that arrives after a sign-out and another
// account's sign-in shows nothing in the new session. The section against the stand-in, offscreen.
#include "share_album_fixture.h"
#include "system_browser_test_access.h"

#include "quillfern/share_ui/share_library_root_view.h"
#include "quillfern/share_ui/share_session_screen.h"
#include "quillfern/share_ui/system_browser.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>

namespace quillfern::test {
namespace {

// Sets `ended` once `task` has ended (a coroutine of its own: the caller keeps the returned task).
QCoro::Task<void> noteEnd(QCoro::Task<void> task, bool* ended)
{
    co_await std::move(task);
    *ended = true;
}

class ShareSessionEndTest : public ShareAlbumTest {
protected:
    ShareLibraryRootView& libraryOf(ShareView& shown)
    {
        return *static_cast<ShareLibraryRootView*>(shown.libraryPage());
    }

    CorvelShareItem listedItem(const std::string& id)
    {
        for (const CorvelShareItem& item : vm().items())
            if (item.id == id)
                return item;
        ADD_FAILURE() << id << " is not listed";
        return {};
    }

    // Back from the album, "Sign Out", then the session screen's "Retry Saved Session" with a
    // session of the second account saved.
    void switchToSecondAccount(ShareView& shown)
    {
        shown.setAlbumPath({});
        shown.toolbarAction("Sign Out")->trigger();
        ASSERT_TRUE(waitUntil([&] { return !vm().isConnected() && !vm().isBusy(); }));
        saveSessionCookie(standin().webOrigin(), standin().createSession("acct-2").cookie);
        ASSERT_EQ(shown.currentPage(), shown.sessionScreen());
        QTest::mouseClick(shown.sessionScreen()->retryButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }, 30000));
        ASSERT_FALSE(vm().errorMessage());
    }

    // Leaves the section and waits until its view model has gone with the last of its work (a
    // request of the second account still on its way would save that account's session over the
    // one the next case saves).
    void leaveSection()
    {
        std::weak_ptr<ShareViewModel> left = container->shareView()->shareViewModel();
        container.reset();
        ASSERT_TRUE(waitUntil([&] { return left.expired(); }, 60000));
    }

    // Every write of the view model's status, progress, error, busy flag and upload count from now on.
    QStringList& recordWrites()
    {
        ShareViewModel* model = &vm();
        auto note = [this, model](const char* name, auto read) {
            return [this, name, read, model] {
                writes.append(QString::fromLatin1(name) + QStringLiteral(": ") + read(*model));
            };
        };
        QObject::connect(model, &ShareViewModel::statusMessageChanged, model,
                         note("status", [](ShareViewModel& m) { return m.statusMessage(); }));
        QObject::connect(model, &ShareViewModel::progressChanged, model, note("progress", [](ShareViewModel& m) {
                             return m.progress() ? QString::number(*m.progress()) : QStringLiteral("none");
                         }));
        QObject::connect(model, &ShareViewModel::errorMessageChanged, model, note("error", [](ShareViewModel& m) {
                             return m.errorMessage().value_or(QStringLiteral("none"));
                         }));
        QObject::connect(model, &ShareViewModel::isBusyChanged, model,
                         note("busy", [](ShareViewModel& m) { return QString::number(m.isBusy()); }));
        QObject::connect(model, &ShareViewModel::uploadedCountChanged, model,
                         note("uploaded", [](ShareViewModel& m) { return QString::number(m.uploadedCount()); }));
        return writes;
    }

    QStringList writes;
};

// The user starts an upload of three files into the album, goes to the library while the first file
// is on its way, and the library's reload meets the lost session: the session screen comes at once,
// ready to sign in, and the batch writes nothing over it when its request comes back.
TEST_F(ShareSessionEndTest, ALostSessionMetInTheLibraryStopsTheRunningUploadBatch)
{
    ShareView& shown = enterSection();
    openAlbum();
    for (int i = 0; i < 3; ++i) {
        const std::filesystem::path file = folder / ("batch-" + std::to_string(i) + ".bin");
        writeFile(file, patternBytes(64 * 1024 + i, i + 1));
        filesToChoose.append(QString::fromStdString(file.string()));
    }
    standin().addFault({{"method", "PUT"}, {"path", "/api/uploads/.*/chunks/.*"}, {"hold", "chunk"}});
    shown.toolbarAction("Upload Files")->trigger();
    ASSERT_TRUE(vm().isBusy());
    const ShareOperationPtr batch = vm().operationTask();
    ASSERT_TRUE(batch);
    ASSERT_TRUE(waitUntil([&] { return standin().held().size() == 1; }, 30000));

    shown.setAlbumPath({});
    shown.setRootSection(ShareRootSection::library);
    ShareLibraryRootView& browser = libraryOf(shown);
    ASSERT_TRUE(waitUntil([&] { return browser.bootstrap().has_value() && !browser.loading(); }, 30000));
    ASSERT_TRUE(vm().isBusy()) << "the batch still waits for its first chunk";

    standin().expireSessions();
    browser.refresh();
    ASSERT_TRUE(waitUntil([&] { return !vm().isConnected(); }, 30000));
    EXPECT_EQ(shown.currentPage(), shown.sessionScreen());
    EXPECT_FALSE(vm().isBusy());
    EXPECT_FALSE(vm().progress());
    EXPECT_TRUE(shown.sessionScreen()->signInButton()->isEnabled());
    EXPECT_TRUE(shown.sessionScreen()->retryButton()->isEnabled());
    EXPECT_EQ(vm().statusMessage(), "Failed");
    EXPECT_EQ(vm().errorMessage().value_or(""), "Corvel Share session is not signed in.");
    EXPECT_EQ(shown.sessionScreen()->errorLabel()->text(), "Corvel Share session is not signed in.");
    EXPECT_TRUE(batch->isCancelled());
    saveScreenshot(*container, "session-lost-during-upload.png");

    // The held chunk goes on (the service refuses it: the session is gone) and the batch ends.
    const QStringList& written = recordWrites();
    standin().release();
    ASSERT_TRUE(waitUntil([&] { return !batch->isRunning(); }, 60000));
    EXPECT_TRUE(written.isEmpty()) << written.join(" | ").toStdString();
    EXPECT_EQ(vm().uploadedCount(), 0);
    EXPECT_EQ(vm().statusMessage(), "Failed");
    for (const auto& entry : standin().log())
        EXPECT_FALSE(entry.toObject().value("path").toString().endsWith("/finalize")) << "no upload was committed";
}

// A link of the album asked for by the first account, answered only after the second account signed
// in: neither the link (the first account's session outlived its sign-out on the service) nor the
// failure (it did not) reaches the second account.
TEST_F(ShareSessionEndTest, AnAlbumLinkAnsweredAfterAnotherAccountSignedInShowsNothing)
{
    const struct {
        const char* name;
        bool sessionOutlivesSignOut;
    } cases[] = {{"the link is made", true}, {"the link is refused", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        seedAlbum();
        ShareView& shown = enterSection();
        openAlbum();
        const CorvelShareItem photo = listedItem("img-1");
        QGuiApplication::clipboard()->setText("before");
        standin().addFault({{"method", "POST"}, {"path", "/api/spaces/sp-gallery/download-links"}, {"hold", "link"}});
        if (c.sessionOutlivesSignOut)
            standin().addFault({{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 500}});
        bool ended = false;
        QCoro::Task<void> asking = noteEnd(shown.createDownloadLinkAndCopy(photo), &ended);
        ASSERT_TRUE(waitUntil([&] { return standin().held().size() == 1; }, 30000));

        switchToSecondAccount(shown);
        const QStringList& written = recordWrites();
        standin().release();
        ASSERT_TRUE(waitUntil([&] { return ended; }, 30000));
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "before");
        EXPECT_FALSE(vm().errorMessage()) << vm().errorMessage().value_or("").toStdString();
        EXPECT_EQ(vm().statusMessage(), "Connected");
        EXPECT_TRUE(written.isEmpty()) << written.join(" | ").toStdString();
        EXPECT_EQ(standin().state().value("links").toArray().size(), c.sessionOutlivesSignOut ? 1 : 0)
            << "the service made the link only while the first session lived";
        writes.clear();
        leaveSection();
    }
}

// The desktop looks for a program for the first account's original until after the second account
// signed in, then finds none: its answer belongs to the first session and is not shown. The album's
// click and the library's open run the same way.
TEST_F(ShareSessionEndTest, TheDesktopsLateAnswerAfterAnAccountSwitchShowsNothing)
{
    withTheDesktop = true;
    for (const bool fromLibrary : {false, true}) {
        SCOPED_TRACE(fromLibrary ? "library" : "album");
        DesktopWithoutPrograms desktop(DesktopWithoutPrograms::Answer::whenReleased);
        standin().reset();
        seedAlbum();
        ShareView& shown = enterSection();
        ShareAlbumPage& page = openAlbum();
        if (fromLibrary) {
            const CorvelShareItem photo = listedItem("img-1");
            shown.setAlbumPath({});
            shown.setRootSection(ShareRootSection::library);
            libraryOf(shown).openVerifiedOriginal(photo);
        } else {
            QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-1"));
        }
        ASSERT_TRUE(waitUntil([&] { return desktop.asked().size() == 1; }, 30000));
        ASSERT_TRUE(waitIdle());
        ASSERT_FALSE(vm().errorMessage());
        ASSERT_EQ(SystemBrowserTestAccess::runningDesktopOpeners(), 1u);

        switchToSecondAccount(shown);
        const QStringList& written = recordWrites();
        desktop.release();
        ASSERT_TRUE(waitUntil([&] { return SystemBrowserTestAccess::runningDesktopOpeners() == 0; }, 30000));
        EXPECT_FALSE(vm().errorMessage()) << vm().errorMessage().value_or("").toStdString();
        EXPECT_TRUE(written.isEmpty()) << written.join(" | ").toStdString();
        writes.clear();
        leaveSection();
    }
}

} // namespace
} // namespace quillfern::test
