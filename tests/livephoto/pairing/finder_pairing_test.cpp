/*
 * Checks how a photo and a movie are matched into one Live Photo pair, by embedded identifier or
 * by file name, and which error a failed match gives. The suite writes its sample files once into
 * one temporary directory, and the cases only read them, so a case that changed a file would
 * affect the others. Pairing is reached both through the task form, which the cases wait on, and
 * through the synchronous form. The last case carries a pair on into the asset that describes its
 * two resources.
 */
#include "quillfern/livephoto/finder_pairing.h"

#include "pairing_fixtures.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/quicktime_metadata.h"
#include "quillfern/platform/background.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace quillfern {
namespace {

using namespace std::chrono;
using namespace test;
namespace reader = FinderLivePhotoPairReader;
using Paths = std::vector<std::filesystem::path>;

const std::string kIdKey(kQuickTimeContentIdentifierKey);
const std::string kDateKey(kQuickTimeCreationDateKey);

// One set of files for all cases: photos made by exiv2, movies written box by box.
class FinderPairing : public ::testing::Test {
protected:
    // Runs once, before the first case of the suite. Names and contents are chosen together:
    // IMG_0042.JPG and img_0042.mov match by identifier and by name, while other.mov matches that
    // photo by neither.
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        // The text in the note includes its closing NUL, so an empty identifier is still an entry,
        // one byte long. That differs from a photo made with std::nullopt, which has no note at
        // all.
        const auto note = [](const std::string& id) { return makerNote("MM", {{0x0011, 2, id + '\0'}}); };
        makeJpeg(path("IMG_0042.JPG"), note("SAME-ID"),
                 {{"Exif.Photo.DateTimeOriginal", "2023:06:01 12:00:00"}, {"Exif.Photo.OffsetTimeOriginal", "+02:00"}});
        makeJpeg(path("empty-id.jpg"), note(""));
        makeJpeg(path("no-id.jpg"), std::nullopt);
        // An e followed by U+0301, the combining acute accent, where composed.mov has the single
        // character U+00E9. The bytes differ, but the texts are canonically equivalent.
        makeJpeg(path("decomposed.jpg"), note("Cafe\xcc\x81"));
        // Gives the movie one identifier key for each value, then the creation date. Items name
        // their key by a number that starts at 1: the values "" and "SAME-ID" become items 1 and 2
        // and the date item 3, while an empty list leaves the date as item 1.
        const auto mov = [](const std::string& name, const std::vector<std::string>& values) {
            std::vector<std::string> keys, items;
            for (std::size_t i = 0; i < values.size(); ++i) {
                keys.push_back(kIdKey);
                items.push_back(ilstItem(static_cast<std::uint32_t>(i + 1), {utf8(values[i])}));
            }
            keys.push_back(kDateKey);
            // The date key was added just above, so the length of the list is its number.
            items.push_back(ilstItem(static_cast<std::uint32_t>(keys.size()), {utf8("2021-01-01T00:00:00Z")}));
            writeFile(path(name), movie(metaBox(keys, items)));
        };
        mov("img_0042.mov", {"SAME-ID"});
        mov("other.mov", {"OTHER-ID"});
        mov("lower-case.mov", {"same-id"});
        mov("no-id.mov", {});
        mov("empty-then-id.mov", {"", "SAME-ID"});
        mov("composed.mov", {"Caf\xc3\xa9"});
        // The movie box claims 16 bytes, which is all there is, but the meta box inside it claims
        // 32 (0x20) and has only its 8-byte header. The explicit length keeps the NUL bytes, at
        // which a plain C string would end.
        writeFile(path("damaged.mov"), std::string("\0\0\0\x10moov\0\0\0\x20meta", 16));
        writeFile(path("archive.kestrum"), std::string("QFRNKSTM"));
        writeFile(path("README"), std::string("no extension"));
        // Neither file of this pair has an identifier or a date, so only the names can match them.
        writeFile(path("clip.final.mov"), movie(""));
        makeJpeg(path("CLIP.FINAL.jpeg"), std::nullopt);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // Only joins the name to the directory. Cases also use it for names that were not written,
    // such as gone.mov.
    static std::filesystem::path path(const std::string& name) { return *dir / name; }

