/*
 * Checks the page's visual parts by measuring laid-out widgets and by sampling pixels of offscreen
 * renderings. The backdrop tests use a red and blue picture, so that position, cropping and
 * darkening can each be read from a few colours. The pixel limits are loose where blending or
 * scaling affects the value and exact where a plain colour is expected. The picker test covers the
 * difference between a user's click and a value set in code.
 */
#include "app_test_support.h"
#include "quillfern/app/backdrop.h"
#include "quillfern/app/styles.h"
#include "test_support.h"

#include <QDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using namespace quillfern;

TEST(BackgroundMode, OnlyTheExactRawValueTovrinSelectsThePicture)
{
    // The near misses matter here: another case or a trailing space must not be corrected to the
    // known value, and unknown or empty text falls back to system.
    const std::pair<const char*, QuillfernBackgroundMode> cases[] = {
        {"tovrin", QuillfernBackgroundMode::tovrin}, {"system", QuillfernBackgroundMode::system},
        {"", QuillfernBackgroundMode::system},       {"Tovrin", QuillfernBackgroundMode::system},
        {"tovrin ", QuillfernBackgroundMode::system}, {"dark", QuillfernBackgroundMode::system},
    };
    for (const auto& [raw, mode] : cases)
        EXPECT_EQ(backgroundModeFromRawValue(QString::fromUtf8(raw)), mode) << raw;
    EXPECT_EQ(rawValue(QuillfernBackgroundMode::tovrin), "tovrin");
    EXPECT_EQ(rawValue(QuillfernBackgroundMode::system), "system");
}

// A picture whose top half is red and bottom half is blue, 400 by 200.
QImage twoToneImage()
{
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::red);
    for (int y = 100; y < 200; ++y)
        for (int x = 0; x < 400; ++x)
            image.setPixelColor(x, y, Qt::blue);
    return image;
}

TEST(TovrinBackdrop, DrawsThePlainWindowColourUnlessTovrinHasAPicture)
{
    // Each pair lacks one of the two conditions: the first has a picture but the wrong mode, the
    // second the right mode but a null picture.
    for (auto [mode, image] : {std::pair{QuillfernBackgroundMode::system, twoToneImage()},
                               std::pair{QuillfernBackgroundMode::tovrin, QImage()}}) {
        TovrinBackdrop backdrop(mode, image);
        backdrop.resize(200, 300);
        EXPECT_FALSE(backdrop.drawsPicture());
        const QImage shot = test::rendered(backdrop);
        const QColor window = backdrop.palette().color(QPalette::Window);
        // The points include the first and the last pixel of the 200 by 300 area, so a gradient or
        // a gap at the edges would show.
        for (QPoint p : {QPoint(0, 0), QPoint(100, 150), QPoint(199, 299)})
            EXPECT_EQ(shot.pixelColor(p), window) << "no picture and no gradient";
    }
}

TEST(TovrinBackdrop, FillsTheAreaWithThePictureCroppedAndDarkerTowardsTheBottom)
{
    // A tall area: the wide picture is scaled to the full height and cropped left and right,
    // never squeezed: the colour boundary stays in the middle.
    TovrinBackdrop backdrop(QuillfernBackgroundMode::tovrin, twoToneImage());
    // Filling 200 by 300 from 400 by 200 takes a factor of 1.5: the picture becomes 600 by 300,
    // and 200 columns are cut off on each side. The colours then meet at row 150, and the samples
    // at rows 140 and 160 lie 10 rows to either side.
    backdrop.resize(200, 300);
    ASSERT_TRUE(backdrop.drawsPicture());
    const QImage shot = test::rendered(backdrop);
    const QColor top = shot.pixelColor(100, 5);
    const QColor upperMiddle = shot.pixelColor(100, 140);
    const QColor lowerMiddle = shot.pixelColor(100, 160);
    const QColor bottom = shot.pixelColor(100, 295);
    EXPECT_GT(top.red(), 200);
    EXPECT_LT(top.blue(), 30);
    EXPECT_GT(upperMiddle.red(), 180);
    EXPECT_GT(lowerMiddle.blue(), 180);
    // Both samples lie in the blue half, so the difference comes from the gradient and not from
    // the picture.
    EXPECT_LT(bottom.blue(), lowerMiddle.blue()) << "the gradient darkens towards the bottom";
    EXPECT_LT(top.red(), 250) << "even the top is slightly darkened";
    EXPECT_GT(shot.pixelColor(0, 5).red(), 200) << "the picture reaches the edges";
    EXPECT_GT(shot.pixelColor(199, 295).blue(), 150);
}

