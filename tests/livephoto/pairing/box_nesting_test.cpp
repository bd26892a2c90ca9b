// How deep boxes nest, as a demuxer that calls itself for every container would follow them: real
// movies and pictures pass, boxes nested thousands deep do not, whatever their kind and the fields
// before their children.
#include "quillfern/livephoto/box_reader.h"

#include "movie_bytes.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace quillfern {
namespace {

bool tooDeep(const std::string& bytes)
{
    MetadataMemorySource memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return boxesNestTooDeep(memory);
}

std::string readText(const std::string& fixture)
{
    const std::vector<std::uint8_t> bytes = test::readFile(test::realFixture(fixture));
    return std::string(bytes.begin(), bytes.end());
}

TEST(BoxNesting, RealFilesPassAndDeepChainsOfAnyKindDoNot)
{
    for (const char* real : {"lychee-iphone6s-jpeg/train.mov", "negative/meta.mov", "heic/IMG_2927.HEIC",
                             "heic/live-image.heic", "avif/train-small.avif"}) {
        SCOPED_TRACE(real);
        EXPECT_FALSE(tooDeep(readText(real)));
    }
    const std::string fullBox(4, '\0');
    const struct {
        const char* what;
        std::string kind;
        std::string fields;
    } chains[] = {
        {"user data", "udta", ""},
        {"edit lists", "edts", ""},
        {"sample tables", "stbl", ""},
        {"item lists", "ilst", ""},
        {"track references", "tref", ""},
        {"movie extends", "mvex", ""},
        {"user data items", "\xa9nam", ""},
        {"meta boxes with version and flags", "meta", fullBox},
        {"sample descriptions with an entry count", "stsd", fullBox + test::be32Bytes(1)},
        {"audio sample entries", "mp4a", std::string(28, '\0')},
        {"visual sample entries", "avc1", std::string(78, '\0')},
    };
    for (const auto& c : chains) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(tooDeep(test::movieHolding(test::nestedBoxChain(c.kind, c.fields, 200000))));
        // As deep as the reader goes (the movie box is at depth 0) passes; one more does not.
        EXPECT_FALSE(tooDeep(test::movieHolding(test::nestedBoxChain(c.kind, c.fields, kMaxBoxDepth))));
        EXPECT_TRUE(tooDeep(test::movieHolding(test::nestedBoxChain(c.kind, c.fields, kMaxBoxDepth + 1))));
    }
    // Media data is the demuxer's data, not its boxes.
    EXPECT_FALSE(tooDeep(test::movieHolding("") + test::movieBox("mdat", test::nestedBoxChain("udta", "", 200000))));
    // Size-0 headers run to the end of their parent: the same chain.
    EXPECT_TRUE(tooDeep(test::nestedMovieBoxes("udta", 200000)));
}

} // namespace
} // namespace quillfern
