#include "quillfern/workspace/preview_image.h"

#include "test_support.h"
#include "workspace_test_util.h"

#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;

TEST(PreviewImage, DecodesJpegAndHeicUprightAndBounded)
{
    for (const auto& file : {trainPhoto(), realFixture("heic/IMG_2927.HEIC"), realFixture("heic/live-image.heic")}) {
        const QImage full = decodePhotoFile(file);
        ASSERT_FALSE(full.isNull()) << file;
        const QImage preview = decodePreviewImage(file);
        ASSERT_FALSE(preview.isNull()) << file;
        EXPECT_EQ(std::max(preview.width(), preview.height()), std::min(900, std::max(full.width(), full.height())));
        // Same orientation as the full image (within rounding of the aspect ratio).
        EXPECT_EQ(preview.width() >= preview.height(), full.width() >= full.height()) << file;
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
