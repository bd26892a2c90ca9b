// The viewer window: its three states, zoom and pan rules, playback over the still image, and the
// road from the application's open action (a broken archive opens no window).
#include "../app_test_support.h"
#include "archive_viewer.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/app/styles.h"
#include "quillfern/platform/background.h"
#include "quillfern/workspace/localization.h"
#include "screen_support.h"
#include "viewer_fixtures.h"

#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWheelEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include <array>

namespace quillfern {
namespace {

void sendWheel(QWidget* target, QPoint pixelDelta, QPoint angleDelta, Qt::KeyboardModifiers modifiers, bool* accepted)
{
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(at, target->mapToGlobal(at), pixelDelta, angleDelta, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    wheel.setAccepted(false);
    const bool handled = QCoreApplication::sendEvent(target, &wheel);
    *accepted = handled && wheel.isAccepted();
}

class ViewerWindow : public ::testing::Test {
protected:
    // A window for `archive`, read as the application reads it, shown and loaded.
    std::unique_ptr<LegacyKestrumViewerHost> open(const std::filesystem::path& archive)
    {
        const LegacyKestrumArchiveDocument document(archive);
        auto window = std::make_unique<LegacyKestrumViewerHost>(archive, document.playbackResources());
        window->show();
        // The first window of the process waits for GStreamer's set-up, seconds on a busy machine.
        EXPECT_TRUE(test::waitUntil([&] { return window->viewer()->state() != KestrumViewerView::State::loading; },
                                    60000));
        return window;
    }
    test::FreshAppState state;
    test::TempDir dir;
};

TEST_F(ViewerWindow, ShowsTheUprightPhotoWithAPlayButtonAndPlaysTheVideoOverIt)
{
    auto window = open(test::writeArchive(dir, "live.kestrum"));
    KestrumViewerView& viewer = *window->viewer();
    ASSERT_EQ(viewer.state(), KestrumViewerView::State::ready);
    EXPECT_EQ(window->size(), QSize(980, 720));
    EXPECT_EQ(window->minimumSize(), QSize(720, 520));
    EXPECT_TRUE(window->didLoad());
    // The Live control: the shared Live Photo label, symbol and title, inside the button.
    QuillfernLivePhotoLabel* live = viewer.liveLabel();
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->parentWidget(), viewer.playButton());
    EXPECT_EQ(live->title(), QStringLiteral("LIVE"));
    EXPECT_EQ(live->symbolName(), QStringLiteral("livephoto.play"));
    EXPECT_TRUE(live->isVisible());
    EXPECT_TRUE(viewer.playButton()->rect().contains(live->geometry()));
    EXPECT_GE(live->geometry().left(), 10);
    EXPECT_GE(live->geometry().top(), 6);
    // Symbol and title are drawn in the button's text colour, whatever the dark window around it.
    const QImage button = viewer.playButton()->grab().toImage();
    const QRect symbol(live->mapTo(viewer.playButton(), live->iconLabel()->pos()), live->iconLabel()->size());
    int darkest = 255;
    for (int y = symbol.top(); y <= symbol.bottom(); ++y)
        for (int x = symbol.left(); x <= symbol.right(); ++x)
            darkest = std::min(darkest, button.pixelColor(x, y).lightness());
    EXPECT_LT(darkest, 100) << "the symbol shows on the light button";
    EXPECT_EQ(viewer.playButton()->toolTip(), QStringLiteral("Play Live Photo"));
    EXPECT_EQ(viewer.playButton()->pos(), QPoint(30, 30));
    // Portrait photo fitted 24 pixels inside the stage, centred.
    const QRectF image = viewer.stage()->imageRect();
    EXPECT_GT(image.height(), image.width());
    EXPECT_NEAR(image.top(), 24, 1);
    EXPECT_NEAR(image.center().x(), viewer.stage()->width() / 2.0, 1);
    test::saveScreenshot(*window, "viewer-heic-upright.png");

    // Pressing the Live control shows the video surface over the image; its frames are the video's.
    QImage frame;
    QObject frameReceiver; // goes before `frame`, so no late frame reaches it
    // A click on the label presses the button.
    QTest::mouseClick(viewer.playButton(), Qt::LeftButton, {}, live->geometry().center());
    EXPECT_TRUE(window->document().isPlaying());
    KestrumVideoSurface* surface = viewer.playerSurface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->geometry(), image.toAlignedRect());
    const auto watchFrames = [&](KestrumVideoSurface* s) {
        QObject::connect(s->videoSink(), &QVideoSink::videoFrameChanged, &frameReceiver, [&](const QVideoFrame& f) {
            if (frame.isNull() && f.isValid())
                frame = f.toImage();
        });
    };
    watchFrames(surface);
    // On a heavily loaded machine GStreamer now and then ends a pipeline with a stream error before
    // its first frame; the viewer then shows the still again, and the Live control is pressed anew.
    for (int attempt = 1; attempt < 3 && frame.isNull(); ++attempt) {
        if (test::waitUntil([&] { return !frame.isNull() || !window->document().isPlaying(); }, 60000) && frame.isNull()) {
            QTest::mouseClick(viewer.playButton(), Qt::LeftButton, {}, live->geometry().center());
            surface = viewer.playerSurface();
            ASSERT_NE(surface, nullptr);
            watchFrames(surface);
        }
    }
    EXPECT_TRUE(test::waitUntil([&] { return !frame.isNull(); }, 60000)) << "the video delivers frames";
    if (!frame.isNull()) {
        const QImage stillSmall = window->document().stillImage().scaled(32, 32).convertToFormat(QImage::Format_RGB32);
        EXPECT_NE(frame.scaled(32, 32).convertToFormat(QImage::Format_RGB32), stillSmall);
        EXPECT_GT(frame.width(), 0);
    }
    test::saveScreenshot(*window, "viewer-playing.png");
    // At the end of the clip the surface goes and the still image shows again.
    EXPECT_TRUE(test::waitUntil([&] { return !window->document().isPlaying(); }, 60000));
    EXPECT_EQ(viewer.playerSurface(), nullptr);
    EXPECT_EQ(viewer.state(), KestrumViewerView::State::ready);
}

TEST_F(ViewerWindow, AnArchiveWhosePhotoIsNoImageShowsTheFailureTexts)
{
    auto window = open(test::writeArchive(dir, "odd.kestrum", test::trainMov(), test::trainMov(), "public.jpeg"));
    KestrumViewerView& viewer = *window->viewer();
    ASSERT_EQ(viewer.state(), KestrumViewerView::State::failed);
    EXPECT_EQ(viewer.errorTitleLabel()->text(), QStringLiteral("Couldn’t Open .kestrum"));
    EXPECT_EQ(viewer.errorDetailLabel()->text(),
              QStringLiteral("Could not open .kestrum: still image could not be decoded"));
    EXPECT_TRUE(viewer.errorDetailLabel()->isVisible());
    EXPECT_FALSE(viewer.playButton()->isVisible());
    test::saveScreenshot(*window, "viewer-failed.png");

    // A text longer than one line shows whole, each of its lines.
    const QString refusal =
        QStringLiteral("Could not open .kestrum: paired video is not a QuickTime movie to the player (application/dash+xml)");
    window->document().fail(refusal);
    QLabel& detail = *viewer.errorDetailLabel();
    EXPECT_EQ(detail.text(), refusal);
    EXPECT_TRUE(test::waitUntil([&] { return detail.height() >= detail.heightForWidth(detail.width()); }, 2000))
        << detail.height() << " pixels high, " << detail.heightForWidth(detail.width()) << " needed";
    EXPECT_GE(detail.heightForWidth(detail.width()), 2 * detail.fontMetrics().lineSpacing()) << "two lines";
}

// A file name is outside text: its title shows the letters in the order they are stored, on one
// line, and the "[*]" in it as it is (Qt would otherwise take it for the modified mark).
TEST_F(ViewerWindow, TheTitleShowsAFileNameWithControlCharactersInert)
{
    auto window = open(test::writeArchive(dir, "Tom\u202Egpj.exe\n[*].kestrum", test::trainMov(), test::trainMov(),
                                          "public.jpeg"));
    window->winId();
    ASSERT_NE(window->windowHandle(), nullptr);
    EXPECT_EQ(window->windowHandle()->title(), QStringLiteral("Tom\uFFFDgpj.exe [*].kestrum"));
}

TEST_F(ViewerWindow, AVideoThatCannotBePlayedReturnsToTheStillImage)
{
    // The "video" is the photo again: the window opens and shows the photo; playing fails.
    auto window = open(test::writeArchive(dir, "no-video.kestrum", test::livePhotoHeic(), test::livePhotoHeic()));
    KestrumViewerView& viewer = *window->viewer();
    ASSERT_EQ(viewer.state(), KestrumViewerView::State::ready);
    viewer.playButton()->click();
    // The playback ends either way: by the player's error, or (when the pipeline stalls without a
    // word, as it may on a busy machine) by the stall watch. The user sees the same in both cases.
    ASSERT_TRUE(test::waitUntil([&] { return !window->document().isPlaying(); }, 60000));
    EXPECT_EQ(viewer.playerSurface(), nullptr) << "the video surface is gone";
    EXPECT_EQ(viewer.state(), KestrumViewerView::State::ready);
    EXPECT_TRUE(viewer.playButton()->isVisible()) << "the Live control can be pressed again";
    // The stage draws the still image again: the middle of the drawn image is the photo's middle.
    const QImage& still = window->document().stillImage();
    ASSERT_FALSE(still.isNull());
    const QRect drawn = viewer.stage()->imageRect().toAlignedRect();
    const QImage stage = viewer.stage()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage expected = still.scaled(drawn.size()).convertToFormat(QImage::Format_RGB32);
    const auto meanOfMiddle = [](const QImage& image, QPoint origin, QSize size) {
        double sum[3] = {0, 0, 0};
        int count = 0;
        for (int y = size.height() * 3 / 8; y < size.height() * 5 / 8; ++y)
            for (int x = size.width() * 3 / 8; x < size.width() * 5 / 8; ++x) {
                const QColor c = image.pixelColor(origin.x() + x, origin.y() + y);
                sum[0] += c.red();
                sum[1] += c.green();
                sum[2] += c.blue();
                ++count;
            }
        return std::array<double, 3>{sum[0] / count, sum[1] / count, sum[2] / count};
    };
    const auto shown = meanOfMiddle(stage, drawn.topLeft(), drawn.size());
    const auto photo = meanOfMiddle(expected, QPoint(), drawn.size());
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(shown[c], photo[c], 12) << "channel " << c;
    test::saveScreenshot(*window, "viewer-video-failed.png");
}

TEST_F(ViewerWindow, ZoomAndPanFollowTheGestureRules)
{
    auto window = open(test::writeArchive(dir, "live.kestrum"));
    KestrumViewerView& v = *window->viewer();
    QWidget* stage = v.stage();
    bool accepted = false;

    // At 1x a drag pans nothing and touchpad scrolling is not taken.
    QTest::mousePress(stage, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(stage, QPoint(160, 130));
    QTest::mouseRelease(stage, Qt::LeftButton, {}, QPoint(160, 130));
    EXPECT_EQ(v.committedOffset(), QPointF());
    sendWheel(stage, QPoint(5, 7), QPoint(0, 0), Qt::NoModifier, &accepted);
    EXPECT_FALSE(accepted);

    // A pinch beyond 8x stops at 8x during and after it.
    v.beginMagnification();
    v.changeMagnification(12);
    EXPECT_EQ(v.effectiveScale(), 8);
    v.endMagnification();
    EXPECT_EQ(v.committedScale(), 8);

    // Pinching in below 1x shows 1x and ends at 1x with the offset reset.
    v.changeDrag(QPointF(40, 0));
    v.endDrag(QPointF(40, 0));
    EXPECT_EQ(v.committedOffset(), QPointF(40, 0));
    v.beginMagnification();
    v.changeMagnification(0.05);
    EXPECT_EQ(v.effectiveScale(), 1);
    EXPECT_EQ(v.effectiveOffset(), QPointF());
    v.endMagnification();
    EXPECT_EQ(v.committedScale(), 1);
    EXPECT_EQ(v.committedOffset(), QPointF());

    // Zoomed to 2x and panned: a pinch ending at 1.5x keeps the offset, one ending at 0.9x resets it.
    const struct {
        qreal pinch;
        qreal scale;
        QPointF offset;
    } endings[] = {{0.75, 1.5, QPointF(10, 20)}, {0.45, 1, QPointF()}};
    for (const auto& e : endings) {
        v.resetZoom();
        v.beginMagnification();
        v.changeMagnification(2);
        v.endMagnification();
        EXPECT_TRUE(v.scrollPan(QPointF(10, 20)));
        v.beginMagnification();
        v.changeMagnification(e.pinch);
        v.endMagnification();
        EXPECT_DOUBLE_EQ(v.committedScale(), e.scale);
        EXPECT_EQ(v.committedOffset(), e.offset);
    }

    // Zoomed: touchpad scrolling moves the image by exactly its deltas; zero deltas are swallowed;
    // a classic wheel passes on.
    v.zoomBy(3);
    const QPointF before = v.committedOffset();
    sendWheel(stage, QPoint(-6, 9), QPoint(-6, 9), Qt::NoModifier, &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(v.committedOffset(), before + QPointF(-6, 9));
    EXPECT_TRUE(v.scrollPan(QPointF()));
    EXPECT_EQ(v.committedOffset(), before + QPointF(-6, 9));
    sendWheel(stage, QPoint(), QPoint(0, 120), Qt::NoModifier, &accepted);
    EXPECT_FALSE(accepted);

    // Ctrl+wheel and the keys +, - and 0 zoom too.
    v.resetZoom();
    sendWheel(stage, QPoint(), QPoint(0, 120), Qt::ControlModifier, &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_DOUBLE_EQ(v.committedScale(), 1.25);
    window->activateWindow();
    QTest::keyClick(window.get(), Qt::Key_Plus);
    EXPECT_DOUBLE_EQ(v.committedScale(), 1.25 * 1.25);
    QTest::keyClick(window.get(), Qt::Key_Minus);
    EXPECT_DOUBLE_EQ(v.committedScale(), 1.25);
    QTest::keyClick(window.get(), Qt::Key_0);
    EXPECT_EQ(v.committedScale(), 1);

    // The image follows the transform: at 2x it is twice as large around the same centre.
    const QRectF at1 = v.stage()->imageRect();
    v.zoomBy(2);
    const QRectF at2 = v.stage()->imageRect();
    EXPECT_NEAR(at2.width(), 2 * at1.width(), 0.01);
    EXPECT_NEAR(at2.center().x(), at1.center().x(), 0.01);
}

TEST_F(ViewerWindow, TouchscreenFingersPinchWithinTheLimitsAndDrag)
{
    auto window = open(test::writeArchive(dir, "live.kestrum"));
    KestrumViewerView& v = *window->viewer();
    QWidget* stage = v.stage();
    static QPointingDevice* const screen = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
    const QPoint centre = stage->rect().center();
    auto apart = [&](int distance, int finger) { return centre + QPoint(finger == 0 ? -distance / 2 : distance / 2, 0); };

    // Two fingers `from` pixels apart on a line through the centre move until they are `to` apart,
    // then lift: the scale follows during the pinch and is kept after it, within 1x to 8x.
    const struct {
        int from, to;
        qreal during, after;
    } pinches[] = {
        {100, 200, 2, 2},  // out to 2x
        {100, 600, 8, 8},  // 2x × 6 stops at 8x
        {400, 20, 1, 1},   // 8x × 0.05 shows 1x and ends there
    };
    for (const auto& p : pinches) {
        QTest::touchEvent(stage, screen).press(0, apart(p.from, 0)).press(1, apart(p.from, 1));
        QTest::touchEvent(stage, screen).move(0, apart(p.to, 0)).move(1, apart(p.to, 1));
        EXPECT_DOUBLE_EQ(v.effectiveScale(), p.during) << p.from << " to " << p.to;
        QTest::touchEvent(stage, screen).release(0, apart(p.to, 0)).release(1, apart(p.to, 1));
        EXPECT_DOUBLE_EQ(v.committedScale(), p.after) << p.from << " to " << p.to;
        EXPECT_DOUBLE_EQ(v.gestureScale(), 1);
    }

    // One finger drags nothing at 1x and pans a zoomed image by exactly its movement.
    auto drag = [&](QPoint by) {
        QTest::touchEvent(stage, screen).press(0, centre);
        QTest::touchEvent(stage, screen).move(0, centre + by);
        QTest::touchEvent(stage, screen).release(0, centre + by);
    };
    drag(QPoint(40, 30));
    EXPECT_EQ(v.committedOffset(), QPointF());
    v.zoomBy(2);
    drag(QPoint(40, 30));
    EXPECT_EQ(v.committedOffset(), QPointF(40, 30));

    // Lifting one finger ends the pinch; the finger left behind moves nothing.
    QTest::touchEvent(stage, screen).press(0, apart(100, 0)).press(1, apart(100, 1));
    QTest::touchEvent(stage, screen).move(0, apart(150, 0)).move(1, apart(150, 1));
    QTest::touchEvent(stage, screen).stationary(0).release(1, apart(150, 1));
    EXPECT_DOUBLE_EQ(v.committedScale(), 3);
    QTest::touchEvent(stage, screen).move(0, apart(150, 0) + QPoint(0, 80));
    QTest::touchEvent(stage, screen).release(0, apart(150, 0) + QPoint(0, 80));
    EXPECT_EQ(v.committedOffset(), QPointF(40, 30));

    // A tap on the Live control presses it.
    const QPoint button = v.playButton()->geometry().center();
    QTest::touchEvent(stage, screen).press(0, button);
    QTest::touchEvent(stage, screen).release(0, button);
    EXPECT_TRUE(test::waitUntil([&] { return window->document().isPlaying(); }, 2000));
}

TEST(ViewerTexts, FollowTheInterfaceLanguageButTheErrorDetailStaysVerbatim)
{
    test::FreshAppState state;
    EXPECT_EQ(viewerText("Opening Live Photo…", QStringLiteral("simplifiedChinese")), QStringLiteral("正在打开实况照片…"));
    EXPECT_EQ(viewerText("Couldn’t Open .kestrum", QStringLiteral("simplifiedChinese")), QStringLiteral("无法打开 .kestrum"));
    EXPECT_EQ(viewerText("Play Live Photo", QStringLiteral("english")), QStringLiteral("Play Live Photo"));

    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("simplifiedChinese"));
    KestrumArchiveDocument document;
    KestrumViewerView viewer(document);
    EXPECT_EQ(viewer.state(), KestrumViewerView::State::loading);
    EXPECT_EQ(viewer.loadingLabel()->text(), QStringLiteral("正在打开实况照片…"));
    EXPECT_EQ(viewer.playButton()->toolTip(), QStringLiteral("播放实况照片"));
    EXPECT_EQ(viewer.liveLabel()->title(), QStringLiteral("实况"));
    document.fail(QStringLiteral("Could not open .kestrum: still image could not be decoded"));
    EXPECT_EQ(viewer.state(), KestrumViewerView::State::failed);
    EXPECT_EQ(viewer.errorDetailLabel()->text(), QStringLiteral("Could not open .kestrum: still image could not be decoded"));
    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("english"));
    EXPECT_EQ(viewer.errorTitleLabel()->text(), QStringLiteral("Couldn’t Open .kestrum"));
    // An error that quotes a file's name shows the name's own characters, never markup.
    const QString quoted = QStringLiteral("The archive could not be read: \"/photos/<h1>SESSION EXPIRED</h1><img src=x>.kestrum\"");
    document.fail(quoted);
    EXPECT_EQ(test::shownText(*viewer.errorDetailLabel()).toStdString(), quoted.toStdString());
}

TEST(ViewerRoad, TheApplicationOpensWindowsOnlyForReadableArchives)
{
    test::FreshAppState state;
    test::TempDir dir;
    const auto archive = test::writeArchive(dir, "live.kestrum");
    const auto bytes = test::readFile(archive);
    const auto truncated = dir / "truncated.kestrum";
    test::writeFile(truncated, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1000));

    const auto notAnArchive = dir / "notes.kestrum";
    test::writeFile(notAnArchive, std::string("These are plain notes, not an archive at all."));

    QuillfernApp app;
    // The texts are the opening road's own, whatever is wrong with the file.
    const struct {
        std::filesystem::path file;
        const char* text;
    } refused[] = {
        {truncated, "Could not open .kestrum: resource payload is out of bounds"},
        {notAnArchive, "Could not open .kestrum: invalid magic"},
        {dir / "missing.kestrum", "Could not open .kestrum: legacy document wrapper did not provide file data"},
        {dir.path(), "Could not open .kestrum: legacy document wrapper did not provide file data"},
    };
    for (const auto& c : refused) {
        try {
            platform::waitForTask(app.openDocument(c.file));
            ADD_FAILURE() << c.file << " opens no window";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.text) << c.file;
        }
    }
    EXPECT_TRUE(app.documentWindows().isEmpty());
    EXPECT_EQ(test::leftoverDocumentEntries(), 0u);

