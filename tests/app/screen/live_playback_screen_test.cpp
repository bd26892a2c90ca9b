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
#include <QTest>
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

class LivePlaybackOnScreen : public ::testing::Test {
protected:
    test::FreshAppState state;
    test::TempDir dir;
};

TEST_F(LivePlaybackOnScreen, EveryPressPlaysTheClipOverTheStillAndReturnsToIt)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    const QString variant = soundVariant();
    // A landscape still: the picture reaches the Live control's corner, as the video does.
    const auto archive = test::writeArchive(dir, "train.kestrum", test::realFixture("lychee-iphone6s-jpeg/train.jpg"),
                                            test::trainMov(), "public.jpeg");
    const LegacyKestrumArchiveDocument read(archive);
    LegacyKestrumViewerHost window(archive, read.playbackResources());
    test::showOnScreen(window);
    KestrumViewerView& viewer = *window.viewer();
    // The first player of the process waits for GStreamer's set-up, seconds on a busy machine.
    ASSERT_TRUE(test::waitUntil([&] { return viewer.state() == KestrumViewerView::State::ready; }, 60000));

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

    bool moving = false;
    int retries = 0;
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(QStringLiteral("press %1, %2").arg(press).arg(variant).toStdString());
        QWidget* hit = QApplication::widgetAt(button.mapToGlobal(button.rect().center()));
        EXPECT_TRUE(hit == &button || button.isAncestorOf(hit)) << "the Live control takes the click";
        test::clickOnScreen(button);
        EXPECT_TRUE(window.document().isPlaying());

        // While the clip plays the picture on the screen moves away from the still, and changes
        // from one moment to the next; the Live control stays on top, as it was.
        std::vector<QImage> playing;
        test::waitUntil(
            [&] {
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
            EXPECT_TRUE(test::waitUntil(
                [&] { return test::changedShare(still, test::grabFromScreen(stage), stage.rect(), 8) < 0.002; }, 5000));
            continue;
        }
        ASSERT_FALSE(playing.empty()) << "video frames reached the screen";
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
        EXPECT_TRUE(test::waitUntil(
            [&] { return test::changedShare(still, test::grabFromScreen(stage), stage.rect(), 8) < 0.002; }, 5000))
            << "the still image shows again";
        EXPECT_EQ(viewer.state(), KestrumViewerView::State::ready);
    }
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

} // namespace
} // namespace quillfern
