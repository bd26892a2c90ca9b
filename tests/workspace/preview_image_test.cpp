#include "quillfern/workspace/preview_image.h"

#include "jpeg_fixture.h"
#include "test_support.h"
#include "workspace_test_util.h"

#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;

// Readable sizes in failure messages.
inline void PrintTo(const QSize& size, std::ostream* os)
{
    *os << size.width() << " x " << size.height();
}

TEST(PreviewImage, DecodesJpegAndHeicUprightAndBounded)
{
    // The upright sizes as heif-info and exiftool give them: the JPEG has no rotation; the first HEIC
    // is stored upright; the second is stored on its side with a rotation of its image (irot), which
    // its EXIF orientation repeats and which must not be applied twice.
    struct Case {
        std::filesystem::path file;
        QSize upright;
        QSize preview; // within 900 x 900
    };
    const Case cases[] = {
        {trainPhoto(), QSize(4032, 3024), QSize(900, 675)},
        {realFixture("heic/IMG_2927.HEIC"), QSize(3024, 4032), QSize(675, 900)},
        {realFixture("heic/live-image.heic"), QSize(3024, 4032), QSize(675, 900)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        EXPECT_EQ(decodePhotoFile(c.file).size(), c.upright);
        EXPECT_EQ(decodePreviewImage(c.file).size(), c.preview);
    }
    TempDir dir;
    writeFile(dir / "junk.heic", std::string("ftypheic but nothing else"));
    EXPECT_TRUE(decodePhotoFile(dir / "junk.heic").isNull());
    EXPECT_TRUE(decodePreviewImage(dir / "missing.jpg").isNull());
}

// A HEIF photo above the thumbnailer's pixel limit (8200 x 8200, 67 million pixels, 269 MB decoded)
// is not decoded at all.
TEST(PreviewImage, RefusesHeifAboveThePixelLimit)
{
    const char* source = std::getenv("QUILLFERN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::filesystem::path huge = std::filesystem::path(source) / "tests/workspace/data/flat-8200x8200.heic";
    ASSERT_TRUE(std::filesystem::is_regular_file(huge)) << huge;
    EXPECT_TRUE(decodePreviewImage(huge).isNull());
    EXPECT_TRUE(decodePhotoFile(huge).isNull());
    const std::vector<std::uint8_t> bytes = readFile(huge);
    const QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    EXPECT_TRUE(decodePreviewImageData(data, QSize(900, 900)).isNull());
}

// Bounded decodes on one thread read into one block, kept from picture to picture: every picture
// handed out keeps its own pixels whatever is decoded after it, scaled down or handed out as it
// was decoded, of the same size or another.
TEST(PreviewImage, PicturesDecodedOneAfterAnotherKeepTheirOwnPixels)
{
    struct Case {
        QSize size;
        QColor colour;
        QSize expected; // within bounds of 200 x 200
    };
    const std::vector<Case> cases{
        {{400, 300}, Qt::red, {200, 150}},  // scaled down
        {{120, 80}, Qt::green, {120, 80}},  // handed out as decoded
        {{120, 80}, Qt::blue, {120, 80}},   // the same size again
        {{400, 300}, Qt::yellow, {200, 150}},
        {{640, 640}, Qt::magenta, {200, 200}}, // halved while decoding, then scaled
        {{120, 80}, Qt::cyan, {120, 80}},
    };
    std::vector<QImage> decoded;
    for (const Case& c : cases)
        decoded.push_back(decodePreviewImageData(jpegOf(c.colour, c.size), QSize(200, 200)));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(decoded[i].size(), cases[i].expected) << i;
        for (const QPoint at : {QPoint(0, 0), QPoint(decoded[i].width() / 2, decoded[i].height() / 2),
                                QPoint(decoded[i].width() - 1, decoded[i].height() - 1)}) {
            const QColor seen = decoded[i].pixelColor(at);
            const QColor want = cases[i].colour;
            EXPECT_LE(std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green()) + std::abs(seen.blue() - want.blue()), 12)
                << "picture " << i << " at " << at.x() << "," << at.y() << " is " << seen.name().toStdString();
        }
    }
}
