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
