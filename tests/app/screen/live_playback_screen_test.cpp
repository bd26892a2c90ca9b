// Live playback as the screen shows it: every press of the Live control plays the clip over the
// still image and returns to the still afterwards, and the control stays visible and pressable above
// the video. Built twice: without a sound server (as on a bare virtual X server) and with one.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "archive_viewer.h"
#include "quillfern/workspace/localization.h"
#include "screen_support.h"

#include <QApplication>
#include <QMediaPlayer>
#include <QPointer>
#include <QTest>
#include <QDeadlineTimer>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWindow>
#include <gtest/gtest.h>

namespace quillfern {
namespace {

// "sound" when a private sound server runs for this test, else "nosound".
QString soundVariant()
{
    return QFile::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pulse/native"))
               ? QStringLiteral("sound")
               : QStringLiteral("nosound");
}

// Counts the paints of the stage's video surface. A frame reaches the surface's sink, is turned into
// a picture off the GUI thread, and only the paint that follows puts it on the screen; the screen is
// read once that paint is done (the next time the test's wait looks), so each read can show a new
// picture, and between reads the GUI thread is free to take the next frame (the sink drops every
// frame the GUI thread does not take within a moment).
class SurfacePaints : public QObject {
public:
    explicit SurfacePaints(KestrumMediaStage& stage)
        : surface_(stage.findChild<QWidget*>(QStringLiteral("kestrumPlayerSurface")))
    {
        if (surface_)
            surface_->installEventFilter(this);
    }
    ~SurfacePaints() override
    {
        if (surface_)
            surface_->removeEventFilter(this);
    }
    bool found() const { return surface_ != nullptr; }
    int count() const { return count_; }
    // Paints before this call are not news to `paintedSinceLastLook`.
    void lookFromNow() { seen_ = count_; }
    // Whether the surface was painted since the last look, and takes this look.
    bool paintedSinceLastLook()
    {
        const bool painted = count_ != seen_;
        seen_ = count_;
        return painted;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count_ += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }

private:
    QPointer<QWidget> surface_;
    int count_ = 0;
    int seen_ = 0;
};

class LivePlaybackOnScreen : public ::testing::Test {
protected:
    test::FreshAppState state;
    test::TempDir dir;
    std::unique_ptr<LegacyKestrumViewerHost> window;

    // Opens a landscape still (its picture reaches the Live control's corner, as the video does)
    // with the train clip, on the screen, and waits until it is ready to play. The first player of
    // the process waits for GStreamer's set-up, seconds on a busy machine.
    KestrumViewerView& openTrainOnScreen()
    {
        const auto archive = test::writeArchive(dir, "train.kestrum",
                                                test::realFixture("lychee-iphone6s-jpeg/train.jpg"), test::trainMov(),
                                                "public.jpeg");
        const LegacyKestrumArchiveDocument read(archive);
        window = std::make_unique<LegacyKestrumViewerHost>(archive, read.playbackResources());
        test::showOnScreen(*window);
        KestrumViewerView& viewer = *window->viewer();
        EXPECT_TRUE(test::waitUntil([&] { return viewer.state() == KestrumViewerView::State::ready; }, 60000))
            << "the archive is ready to play";
        return viewer;
    }

    // The train on the screen with its still image settled and the clip's length known; from now on
    // the valid frames that reach the player's video sink are counted in `train.frames`.
    struct Train {
        KestrumViewerView* viewer = nullptr;
        KestrumMediaStage* stage = nullptr;
        QRect image;
        QImage still;
        QMediaPlayer* player = nullptr;
        qint64 end = 0;
        int frames = 0;
    } train;
    QObject frameCount; // the count's context: it ends before the window does

