// Movies that take media from outside their own file: reference movies, data references without
// the self-contained flag, compressed movie headers, and boxes that do not hold together.
#include "quillfern/livephoto/movie_references.h"

#include "quillfern/livephoto/box_reader.h"

#include "movie_bytes.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace quillfern {
namespace {

using test::fullBoxPayload;
using test::movieBox;

// The bytes are kept in a string, NULs included, so that cases can join, cut and rewrite them.
std::string phoneMovie()
{
    const std::vector<std::uint8_t> bytes = test::readFile(test::realFixture("lychee-iphone6s-jpeg/train.mov"));
    return std::string(bytes.begin(), bytes.end());
}

// One track whose data references are `entries`.
std::string trackWith(const std::vector<std::string>& entries)
{
    std::string all;
    for (const std::string& entry : entries)
        all += entry;
    // The payload starts with version and flags, then the number of entries, which is taken from
    // the list so that count and content agree.
    const std::string dref = movieBox("dref", fullBoxPayload(0, test::be32Bytes(std::uint32_t(entries.size())) + all));
    // Built from the inside out: the data references lie in dinf, that in minf, that in mdia, that
    // in trak. The walk accepts these boxes only at these places.
    return movieBox("trak", movieBox("mdia", movieBox("minf", movieBox("dinf", dref))));
}

// A true answer covers two things: data that lies outside the file, and a structure too broken or
// unfamiliar to rule that out. Each case is judged once from memory and once from a file, and both
// must agree.
TEST(MovieReferences, ReferencesAndDataOutsideTheFileAreFound)
{
    const std::string ftyp = movieBox("ftyp", std::string("qt  ") + test::be32Bytes(0) + "qt  ");
    // The zeros only fill the space of a movie header. Cases that leave this box out are judged by
    // the same rules, so its content plays no part.
    const std::string mvhd = movieBox("mvhd", std::string(100, '\0'));
    // Flag 1 marks an entry whose data is in this same file. With flags 0 the entry points
    // elsewhere.
    const std::string self = movieBox("alis", fullBoxPayload(1));
    const std::string movie = phoneMovie();
    const std::vector<std::uint8_t> heicBytes = test::readFile(test::realFixture("heic/IMG_2927.HEIC"));
    const std::string heic(heicBytes.begin(), heicBytes.end());
    // A size of 0 means up to the end of the file, and a size of 1 means that a 64-bit size
    // follows the kind: there 0x18 is 24, a 16-byte header and 8 bytes of data. Sizes of 4, or of
    // 256 in a box that ends sooner, count as damage and give true. Four bytes left over are too
    // few for a header and are let pass.
    const struct {
        const char* what;
        std::string bytes;
        bool outside;
    } cases[] = {
        {"a phone movie", movie, false},
        {"a reference movie", test::referenceOnlyMovie("http://198.51.100.7/live/stream1.mov"), true},
        {"a phone movie with a reference movie atom", test::withReferenceMovieAtom(movie, "http://198.51.100.7/a.mov"), true},
        {"a phone movie with a data reference to an address",
         test::withExternalDataReference(movie, "http://198.51.100.7/data.mov"), true},
        {"self-contained alias and url entries", ftyp + movieBox("moov", mvhd + trackWith({self, movieBox("url ", fullBoxPayload(1))})), false},
        {"an alias to another file", ftyp + movieBox("moov", mvhd + trackWith({self, movieBox("alis", fullBoxPayload(0, std::string(40, 'a')))})), true},
        {"a resource fork", ftyp + movieBox("moov", trackWith({movieBox("rsrc", fullBoxPayload(0, "x"))})), true},
        {"an entry of a kind not known here", ftyp + movieBox("moov", trackWith({movieBox("urn ", fullBoxPayload(0, std::string("n\0a", 3)))})), true},
        {"an entry too short for its flags", ftyp + movieBox("moov", trackWith({movieBox("url ", "\0\0")})), true},
        {"a compressed movie header", ftyp + movieBox("moov", movieBox("cmov", movieBox("dcom", "zlib"))), true},
        {"a reference movie in a second track's place", ftyp + movieBox("moov", trackWith({self}) + movieBox("rmra", "")), true},
        {"only the first movie box counts", ftyp + movieBox("moov", trackWith({self})) + movieBox("moov", movieBox("rmra", "")), false},
        {"a movie box that runs past the file", movie.substr(0, movie.size() - 1), true},
        {"a child that runs past its movie box", ftyp + movieBox("moov", std::string("\0\0\1\0trak", 8)), true},
        {"a box smaller than its header before the movie", ftyp + std::string("\0\0\0\4free", 8) + movieBox("moov", ""), true},
        {"a movie box that runs to the end of the file", ftyp + std::string("\0\0\0\0moov", 8) + trackWith({self}), false},
        {"a 64-bit media data box, then the movie", ftyp + std::string("\0\0\0\1mdat\0\0\0\0\0\0\0\x18", 16) + std::string(8, '\0')
             + movieBox("moov", trackWith({self})), false},
        {"no movie box", ftyp + movieBox("free", "x"), false},
        {"four bytes left over at the end of the movie box", ftyp + movieBox("moov", trackWith({self}) + std::string(4, '\0')), false},
        {"an empty file", "", false},
        // Other files made of boxes name data elsewhere in the same ways.
        {"a Motion JPEG 2000 reference movie", test::motionJpeg2000ReferenceMovie("http://198.51.100.7/a.mj2"), true},
        {"a HEIC file holding a reference movie", test::heicReferenceMovie("http://198.51.100.7/a.mov"), true},
        {"a HEIF picture whose items lie at an address", test::heifWithDataReference("http://198.51.100.7/items"), true},
        {"a JPX picture with a data reference table", test::jpxWithDataReference("http://198.51.100.7/codestream.j2c"), true},
        {"a real HEIC picture", heic, false},
        {"a real HEIC picture whose items lie in another file", test::withoutSelfContainedFlag(heic), true},
        {"a data reference in a track's meta box", ftyp + movieBox("moov", movieBox("trak", movieBox("meta", fullBoxPayload(0,
             movieBox("dinf", movieBox("dref", fullBoxPayload(0, test::be32Bytes(1) + movieBox("url ", fullBoxPayload(0))))))))), true},
        // The chain to the data references has one place for each of its boxes.
        {"a track inside a track", ftyp + movieBox("moov", movieBox("trak", trackWith({self}))), true},
        {"a data reference straight in a track", ftyp + movieBox("moov", movieBox("trak", movieBox("dref", fullBoxPayload(0, test::be32Bytes(0))))), true},
        {"a media box straight in the movie", ftyp + movieBox("moov", movieBox("mdia", "")), true},
        {"a movie box inside the movie", ftyp + movieBox("moov", movieBox("moov", "")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The source is given a pointer and a length into the case's own bytes, which stay in
        // place for the whole loop.
        MetadataMemorySource memory(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(movieReachesOutsideItself(memory), c.outside);
        test::TempDir dir;
        const auto file = dir / "movie.mov";
        test::writeFile(file, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
        // The overload that takes a path has to give the same answer as the one that takes a
        // source.
        EXPECT_EQ(movieReachesOutsideItself(file), c.outside);
    }
    // A file that cannot be read cannot be shown to keep to itself.
    test::TempDir dir;
    EXPECT_TRUE(movieReachesOutsideItself(dir / "missing.mov"));
    // A directory exists but has no bytes to read as a movie, so it is judged like the missing
    // file.
    EXPECT_TRUE(movieReachesOutsideItself(dir.path()));
}

// The limit is tested from both sides, one box over it and exactly at it. The boxes are empty and
// lie side by side, so neither their depth nor their content can decide the result.
TEST(MovieReferences, AWalkThroughTooManyBoxesCannotTell)
{
    std::string boxes;
    for (int i = 0; i < kMaxBoxesWalked; ++i)
        boxes += movieBox("free", "");
    // The free boxes alone use up the limit, which makes the movie box one too many. It refers to
    // nothing, so only the limit can make the answer true.
    const std::string many = boxes + movieBox("moov", "");
    MetadataMemorySource memory(reinterpret_cast<const std::uint8_t*>(many.data()), many.size());
    EXPECT_TRUE(movieReachesOutsideItself(memory));
    // An empty box is just its 8-byte header, so cutting 8 bytes removes exactly one. With the
    // movie box the count is then kMaxBoxesWalked, which is still allowed.
    const std::string fewer = boxes.substr(8) + movieBox("moov", "");
    MetadataMemorySource within(reinterpret_cast<const std::uint8_t*>(fewer.data()), fewer.size());
    EXPECT_FALSE(movieReachesOutsideItself(within));
}

// Boxes nested 200,000 deep (1.6 MB, headers of size 0) of each kind of the chain to the data
// references: judged as damage in a walk of bounded depth, without running out of stack.
TEST(MovieReferences, DeepNestingIsDamageNotACrash)
{
    for (const char* kind : {"trak", "mdia", "minf", "dinf"}) {
        SCOPED_TRACE(kind);
        const std::string nested = test::nestedMovieBoxes(kind, 200000);
        // Each of the 200,000 boxes needs a header of at least 8 bytes, hence 1,600,000. This
        // makes sure the chain was really built that deep, since a short one would prove nothing
        // about the stack.
        ASSERT_GE(nested.size(), 1600000u);
        MetadataMemorySource memory(reinterpret_cast<const std::uint8_t*>(nested.data()), nested.size());
        // The exact result is checked because the yes-or-no answer is also true for a real outside
        // reference, and would not show that the nesting was the reason.
        EXPECT_EQ(movieReferences(memory), MovieReferences::cannotTell);
    }
}

} // namespace
} // namespace quillfern