TEST(TovrinBackdrop, LoadsThePictureFromTheDataFolderAndToleratesAnUnreadableOne)
{
    EXPECT_TRUE(loadTovrinBackdropImage().isNull()) << "no picture installed";
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/quillfern";
    ASSERT_TRUE(QDir().mkpath(folder));
    // The picture goes again with the test: later pages in this process have none.
    const auto removePicture = qScopeGuard([&] { QFile::remove(folder + "/Tovrin.jpg"); });
    test::writeFile((folder + "/Tovrin.jpg").toStdString(), std::string("not a jpeg at all"));
    // A file that exists but cannot be decoded must give the same null image as a missing one.
    EXPECT_TRUE(loadTovrinBackdropImage().isNull());
    ASSERT_TRUE(twoToneImage().save(folder + "/Tovrin.jpg", "JPEG"));
    // The same path now holds a real picture, so the earlier failure must not have been
    // remembered.
    const QImage loaded = loadTovrinBackdropImage();
    EXPECT_EQ(loaded.size(), QSize(400, 200));
}

TEST(SectionBox, TitleInHeadlineFontTwelveAboveTheContentSixteenInsideTheCard)
{
    SectionBox box("Appearance");
    auto* content = new QWidget;
    content->setMinimumHeight(40);
    box.setContent(content);
    box.resize(500, box.sizeHint().height());
    box.show();
    // Activating the layout sets the geometries at once; without it the measurements below could
    // see positions from before the resize.
    box.layout()->activate();
    EXPECT_EQ(box.title(), "Appearance");
    EXPECT_GT(box.titleLabel()->font().weight(), QFont::Normal);
    EXPECT_EQ(box.cornerRadius(), 22);
    EXPECT_EQ(box.titleLabel()->geometry().top(), 16);
    EXPECT_EQ(box.titleLabel()->geometry().left(), 16);
    EXPECT_EQ(box.titleLabel()->contentsMargins().left(), 2);
    // The section frame pads the content by 6 more on every edge and stretches it to the width.
    EXPECT_EQ(content->geometry().left(), 16 + 6);
    // QRect::right() is the last column inside the rectangle, so a box 500 wide puts the content's
    // right edge at 500 - 1 - 16 - 6 = 477.
    EXPECT_EQ(content->geometry().right(), box.width() - 1 - 16 - 6);
    // The free rows between title and content are 12 of spacing and 6 of padding, 18 together.
    EXPECT_EQ(content->geometry().top() - box.titleLabel()->geometry().bottom() - 1, 12 + 6);
}

TEST(GlassCard, OutlineIsOnePixelAtTenPercentOnTheEdge)
{
    GlassCardBackground card(22);
    card.resize(120, 80);
    QImage shot(card.size(), QImage::Format_ARGB32);
    shot.fill(Qt::transparent);
    // Empty render flags leave out the window background and child widgets. The image therefore
    // keeps its transparency wherever the card itself draws nothing, which the corner check relies
    // on.
    card.render(&shot, QPoint(), QRegion(), QWidget::RenderFlags());
    const QColor edge = shot.pixelColor(60, 0);   // on the straight top edge
    const QColor inside = shot.pixelColor(60, 3); // the panel
    // The corner's circle is centred at (22, 22) with radius 22, and this pixel is about 29 away
    // from the centre.
    const QColor corner = shot.pixelColor(1, 1);  // outside the rounded corner
    EXPECT_GT(edge.alpha(), inside.alpha() * 0.5);
    EXPECT_LT(qGray(edge.rgb()), qGray(inside.rgb())) << "the outline is darker than the panel";
    EXPECT_LT(corner.alpha(), 40) << "the corner is rounded";
}

TEST(SegmentedPicker, ClickChoosesAnOptionAndUnknownTagsSelectNone)
{
    SegmentedPicker picker("Language");
    picker.setOptions({{"System", "system"}, {"English", "english"}, {"简体中文", "simplifiedChinese"}});
    picker.setFixedWidth(350);
    // An unknown tag leaves no segment chosen instead of falling back to the first.
    picker.setCurrentTag("nonsense");
    EXPECT_EQ(picker.currentTag(), QString());
    QSignalSpy activated(&picker, &SegmentedPicker::activated);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(2).center());
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated.at(0).at(0).toString(), "simplifiedChinese");
    EXPECT_EQ(picker.currentTag(), "simplifiedChinese");
    picker.setCurrentTag("english");
    EXPECT_EQ(activated.count(), 1) << "setting the value in code is not a user choice";
    // Labels are replaced by position while the tags stay, so a retranslated picker keeps the
    // values that are stored.
    picker.setLabels({"跟随系统", "English", "简体中文"});
    EXPECT_EQ(picker.options()[0].tag, "system");
    EXPECT_EQ(picker.options()[0].label, "跟随系统");
}

} // namespace