    void stageTheTrainCountingFrames()
    {
        train.viewer = &openTrainOnScreen();
        ASSERT_EQ(train.viewer->state(), KestrumViewerView::State::ready);
        train.stage = train.viewer->stage();
        const QRect image = train.image = train.stage->imageRect().toAlignedRect().intersected(train.stage->rect());
        train.still = test::settledGrab(*train.stage, [&](const QImage& shot) { return test::distinctColours(shot, image) > 32; });
        ASSERT_FALSE(train.still.isNull()) << "the still image settles on the screen";
        QMediaPlayer* player = train.player = window->document().player();
        ASSERT_TRUE(test::waitUntil([&] { return player->duration() > 0; }, 60000)) << "the clip's length is known";
        train.end = player->duration();
        QVideoSink* sink = player->videoSink();
        ASSERT_NE(sink, nullptr) << "the stage attached its video surface";
        QObject::connect(sink, &QVideoSink::videoFrameChanged, &frameCount,
                         [this](const QVideoFrame& frame) { train.frames += frame.isValid() ? 1 : 0; });
    }

    // Keeps the GUI thread busy while the pipeline plays the clip to its end: the sink hands every
    // frame to the GUI thread and waits for it only briefly, so each one is dropped while the clock
    // runs on. The position is read from the pipeline itself. False when the end never came.
    static bool playThroughWhileBusy(QMediaPlayer& player, qint64 end)
    {
        QDeadlineTimer hang(60000);
        while (player.position() < end && !hang.hasExpired())
            QThread::msleep(10);
        // A frame the sink was still offering at the end is dropped too (it waits 300 ms at most).
        QThread::msleep(1500);
        return player.position() >= end;
    }

    // Whether the stage comes to show the still image again, as it was before the playback.
    static bool stillShowsAgain(KestrumMediaStage& stage, const QImage& still, int timeoutMs)
    {
        return test::waitUntil(
            [&] { return test::changedShare(still, test::grabFromScreen(stage), stage.rect(), 8) < 0.002; },
            timeoutMs);
    }
};

TEST_F(LivePlaybackOnScreen, EveryPressPlaysTheClipOverTheStillAndReturnsToIt)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    const QString variant = soundVariant();
    KestrumViewerView& viewer = openTrainOnScreen();
    ASSERT_EQ(viewer.state(), KestrumViewerView::State::ready);
    LegacyKestrumViewerHost& window = *this->window;

    KestrumMediaStage& stage = *viewer.stage();
    QPushButton& button = *viewer.playButton();
    const QRect image = stage.imageRect().toAlignedRect().intersected(stage.rect());
    const QRect buttonArea(button.mapTo(&stage, QPoint(0, 0)), button.size());
    // The still and the Live control painted, and nothing left to change on the screen.
    const QImage still = test::settledGrab(stage, [&](const QImage& shot) {
        return test::distinctColours(shot, image) > 32 && test::distinctColours(shot, buttonArea) > 8;
    });
    ASSERT_FALSE(still.isNull()) << "the still image settles on the screen";
    ASSERT_GT(test::distinctColours(still, image), 32) << "the still image is on the screen";
    ASSERT_GT(test::distinctColours(still, buttonArea), 8) << "the Live control is on the screen";
    ASSERT_TRUE(image.intersects(buttonArea)) << "the picture reaches under the Live control";
    test::keepScreenshot(window, QStringLiteral("live-still-%1").arg(variant));

    // Frames that reached the video sink, counted by whichever sink the player has now.
    int frames = 0;
    QMetaObject::Connection counting;
    QVideoSink* countedSink = nullptr;
    const auto countFrames = [&] {
        QVideoSink* sink = window.document().player()->videoSink();
        if (sink == countedSink)
            return;
        QObject::disconnect(counting);
        countedSink = sink;
        if (sink)
            counting = QObject::connect(sink, &QVideoSink::videoFrameChanged, [&](const QVideoFrame& frame) {
                frames += frame.isValid() ? 1 : 0;
            });
    };

    SurfacePaints paints(stage);
    ASSERT_TRUE(paints.found()) << "the stage has its video surface";

