/*
 * Checks the file type table: lookup by extension, MIME type and identifier, and the sorting of
 * types into images and movies.
 */
#include "quillfern/platform/file_types.h"

#include <gtest/gtest.h>

using namespace quillfern::platform;

TEST(FileTypes, LooksUpArchiveTypeEveryWay)
{
    const FileType* byExt = fileTypeForExtension(".KESTRUM");
    ASSERT_NE(byExt, nullptr);
    EXPECT_EQ(byExt->identifier, "com.brackwell.quillfern.kestrum");
    // Compares pointers, so each lookup must lead to the same table entry and not to an equal
    // copy.
    EXPECT_EQ(fileTypeForMimeType("application/x-quillfern-kestrum"), byExt);
    EXPECT_EQ(fileTypeForIdentifier("com.brackwell.quillfern.kestrum"), byExt);
    EXPECT_EQ(preferredExtension("com.brackwell.quillfern.kestrum"), "kestrum");
}

TEST(FileTypes, ClassifiesImagesAndMovies)
{
    struct Row {
        const char* ext;
        const char* identifier;
        bool image;
        bool movie;
    };
    // The mixed upper and lower case shows that the case of an extension does not matter.
    for (const Row& r : {Row{"jpg", "public.jpeg", true, false}, Row{"HEIC", "public.heic", true, false},
                         Row{"mov", "com.apple.quicktime-movie", false, true}, Row{"MP4", "public.mpeg-4", false, true}}) {
        const FileType* t = fileTypeForExtension(r.ext);
        ASSERT_NE(t, nullptr) << r.ext;
        EXPECT_EQ(t->identifier, r.identifier);
        EXPECT_EQ(conformsToImage(t->identifier), r.image) << r.ext;
        EXPECT_EQ(conformsToMovie(t->identifier), r.movie) << r.ext;
    }
    // An unknown extension gives a null pointer, so callers must test the result.
    EXPECT_EQ(fileTypeForExtension("txt"), nullptr);
    EXPECT_FALSE(conformsToImage("com.brackwell.quillfern.kestrum"));
}