    // A pointer, so that the directory is made when the suite starts and destroyed when it ends,
    // not with the program's static objects.
    static TempDir* dir;
};
TempDir* FinderPairing::dir = nullptr;

// The code, a colon and the message are compared as one text. The same error serves for a photo
// without a note and for one whose identifier is empty.
const char* const kImageMissing = "FINDER_PAIR_METADATA_MISSING: The image does not expose a Live Photo content "
                                  "identifier. Use Filename only if you intentionally want to ignore embedded pairing "
                                  "metadata.";
const char* const kMovieMissing = "FINDER_PAIR_METADATA_MISSING: The movie does not contain the QuickTime Live Photo "
                                  "content identifier. Use Filename only if you intentionally want to ignore embedded "
                                  "pairing metadata.";

// The whole description is compared, so a change to the wording of a message has to be made here
// too. Selection errors appear under both modes, since they concern the number and kind of the
// files and not how they match.
TEST_F(FinderPairing, EveryRuleGivesItsExactError)
{
    struct Case {
        const char* name;
        Paths urls;
        FinderPairingMode mode;
        std::string description;
    };
    const auto M = FinderPairingMode::metadata;
    const auto F = FinderPairingMode::filename;
    // The two notes files and "IMG_0042." are not on disk, so their errors must come from the name
    // alone. A name ending in a dot has no type, just like README; the second dot in its message
    // ends the sentence.
    const Case cases[] = {
        {"none", {}, M, "FINDER_PAIR_SELECTION_INVALID: Select exactly one image and one video."},
        {"one", {path("IMG_0042.JPG")}, F, "FINDER_PAIR_SELECTION_INVALID: Select exactly one image and one video."},
        {"three", {path("IMG_0042.JPG"), path("img_0042.mov"), path("other.mov")}, M,
         "FINDER_PAIR_SELECTION_INVALID: Select exactly one image and one video."},
        {"no type", {path("README"), path("img_0042.mov")}, M,
         "FINDER_PAIR_SELECTION_INVALID: Quillfern could not determine the file type of README."},
        {"two images", {path("IMG_0042.JPG"), path("no-id.jpg")}, M,
         "FINDER_PAIR_SELECTION_INVALID: Select exactly one image and one video, not two images."},
        {"two videos", {path("other.mov"), path("img_0042.mov")}, F,
         "FINDER_PAIR_SELECTION_INVALID: Select exactly one image and one video, not two videos."},
        {"neither", {path("IMG_0042.JPG"), path("archive.kestrum")}, M,
         "FINDER_PAIR_SELECTION_INVALID: archive.kestrum is neither an image nor a movie."},
        {"a text document", {path("notes.txt"), path("img_0042.mov")}, F,
         "FINDER_PAIR_SELECTION_INVALID: notes.txt is neither an image nor a movie."},
        {"a text document second", {path("IMG_0042.JPG"), path("notes.TXT")}, M,
         "FINDER_PAIR_SELECTION_INVALID: notes.TXT is neither an image nor a movie."},
        {"a name ending in a dot", {path("IMG_0042."), path("img_0042.mov")}, F,
         "FINDER_PAIR_SELECTION_INVALID: Quillfern could not determine the file type of IMG_0042.."},
        {"photo without identifier", {path("no-id.jpg"), path("img_0042.mov")}, M, kImageMissing},
        {"photo with empty identifier", {path("empty-id.jpg"), path("img_0042.mov")}, M, kImageMissing},
        // The photo is checked first: the missing movie is never opened.
        {"photo checked first", {path("missing.mov"), path("no-id.jpg")}, M, kImageMissing},
        {"movie without identifier", {path("IMG_0042.JPG"), path("no-id.mov")}, M, kMovieMissing},
        {"different identifiers", {path("IMG_0042.JPG"), path("other.mov")}, M,
         "FINDER_PAIR_METADATA_MISMATCH: The embedded Live Photo identifiers do not match (photo: SAME-ID, video: "
         "OTHER-ID)."},
        {"identifiers differ in case", {path("IMG_0042.JPG"), path("lower-case.mov")}, M,
         "FINDER_PAIR_METADATA_MISMATCH: The embedded Live Photo identifiers do not match (photo: SAME-ID, video: "
         "same-id)."},
        {"different names", {path("IMG_0042.JPG"), path("other.mov")}, F,
         "FINDER_PAIR_FILENAME_MISMATCH: Filename-only matching requires identical base filenames (photo: "
         "IMG_0042.JPG, video: other.mov)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)platform::waitForTask(reader::pair(c.urls, c.mode));
            // Reached only when pairing succeeds. Without it, a case that wrongly pairs would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const QuillfernError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// The photo has an identifier, so pairing goes on to open the movie. A damaged or missing movie
// gives the metadata reader's own error, while kMovieMissing is for a movie that can be read but
// has no identifier.
TEST_F(FinderPairing, MovieMetadataErrorsPassUnchanged)
{
    EXPECT_THROW(platform::waitForTask(reader::pair({path("IMG_0042.JPG"), path("damaged.mov")}, FinderPairingMode::metadata)),
                 QuickTimeMetadataError);
    EXPECT_THROW(platform::waitForTask(reader::pair({path("IMG_0042.JPG"), path("gone.mov")}, FinderPairingMode::metadata)),
                 QuickTimeMetadataError);
}

TEST_F(FinderPairing, MetadataPairInEitherOrder)
{
    // The second selection puts the movie first, and that movie's first identifier is empty, so
    // SAME-ID has to be found in the entry after it.
    for (const Paths& urls : {Paths{path("IMG_0042.JPG"), path("img_0042.mov")},
                              Paths{path("empty-then-id.mov"), path("IMG_0042.JPG")}}) {
        const auto pair = platform::waitForTask(reader::pair(urls, FinderPairingMode::metadata));
        EXPECT_EQ(pair.photoURL, path("IMG_0042.JPG"));
        // The movie is whichever of the two is not the photo, so one check holds for both orders.
        EXPECT_EQ(pair.videoURL, urls[0] == path("IMG_0042.JPG") ? urls[1] : urls[0]);
        EXPECT_EQ(pair.photoTypeIdentifier, "public.jpeg");
        EXPECT_EQ(pair.videoTypeIdentifier, "com.apple.quicktime-movie");
        EXPECT_EQ(pair.mode, FinderPairingMode::metadata);
        EXPECT_EQ(pair.matchKey, "SAME-ID");
        // The photo's date with its offset wins over the movie's.
        EXPECT_EQ(pair.creationDate, KestrumDate(sys_days{2023y / 6 / 1} + 10h));
    }
    // Canonically equivalent identifiers are equal; the photo's spelling is the key.
    const auto pair = reader::pairSynchronously({path("decomposed.jpg"), path("composed.mov")}, FinderPairingMode::metadata);
    EXPECT_EQ(pair.matchKey, "Cafe\xcc\x81");
    // This photo was made without a date, so the movie's is used.
    EXPECT_EQ(pair.creationDate, KestrumDate(sys_days{2021y / 1 / 1}));
}

TEST_F(FinderPairing, FilenamePairIgnoresCaseAndOnlyTheLastExtension)
{
    // The movie is given first, yet the key is IMG_0042 and not img_0042: its spelling comes from
    // the photo.
    auto pair = reader::pairSynchronously({path("img_0042.mov"), path("IMG_0042.JPG")}, FinderPairingMode::filename);
    EXPECT_EQ(pair.matchKey, "IMG_0042");
    EXPECT_EQ(pair.mode, FinderPairingMode::filename);
    // Only .jpeg and .mov are cut off, which leaves CLIP.FINAL and clip.final, equal but for case.
    pair = reader::pairSynchronously({path("CLIP.FINAL.jpeg"), path("clip.final.mov")}, FinderPairingMode::filename);
    EXPECT_EQ(pair.matchKey, "CLIP.FINAL");
    EXPECT_EQ(pair.creationDate, std::nullopt);

    // The asset's id joins the mode and the match key, so it contains the photo's spelling of the
    // name.
    const LivePhotoAsset asset = livePhotoAsset(pair);
    EXPECT_EQ(asset.id, "finder:filename:CLIP.FINAL");
    EXPECT_EQ(asset.location, std::nullopt);
    // Vectors compare in order, so the photo has to come before the movie. Each id is the role, a
    // hyphen and the file's name.
    const std::vector<LivePhotoResourceDescription> resources{
        {"photo-CLIP.FINAL.jpeg", KestrumResourceRole::photo, "CLIP.FINAL.jpeg", "public.jpeg"},
        {"pairedVideo-clip.final.mov", KestrumResourceRole::pairedVideo, "clip.final.mov", "com.apple.quicktime-movie"},
    };
    EXPECT_EQ(asset.resources, resources);
    EXPECT_EQ(asset.displayName(), "CLIP.FINAL.jpeg");
}

} // namespace
} // namespace quillfern