    bool moving = false;
    int retries = 0;
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(QStringLiteral("press %1, %2").arg(press).arg(variant).toStdString());
        QWidget* hit = QApplication::widgetAt(button.mapToGlobal(button.rect().center()));
        EXPECT_TRUE(hit == &button || button.isAncestorOf(hit)) << "the Live control takes the click";
        countFrames();
        test::clickOnScreen(button);
        EXPECT_TRUE(window.document().isPlaying());
        countFrames();

        // While the clip plays the picture on the screen moves away from the still, and changes
        // from one moment to the next; the Live control stays on top, as it was. The screen is read
        // after each paint of the video surface: a grab holds the GUI thread, so grabbing without
        // pause would itself keep the pictures from the screen on a busy machine.
        std::vector<QImage> playing;
        paints.lookFromNow();
        test::waitUntil(
            [&] {
                countFrames();
                if (!paints.paintedSinceLastLook())
                    return !window.document().isPlaying();
                const QImage now = test::grabFromScreen(stage);
                if (test::changedShare(still, now, image) > 0.05
                    && (playing.empty() || test::changedShare(playing.back(), now, image) > 0.01))
                    playing.push_back(now);
                return playing.size() >= 2 || !window.document().isPlaying();
            },
            30000);
        if (playing.empty() && window.document().player()->error() != QMediaPlayer::NoError && retries < 2) {
            // On a heavily loaded machine GStreamer now and then ends a pipeline with a stream error
            // before its first frame. The still must show again, and the press is made anew.
            std::fprintf(stderr, "press %d: GStreamer failed (%s); pressing again\n", press,
                         qPrintable(window.document().player()->errorString()));
            ++retries;
            --press;
            ASSERT_TRUE(test::waitUntil([&] { return !window.document().isPlaying(); }, 30000));
            EXPECT_TRUE(stillShowsAgain(stage, still, 5000));
            continue;
        }
        ASSERT_FALSE(playing.empty()) << "video frames reached the screen (" << frames << " reached the sink, "
                                      << paints.count() << " paints of the video surface)";
        // A busy machine drops late frames; a moving picture is asked of the three playbacks together.
        moving = moving || playing.size() >= 2;
        for (const QImage& shot : playing)
            EXPECT_LT(test::changedShare(still, shot, buttonArea), 0.05) << "the Live control shows over the video";
        if (window.document().isPlaying()) {
            hit = QApplication::widgetAt(button.mapToGlobal(button.rect().center()));
            EXPECT_TRUE(hit == &button || button.isAncestorOf(hit)) << "the Live control is pressable over the video";
            test::keepScreenshot(window, QStringLiteral("live-playing-%1-press%2").arg(variant).arg(press));
        }

        // At the clip's end the still image returns, exactly as before.
        ASSERT_TRUE(test::waitUntil([&] { return !window.document().isPlaying(); }, 30000)) << "the playback ends";
        EXPECT_TRUE(stillShowsAgain(stage, still, 5000)) << "the still image shows again";
        EXPECT_EQ(viewer.state(), KestrumViewerView::State::ready);
    }
    QObject::disconnect(counting);
    EXPECT_TRUE(moving) << "the video moves on the screen";
    test::keepScreenshot(window, QStringLiteral("live-after-%1").arg(variant));
    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("simplifiedChinese"));
    // The Live control's title in Chinese on the screen.
    EXPECT_FALSE(test::settledGrab(stage, [&](const QImage& shot) {
                     const QRect control(button.mapTo(&stage, QPoint(0, 0)), button.size());
                     return test::changedShare(still, shot, control) > 0.01;
                 }).isNull())
        << "the Live control's title changes on the screen";
    test::keepScreenshot(window, QStringLiteral("live-still-zh-%1").arg(variant));
    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("english"));
}

