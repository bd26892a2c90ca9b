// What another member's paired video can make the viewer's player do, on a real display: a DASH
// manifest or an HLS playlist in the movie's place, also one that is a QuickTime file by its boxes,
// is refused with the viewer's words and nothing reaches the host it names; a phone's movie still
// plays.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "archive_viewer.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/platform/background.h"
#include "screen_support.h"

#include <QMediaPlayer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quillfern {
namespace {

// A local listener standing for the host a manifest names; counts every connection made to it,
// also one still waiting to be taken.
class Listener {
public:
    Listener()
    {
        listening_ = server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { takeConnections(); });
    }
    bool listening() const { return listening_; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }
    int connections()
    {
        server_.waitForNewConnection(0);
        takeConnections();
        return connections_;
    }

private:
    void takeConnections()
    {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            ++connections_;
            socket->close();
            socket->deleteLater();
        }
    }
    QTcpServer server_;
    bool listening_ = false;
    int connections_ = 0;
};

class PairedVideoOnScreen : public ::testing::Test {
protected:
    test::FreshAppState state;
    test::TempDir dir;
    QuillfernApp app;

    // Opens an archive of the phone's still and the video that `writeVideo` writes, as "Open
    // Verified Original" does, and returns its viewer window on the screen. The archive and the
    // video are removed again once read (the polyglot is 303 MB).
    LegacyKestrumViewerHost* open(const std::string& name, const std::function<void(const std::filesystem::path&)>& writeVideo)
    {
        const auto video = dir / "paired-video.mov";
        writeVideo(video);
        const auto archive = test::writeArchive(dir, name + ".kestrum", test::realFixture("lychee-iphone6s-jpeg/train.jpg"),
                                                video, "public.jpeg");
        std::filesystem::remove(video);
        const int before = app.documentWindows().size();
        platform::waitForTask(app.openDocument(archive));
        std::filesystem::remove(archive);
        if (app.documentWindows().size() != before + 1)
            return nullptr;
        return qobject_cast<LegacyKestrumViewerHost*>(app.documentWindows().last());
    }
};

TEST_F(PairedVideoOnScreen, AManifestIsRefusedAndNothingReachesTheHostItNames)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    Listener listener;
    ASSERT_TRUE(listener.listening());
    const std::string host = listener.address();
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> write;
    } cases[] = {
        {"the DASH polyglot", [&](const std::filesystem::path& file) { test::writeDashPolyglot(file, host + "/video.mp4"); }},
        {"a DASH manifest", [&](const std::filesystem::path& file) { test::writeFile(file, test::dashManifest(host + "/video.mp4")); }},
        {"an HLS playlist", [&](const std::filesystem::path& file) { test::writeFile(file, test::hlsPlaylist(host + "/segment.ts")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LegacyKestrumViewerHost* window = open(c.what, c.write);
        ASSERT_NE(window, nullptr) << "the archive opens in a viewer window";
        KestrumViewerView& viewer = *window->viewer();
        ASSERT_TRUE(test::waitUntil([&] { return viewer.state() != KestrumViewerView::State::loading; }, 120000))
            << "the viewer settles";
        if (viewer.state() == KestrumViewerView::State::ready) {
            // The player got the file: it is played, and has every chance to fetch.
            test::clickOnScreen(*viewer.playButton());
            test::waitUntil([&] { return listener.connections() > 0 || window->document().player()->error() != QMediaPlayer::NoError; },
                            30000);
            ADD_FAILURE() << "the player got the file (" << listener.connections() << " connections to the host it names)";
            window->close();
            continue;
        }
        // The refusal on the screen: the error page with the viewer's words, and no player made.
        ASSERT_EQ(viewer.state(), KestrumViewerView::State::failed);
        const QString refusal = *window->document().loadError();
        EXPECT_TRUE(refusal.startsWith(QStringLiteral("Could not open .kestrum: paired video is not a QuickTime movie")))
            << refusal.toStdString();
        EXPECT_EQ(viewer.errorDetailLabel()->text(), refusal);
        EXPECT_FALSE(test::settledGrab(viewer, [&](const QImage& shot) {
                         return viewer.errorDetailLabel()->isVisible() && test::distinctColours(shot, viewer.rect()) > 2;
                     }).isNull())
            << "the refusal is on the screen";
        test::keepScreenshot(*window, QStringLiteral("refused-%1").arg(QString::fromUtf8(c.what).replace(' ', '-')));
        EXPECT_EQ(window->document().player(), nullptr) << "no player was made for it";
        EXPECT_EQ(listener.connections(), 0) << "nothing reached the host it names";
        window->close();
    }

    // In the same process, with the same registry, a phone's movie plays to its end.
    LegacyKestrumViewerHost* window = open("phone", [](const std::filesystem::path& file) {
        std::filesystem::copy_file(test::trainMov(), file);
    });
    ASSERT_NE(window, nullptr);
    KestrumViewerView& viewer = *window->viewer();
    ASSERT_TRUE(test::waitUntil([&] { return viewer.state() == KestrumViewerView::State::ready; }, 120000))
        << (window->document().loadError() ? window->document().loadError()->toStdString() : "still loading");
    QMediaPlayer& player = *window->document().player();
    bool reachedEnd = false;
    // The player lives on with the application past this body: the connection ends with it.
    QObject body;
    QObject::connect(&player, &QMediaPlayer::mediaStatusChanged, &body, [&](QMediaPlayer::MediaStatus status) {
        reachedEnd = reachedEnd || status == QMediaPlayer::EndOfMedia;
    });
    test::clickOnScreen(*viewer.playButton());
    EXPECT_TRUE(window->document().isPlaying());
    ASSERT_TRUE(test::waitUntil([&] { return !window->document().isPlaying(); }, 60000)) << "the playback ends";
    EXPECT_EQ(player.error(), QMediaPlayer::NoError) << player.errorString().toStdString();
    EXPECT_GT(player.duration(), 1000);
    EXPECT_TRUE(reachedEnd) << "the video played to its end";
    EXPECT_EQ(listener.connections(), 0);
}

} // namespace
} // namespace quillfern
