/*
 * Runs the cache settings pane against real folders and the process-wide thumbnail cache, then
 * checks how the settings window takes a language change. The clearing test plants files beside
 * the caches, fills both caches, clicks the button and looks at the state twice: straight after
 * the click, while the work is pending, and again once the event loop has run it. The planted
 * files must come through byte for byte or at the same length.
 */
#include "app_test_support.h"
#include "quillfern/app/cache_settings_view.h"
#include "quillfern/share_ui/network_cache.h"
#include "quillfern/share_ui/thumbnail_cache.h"
#include "quillfern/workspace/localization.h"
#include "test_support.h"

#include <QDir>
#include <QNetworkCacheMetaData>
#include <QNetworkDiskCache>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using namespace quillfern;

// Stores one response and then destroys its cache object, so a later lookup through another object
// depends on what reached the disk. A failed ASSERT leaves this helper and not the calling test.
void cacheResponse(const QUrl& url)
{
    std::unique_ptr<QNetworkDiskCache> cache(makeSharedNetworkCache());
    QNetworkCacheMetaData meta;
    meta.setUrl(url);
    meta.setSaveToDisk(true);
    meta.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    QIODevice* device = cache->prepare(meta);
    // prepare() returns null when the cache will not store the response, and there is then no
    // device to write to.
    ASSERT_NE(device, nullptr);
    device->write("preview bytes");
    cache->insert(device);
}

TEST(MacCacheSettingsView, ClearsThumbnailsAndNetworkResponsesAndNothingTheUserOwns)
{
    quillfern::test::FreshAppState state;
    // What the user owns next to the caches: a staging folder in the caches directory and the
    // saved upload states in the application's data folder.
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                           "/com.brackwell.quillfern";
    ASSERT_TRUE(QDir().mkpath(caches + "/staging/5D1C"));
    test::writeFile((caches + "/staging/5D1C/IMG_0001.HEIC").toStdString(), test::patternBytes(4096));
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ASSERT_TRUE(QDir().mkpath(appData + "/upload-states"));
    test::writeFile((appData + "/upload-states/state.json").toStdString(), std::string("{\"committed\":false}"));

    const QUrl url("https://share.example.test/api/preview/abc");
    cacheResponse(url);
    QImage thumbnail(64, 64, QImage::Format_ARGB32);
    thumbnail.fill(Qt::green);
    thumbnailImageCache().setObject("thumb:abc-3-1200", thumbnail);
    // The counter belongs to the process and FreshAppState does not reset it, so the test compares
    // against this starting value instead of a fixed number.
    const quint64 generation = thumbnailCacheGeneration();

    MacCacheSettingsView pane;
    EXPECT_EQ(pane.clearButton()->text(), "Clear Cache");
    EXPECT_FALSE(pane.message());
    QTest::mouseClick(pane.clearButton(), Qt::LeftButton);

    // The button has returned; the clearing runs on the event loop.
    EXPECT_TRUE(pane.clearing());
    EXPECT_EQ(pane.clearButton()->text(), "Clearing Cache…");
    EXPECT_FALSE(pane.clearButton()->isEnabled());
    // Still the old value: the click has changed the pane's state, but the clearing itself has not
    // advanced the counter yet.
    EXPECT_EQ(thumbnailCacheGeneration(), generation);

    ASSERT_TRUE(test::waitUntil([&] { return !pane.clearing(); }));
    EXPECT_EQ(pane.message(), "Cache cleared. Previews will load again when needed.");
    EXPECT_EQ(pane.clearButton()->text(), "Clear Cache");
    EXPECT_TRUE(pane.clearButton()->isEnabled());
    EXPECT_EQ(thumbnailCacheGeneration(), generation + 1);
    EXPECT_EQ(thumbnailImageCache().count(), 0);
    // A new cache object has to look on disk, so a null result shows that the stored response is
    // gone.
    std::unique_ptr<QNetworkDiskCache> cache(makeSharedNetworkCache());
    EXPECT_EQ(cache->data(url), nullptr);

    EXPECT_EQ(test::readFile((caches + "/staging/5D1C/IMG_0001.HEIC").toStdString()), test::patternBytes(4096));
    // The JSON text written above is 19 bytes long.
    EXPECT_EQ(test::readFile((appData + "/upload-states/state.json").toStdString()).size(), 19u);

    // With empty caches a second clearing ends with the same line.
    pane.clearButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !pane.clearing(); }));
    EXPECT_EQ(pane.message(), "Cache cleared. Previews will load again when needed.");
    // An empty cache does not shorten the work: the second run advances the counter again, giving
    // two steps from the start.
    EXPECT_EQ(thumbnailCacheGeneration(), generation + 2);
}

TEST(SettingsWindow, IsFourHundredFortyWideAndFollowsTheLanguage)
{
    quillfern::test::FreshAppState state;
    SettingsWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.width(), 440);
    EXPECT_EQ(window.windowTitle(), "Settings");

    // The window stays open here, so the title and button must be retranslated in place, and the
    // longer or shorter texts must not change its width.
    QuillfernLanguageSetting::instance().setLanguageRawValue("simplifiedChinese");
    EXPECT_EQ(window.windowTitle(), "设置");
    EXPECT_EQ(window.pane()->clearButton()->text(), "清除缓存");
    EXPECT_EQ(window.width(), 440);
    QuillfernLanguageSetting::instance().setLanguageRawValue("english");
    EXPECT_EQ(window.pane()->clearButton()->text(), "Clear Cache");
}

} // namespace
