#include "quillfern/workspace/area_scale.h"

#include <QLinearGradient>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace quillfern;

namespace {

// A photo-like picture: a gradient (partly translucent) under many small sharp-edged blocks.
QImage picture(int width, int height, QImage::Format format)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(1, QColor(230, 180, 90, 200));
    painter.fillRect(image.rect(), gradient);
    for (int i = 0; i < 400; ++i)
        painter.fillRect((i * 37) % width, (i * 53) % height, 1 + i % 7, 1 + i % 5,
                         QColor((i * 67) % 255, (i * 29) % 255, (i * 13) % 255));
    painter.end();
    return image.convertToFormat(format);
}

// The largest difference of any channel of any pixel; 999 when the sizes differ.
int largestDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 999;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return largest;
}

} // namespace

// The fast road gives smooth scaling's pixels (within a unit a channel), and a cut gives exactly
// those pixels of the whole scaled image, for both 32-bit formats, odd sizes, slivers and single
// pixels; other formats and other scales give QImage::scaled's own pixels.
TEST(AreaScale, MatchesSmoothScalingAndCutsExactly)
{
    struct Case {
        int width, height, newWidth, newHeight;
        int tolerance;
    };
    const Case cases[] = {
        {320, 240, 262, 196, 1}, // a preview to its bound
        {262, 196, 175, 131, 1}, // a thumbnail to a tile
        {320, 240, 160, 120, 1}, // halved: two old pixels a new one
        {301, 7, 151, 4, 1},     // a sliver, odd sizes
        {5, 5, 3, 3, 1},
        {2, 2, 1, 1, 1},
        {333, 777, 131, 305, 0}, // more than halved: Qt's own way
        {100, 80, 200, 160, 0},  // enlarged: Qt's own way
    };
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", " << c.width << "x" << c.height << " to "
                                            << c.newWidth << "x" << c.newHeight);
            const QImage source = picture(c.width, c.height, format);
            const QSize size(c.newWidth, c.newHeight);
            const QImage smooth = source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const QImage whole = scaledByArea(source, size);
            EXPECT_EQ(whole.format(), source.format());
            EXPECT_LE(largestDifference(whole, smooth), format == QImage::Format_RGB888 ? 0 : c.tolerance);
            const QRect cut(c.newWidth / 4, c.newHeight / 3, c.newWidth / 2 + 1, std::max(1, c.newHeight / 2));
            EXPECT_EQ(largestDifference(scaledByArea(source, size, cut), whole.copy(cut)), 0);
        }
    }
}

TEST(AreaScale, KeepsAnEvenColourAndHandlesDegenerateRequests)
{
    QImage even(320, 240, QImage::Format_RGB32);
    even.fill(QColor(13, 200, 77));
    const QImage scaled = scaledByArea(even, QSize(175, 131), QRect(22, 0, 131, 131));
    ASSERT_EQ(scaled.size(), QSize(131, 131));
    for (int y = 0; y < scaled.height(); ++y)
        for (int x = 0; x < scaled.width(); ++x)
            ASSERT_EQ(scaled.pixel(x, y), even.pixel(0, 0)) << x << "," << y;

    // The same size: the image itself, or the cut of it.
    EXPECT_EQ(scaledByArea(even, even.size()).cacheKey(), even.cacheKey());
    EXPECT_EQ(scaledByArea(even, even.size(), QRect(10, 20, 30, 40)).size(), QSize(30, 40));
    // A cut reaching past the scaled image keeps only its part inside.
    EXPECT_EQ(scaledByArea(even, QSize(200, 150), QRect(150, 100, 100, 100)).size(), QSize(50, 50));
    EXPECT_TRUE(scaledByArea(QImage(), QSize(10, 10)).isNull());
    EXPECT_TRUE(scaledByArea(even, QSize(0, 10)).isNull());
    EXPECT_TRUE(scaledByArea(even, QSize(10, 10), QRect(20, 20, 5, 5)).isNull());
}

// The weights of a scale are kept and used again by the thread: many scales one after another (more
// than are kept), then the same again in the other order, give the same pixels each time.
TEST(AreaScale, ScalesRepeatedInAnyOrderGiveTheSamePixels)
{
    const QImage source = picture(320, 240, QImage::Format_RGB32);
    struct Scale {
        QSize size;
        QRect cut;
    };
    std::vector<Scale> scales;
    for (int width = 170; width <= 310; width += 10)
        scales.push_back({QSize(width, width * 3 / 4), QRect(0, 0, width, width * 3 / 4)});
    scales.push_back({QSize(175, 131), QRect(22, 0, 131, 131)});
    scales.push_back({QSize(175, 131), QRect(0, 0, 131, 131)});
    std::vector<QImage> first;
    for (const Scale& scale : scales)
        first.push_back(scaledByArea(source, scale.size, scale.cut));
    for (std::size_t i = scales.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        const QImage again = scaledByArea(source, scales[i].size, scales[i].cut);
        EXPECT_EQ(largestDifference(again, first[i]), 0);
        EXPECT_LE(largestDifference(again, source.scaled(scales[i].size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                               .copy(scales[i].cut)),
                  1);
    }
}