TEST_F(LivePlaybackOnScreen, APlaybackWhosePicturesNeverCameIsPlayedAgain)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    ASSERT_NO_FATAL_FAILURE(stageTheTrainCountingFrames());
    LegacyKestrumViewerHost& window = *this->window;
    KestrumViewerView& viewer = *train.viewer;
    KestrumMediaStage& stage = *train.stage;
    QMediaPlayer& player = *train.player;
    const QRect& image = train.image;
    const QImage& still = train.still;
    const qint64 end = train.end;
    const int& frames = train.frames;

    SurfacePaints paints(stage);
    ASSERT_TRUE(paints.found()) << "the stage has its video surface";

    // The GUI thread is busy from the press until the pipeline has played the whole clip.
    test::clickOnScreen(*viewer.playButton());
    ASSERT_TRUE(window.document().isPlaying());
    ASSERT_TRUE(playThroughWhileBusy(player, end)) << "the pipeline played to its end while the GUI thread was busy";
    ASSERT_EQ(frames, 0) << "no frame could reach the sink meanwhile";

    // Then the GUI thread is free again: the clip plays once more, and this time its frames reach
    // the sink and the screen (read after each paint of the video surface).
    bool moved = false;
    paints.lookFromNow();
    test::waitUntil(
        [&] {
            if (frames > 0 && paints.paintedSinceLastLook()) {
                moved = moved || test::changedShare(still, test::grabFromScreen(stage), image) > 0.05;
            }
            return moved || !window.document().isPlaying();
        },
        60000);
    EXPECT_GT(frames, 0) << "video frames reached the sink";
    EXPECT_TRUE(moved) << "video frames reached the screen";
    EXPECT_GE(window.document().framelessRestarts(), 1) << "the playback without pictures was started again";
    test::keepScreenshot(window, QStringLiteral("live-played-again-%1").arg(soundVariant()));

    // At the end the still image returns.
    ASSERT_TRUE(test::waitUntil([&] { return !window.document().isPlaying(); }, 60000)) << "the playback ends";
    EXPECT_TRUE(stillShowsAgain(stage, still, 10000)) << "the still image shows again";
}

// A playback whose pictures never come is played again at most twice for one press: the GUI thread
// is busy through every start of the clip, so no start brings a picture. Then the still image shows
// again and the clip rests.
TEST_F(LivePlaybackOnScreen, APlaybackWithoutPicturesIsPlayedAgainAtMostTwice)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    ASSERT_NO_FATAL_FAILURE(stageTheTrainCountingFrames());
    QMediaPlayer& player = *train.player;
    // Every start of the clip (the press's and each one again) is played through with the GUI thread
    // busy. Past the allowed starts the thread stays free, so that a playback without a limit comes
    // to an end too, with pictures.
    constexpr int kAllowedStarts = 1 + KestrumArchiveDocument::kFramelessRetries;
    int starts = 0;
    bool playedThrough = true;
    QObject busy; // the connection's context: it ends with this test's locals
    QObject::connect(&player, &QMediaPlayer::playbackStateChanged, &busy, [&](QMediaPlayer::PlaybackState state) {
        if (state != QMediaPlayer::PlayingState || ++starts > kAllowedStarts)
            return;
        playedThrough = playThroughWhileBusy(player, train.end) && playedThrough;
    });

    test::clickOnScreen(*train.viewer->playButton());
    ASSERT_TRUE(test::waitUntil([&] { return !window->document().isPlaying(); }, 300000)) << "the playback ends";
    EXPECT_TRUE(playedThrough) << "each start played to its end while the GUI thread was busy";
    EXPECT_EQ(train.frames, 0) << "no start brought a picture";
    EXPECT_EQ(starts, kAllowedStarts) << "the clip was started once and then twice more, no more";
    EXPECT_EQ(window->document().framelessRestarts(), KestrumArchiveDocument::kFramelessRetries);
    EXPECT_TRUE(stillShowsAgain(*train.stage, train.still, 10000)) << "the still image shows again";
    EXPECT_EQ(player.playbackState(), QMediaPlayer::PausedState) << "the clip rests";
}

} // namespace
} // namespace quillfern