    // Two archives, each in a window of its own (the same archive again would only come forward).
    const auto copy = dir / "copy.kestrum";
    std::filesystem::copy_file(archive, copy);
    platform::waitForTask(app.openDocument(archive));
    platform::waitForTask(app.openDocument(copy));
    ASSERT_EQ(app.documentWindows().size(), 2);
    auto* first = qobject_cast<LegacyKestrumViewerHost*>(app.documentWindows().at(0));
    auto* second = qobject_cast<LegacyKestrumViewerHost*>(app.documentWindows().at(1));
    ASSERT_TRUE(first && second);
    EXPECT_NE(&first->document(), &second->document());
    test::expectDefaultViewerSize(*first);
    EXPECT_TRUE(test::waitUntil([&] { return first->viewer()->state() == KestrumViewerView::State::ready; }, 60000));
    EXPECT_EQ(test::leftoverDocumentEntries(), 0u);
}

// An archive that a window shows already is not opened again, whatever path names it (a link, a
// path through "."), also when two requests for it are read at the same time: its window stays the
// only one.
TEST(ViewerRoad, AnArchiveOpenAlreadyKeepsItsOneWindow)
{
    test::FreshAppState state;
    test::TempDir dir;
    const auto first = test::writeArchive(dir, "first.kestrum");
    const auto second = test::writeArchive(dir, "second.kestrum");
    std::filesystem::create_symlink(first, dir / "link.kestrum");
    QuillfernApp app;
    platform::waitForTask(app.openDocument(first));
    ASSERT_EQ(app.documentWindows().size(), 1);
    ArchiveDocumentWindow* window = app.documentWindows().front();
    platform::waitForTask(app.openDocument(dir / "link.kestrum"));
    platform::waitForTask(app.openDocument(dir / "." / "first.kestrum"));
    EXPECT_EQ(app.documentWindows(), QList<ArchiveDocumentWindow*>{window});

    // Two requests for the second archive at once: both read it, one window opens.
    int done = 0;
    for (const auto& path : {second, dir / "." / "second.kestrum"})
        [](QuillfernApp& app, std::filesystem::path file, int& done) -> QCoro::Task<void> {
            co_await app.openDocument(file);
            ++done;
        }(app, path, done);
    ASSERT_TRUE(test::waitUntil([&] { return done == 2; }, 60000));
    ASSERT_EQ(app.documentWindows().size(), 2);
    EXPECT_EQ(app.documentWindows().front(), window);
    EXPECT_TRUE(std::filesystem::equivalent(app.documentWindows().back()->file(), second));
}

} // namespace
} // namespace quillfern
