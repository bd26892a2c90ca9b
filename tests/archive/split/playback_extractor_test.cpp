/*
 * Checks how KestrumPlaybackExtractor stages the photo and video of an archive: which archives it
 * refuses and with which text, how it names the staged files, and when it reuses, replaces or
 * removes them. The fixture builds a good archive with ArchiveBytes, a test bends it, write() puts
 * it on disk, and the staged files are compared by content, name, inode or time. Staging folders
 * lie under the user's cache folder and are named after the archive's path, size and modification
 * time, so archives that must not share staged files have to differ in one of these.
 */
#include "archive_bytes.h"
#include "hostile_manifests.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillfern;
using namespace quillfern::test;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Runs the extraction and returns the text of the KestrumPlaybackError it throws ("" if none).
std::string playbackErrorText(const fs::path& archive)
{
    // Only KestrumPlaybackError is caught, so another exception fails the test instead of passing
    // for a text. An extraction that succeeds gives the empty string, which matches none of the
    // texts the tests expect.
    try {
        KestrumPlaybackExtractor::extract(archive);
    } catch (const KestrumPlaybackError& e) {
        EXPECT_EQ(e.kind(), KestrumPlaybackError::Case::invalidArchive);
        // what() and errorDescription() have to carry the same full sentence, while text() is just
        // the part after the prefix, which is what the tests compare.
        EXPECT_EQ(e.errorDescription(), "Could not open .kestrum: " + e.text());
        EXPECT_STREQ(e.what(), e.errorDescription().c_str());
        return e.text();
    }
    return {};
}

// Returns bare names in sorted order, since a directory is iterated in no fixed order and callers
// compare the whole list. A leftover temporary file shows up as an extra name, also when it starts
// with a dot.
std::vector<fs::path> listFolder(const fs::path& folder)
{
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links, unlike stampOf(). A failed call is reported with EXPECT because ASSERT needs a
// function that returns void; the result is then 0, as st starts out zeroed.
ino_t inodeOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// The identity and modification time of a file: both stay when the file is not written again.
struct FileStamp {
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// Uses lstat, so a symbolic link put in place of a staged file would give the link's own stamp.
// Seconds and nanoseconds are joined in one 64-bit count, about 1.7e18 for a time of 1.7 billion
// seconds, well below the limit of about 9.2e18.
FileStamp stampOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::int64_t secondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets the modification time of `path` (not following a link) to `days` days ago.
void setModifiedDaysAgo(const fs::path& path, int days)
{
    // The first entry is the access time, which UTIME_OMIT leaves alone, and the second is the
    // modification time. For 8 days it is now minus 691200 seconds. If the ASSERT below fails, it
    // ends this helper but not the calling test.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secondsNow() - days * 86400), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::int64_t modifiedSeconds(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
}

// Stages `archive` in a new process, as another run of the application would, and returns the two
// staged files it reports.
KestrumPlaybackResources stageInAnotherProcess(const fs::path& archive)
{
    int exitCode = -1;
    // The quotes keep spaces in either path from splitting the command, and 2>&1 brings the
    // helper's error text into the output, so that a failure is shown with its reason.
    const std::string out = runCommand(std::string("'") + PLAYBACK_EXTRACT_HELPER + "' '" + archive.string() + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << out;
    // The helper prints the photo first and the video second. After a failed run the lines hold
    // its error text instead, and a missing line leaves an empty path.
    std::istringstream lines(out);
    std::string photo;
    std::string video;
    std::getline(lines, photo);
    std::getline(lines, video);
    return {photo, video};
}

// Holds the inputs that the tests bend. good() copies photo and video at the time of the call, so
// a test that needs other bytes sets the members first, as the one with concurrent callers does.
class PlaybackExtractorTest : public ::testing::Test {
protected:
    TempDir dir;
    // Starts with a JPEG signature although livePhoto() names it IMG_0001.HEIC, so the staged name
    // photo.jpg shows that the content decides. The two sizes also fix the layout that later cases
    // rely on: photo at 0, video at 5000, end of the payload at 17000.
    std::vector<std::uint8_t> photo = jpegLikeBytes(5000, 1);
    std::vector<std::uint8_t> video = patternBytes(12000, 2);

    fs::path write(const ArchiveBytes& archive, const std::string& name = "a.kestrum")
    {
        return archive.writeTo(dir / name);
    }
    ArchiveBytes good() const { return ArchiveBytes::livePhoto(photo, video); }
};

TEST_F(PlaybackExtractorTest, RejectsWhatItChecksWithItsOwnTexts)
{
    struct Case {
        const char* what;
        std::function<void(ArchiveBytes&)> bend;
        std::string text;
    };
    // The exact text is compared, so a case also fails when its archive is refused for another
    // reason. For the manifest past the end, the length given is that of the whole file, 24 bytes
    // more than what follows the header. The overflowing video offset is 2^64 - 11: adding the
    // length 12000 in 64 bits wraps to 11989, which lies inside the payload, so a plain comparison
    // of the sum would let it through.
    const std::vector<Case> cases = {
        {"major version 2.1 (bytes 02 01)", [](ArchiveBytes& a) { a.major = 0x0102; }, "unsupported major version 258"},
        {"flags 2", [](ArchiveBytes& a) { a.flags = 2; }, "unsupported header flags 2"},
        {"manifest length 0", [](ArchiveBytes& a) { a.manifestLength = 0; }, "unreasonable manifest length"},
        {"manifest length 16 MiB + 1", [](ArchiveBytes& a) { a.manifestLength = 0x1000001; }, "unreasonable manifest length"},
        {"manifest past the end", [](ArchiveBytes& a) { a.manifestLength = a.bytes().size(); }, "manifest extends beyond file"},
        {"not JSON", [](ArchiveBytes& a) { a.manifestText = "plain text, not JSON at all"; }, "invalid manifest JSON"},
        {"JSON but an array", [](ArchiveBytes& a) { a.manifestText = "[1, 2]"; }, "invalid manifest JSON"},
        {"no resources key", [](ArchiveBytes& a) { a.manifestText = R"({"format": "Quillfern Kestrum"})"; }, "invalid manifest JSON"},
        {"a resource without uniformTypeIdentifier",
         [](ArchiveBytes& a) {
             // No paired video is listed here or in the hand-written manifests below, so one that
             // got through decoding would be refused as an incomplete pair. The expected text
             // shows that the fault is found while decoding.
             a.manifestText = R"({"resources": [{"role": "photo", "originalFilename": "a.jpg", "offset": 0, "length": 1}]})";
         },
         "invalid manifest JSON"},
        {"a negative offset", [](ArchiveBytes& a) {
             a.manifestText = R"({"resources": [{"role": "photo", "originalFilename": "a", "uniformTypeIdentifier": "t", "offset": -1, "length": 1}]})";
         }, "invalid manifest JSON"},
        {"a fractional length", [](ArchiveBytes& a) {
             a.manifestText = R"({"resources": [{"role": "photo", "originalFilename": "a", "uniformTypeIdentifier": "t", "offset": 0, "length": 1.5}]})";
         }, "invalid manifest JSON"},
        {"a length beyond 64 bits", [](ArchiveBytes& a) {
             // This number is 2^64, one more than the largest unsigned 64-bit value, so a
             // conversion that wraps would turn it into 0.
             a.manifestText = R"({"resources": [{"role": "photo", "originalFilename": "a", "uniformTypeIdentifier": "t", "offset": 0, "length": 18446744073709551616}]})";
         }, "invalid manifest JSON"},
        {"a role that is a number", [](ArchiveBytes& a) {
             a.manifestText = R"({"resources": [{"role": 1, "originalFilename": "a", "uniformTypeIdentifier": "t", "offset": 0, "length": 1}]})";
         }, "invalid manifest JSON"},
        {"valid JSON, then a NUL byte and more", [](ArchiveBytes& a) {
             // The explicit length 3 is needed, because without it the string would end at the NUL
             // and add nothing. The manifest before the NUL is complete, so a parser that took the
             // NUL for the end of the text would accept it.
             a.manifestText = a.manifest() + std::string("\0{}", 3);
         }, "invalid manifest JSON"},
        {"16 MiB of empty objects", [](ArchiveBytes& a) { a.manifestText = manyEmptyObjectsManifest(); }, "invalid manifest JSON"},
        {"16 MiB of nested arrays", [](ArchiveBytes& a) { a.manifestText = deeplyNestedManifest(); }, "invalid manifest JSON"},
        {"one string of 16 MiB in a manifest good otherwise", [](ArchiveBytes& a) { a.manifestText = withLongString(a.manifest()); },
         "invalid manifest JSON"},
        {"513 levels", [](ArchiveBytes& a) {
             // insert(1, ...) puts a new member right after the opening brace, and the comma at
             // its end joins it to the rest. The outer object is level 1, so 512 arrays make 513
             // levels.
             a.manifestText = a.manifest().insert(1, "\"x\": " + std::string(512, '[') + std::string(512, ']') + ", ");
         }, "invalid manifest JSON"},
        {"10,001 values", [](ArchiveBytes& a) {
             // The manifest of two resources holds 23 values; the list is one more.
             std::string list = "0";
             // The 23 values are the root, format, version with its two numbers, asset, resources
             // and two entries of eight each. The array x adds 1, and the loop brings its items to
             // 9977: 23 + 1 + 9977 = 10001.
             for (int i = 1; i < 10000 - 23 - 1 + 1; ++i)
                 list += ",0";
             a.manifestText = a.manifest().insert(1, "\"x\": [" + list + "], ");
         }, "invalid manifest JSON"},
        {"no paired video", [](ArchiveBytes& a) { a.resources.pop_back(); }, "Live Photo resource pair is incomplete"},
        {"role spelt Photo", [](ArchiveBytes& a) { a.resources[0].role = "Photo"; }, "Live Photo resource pair is incomplete"},
        {"photo length 0", [](ArchiveBytes& a) { a.resources[0].length = 0; }, "resource payload is out of bounds"},
        {"video offset overflowing", [](ArchiveBytes& a) { a.resources[1].offset = ~std::uint64_t{0} - 10; }, "resource payload is out of bounds"},
        {"video one byte past the end", [](ArchiveBytes& a) { a.resources[1].length = a.resources[1].bytes.size() + 1; }, "resource payload is out of bounds"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so that no bend carries over into the next one.
        ArchiveBytes archive = good();
        c.bend(archive);
        EXPECT_EQ(playbackErrorText(write(archive)), c.text) << c.what;
    }

    // Shorter than the header, and a wrong signature.
    writeFile(dir / "short.kestrum", patternBytes(23));
    // The header takes 8 + 2 + 2 + 4 + 8 = 24 bytes, so 23 is the longest file that is still too
    // short for it.
    EXPECT_EQ(playbackErrorText(dir / "short.kestrum"), "truncated fixed header");
    auto wrongMagic = good().bytes();
    // Changes the last of the eight signature bytes, which a comparison of a shorter prefix would
    // miss.
    wrongMagic[7] = 'X';
    writeFile(dir / "magic.kestrum", wrongMagic);
    EXPECT_EQ(playbackErrorText(dir / "magic.kestrum"), "invalid magic");
    fs::create_directory(dir / "folder.kestrum");
    // A folder exists and can be opened for reading, unlike the missing file below, so it is
    // refused with an archive error and not with a filesystem_error.
    EXPECT_EQ(playbackErrorText(dir / "folder.kestrum"), "could not determine archive size");
    // A missing file is the platform's error, not ours.
    EXPECT_THROW(KestrumPlaybackExtractor::extract(dir / "missing.kestrum"), fs::filesystem_error);
}

TEST_F(PlaybackExtractorTest, AcceptsWhatTheStrictReaderWouldRefuse)
{
    struct Case {
        const char* what;
        std::function<void(ArchiveBytes&)> bend;
    };
    // With the two resources swapped, manifest() gives the video offset 0 and the photo 12000, so
    // this case passes only if resources are found by role and not by position. The digest cases
    // pass only if staging does not depend on the digest in the manifest.
    const std::vector<Case> cases = {
        {"wrong format name", [](ArchiveBytes& a) { a.format = "Some Other Format"; }},
        {"no format name", [](ArchiveBytes& a) { a.format.reset(); }},
        {"minor 7, manifest version 1.3", [](ArchiveBytes& a) { a.minor = 7; a.manifestMinor = 3; }},
        {"damaged photo bytes", [](ArchiveBytes& a) { a.resources[0].bytes[100] ^= 0xFF; a.resources[0].sha256 = std::string(64, '0'); }},
        {"malformed digest", [](ArchiveBytes& a) { a.resources[1].sha256 = "not a digest"; }},
        {"video listed and stored first", [](ArchiveBytes& a) { std::swap(a.resources[0], a.resources[1]); }},
        {"extra resources and trailing bytes", [](ArchiveBytes& a) {
             a.resources.push_back({"depth", "d.bin", "public.data", patternBytes(10, 3), {}, {}, {}});
             a.trailing = patternBytes(33, 4);
         }},
        {"empty names and types", [](ArchiveBytes& a) {
             a.resources[0].originalFilename = "";
             a.resources[0].uniformTypeIdentifier = "";
             a.resources[1].originalFilename = "";
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        ArchiveBytes archive = good();
        c.bend(archive);
        // Each case gets its own file name because the path is part of the staging key. Under one
        // name, two archives of equal size written at the same clock reading would share a folder,
        // and the second would find the files of the first.
        fs::path path = write(archive, "ok" + std::to_string(n++) + ".kestrum");
        KestrumPlaybackResources staged;
        ASSERT_NO_THROW(staged = KestrumPlaybackExtractor::extract(path)) << c.what;
        auto expectedPhoto = photo;
        // The bend changes the archive's copy of the photo and not the fixture's member, so the
        // expected bytes need the same change. The damaged byte is staged as it stands.
        if (std::string(c.what) == "damaged photo bytes")
            expectedPhoto[100] ^= 0xFF;
        EXPECT_EQ(readFile(staged.photoURL), expectedPhoto) << c.what;
        EXPECT_EQ(readFile(staged.videoURL), video) << c.what;
        // These names hold for the case with empty names and types as well: the photo is
        // recognised by its signature, and a video without an extension in its name gets .mov.
        EXPECT_EQ(staged.photoURL.filename(), "photo.jpg") << c.what;
        EXPECT_EQ(staged.videoURL.filename(), "paired-video.mov") << c.what;
    }
}

// Offsets and lengths may be written as any number that is an exact unsigned integer; at the limits
// (512 levels, 10,000 values) a manifest is still read.
TEST_F(PlaybackExtractorTest, AcceptsWholeNumbersInAnyNotationAndManifestsAtTheLimits)
{
    // Changes the first match only and relies on the spelling of dump(2), with one space after the
    // colon. If the text is not found, the EXPECT names it and replace() then throws
    // std::out_of_range.
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Ends with 9976 zeros, the first one and 9975 from the loop. With the array itself and the 23
    // values of the manifest that makes exactly 10000.
    std::string list = "0";
    for (int i = 1; i < 10000 - 23 - 1; ++i)
        list += ",0";
    const std::vector<std::pair<std::string, std::function<std::string(std::string)>>> cases = {
        {"5000.0 and 5e3", [&](std::string m) {
             // The two matches are the photo's length and the video's offset, both 5000 because
             // the video follows directly on the photo.
             m = replaced(m, "\"length\": 5000", "\"length\": 5000.0");
             return replaced(m, "\"offset\": 5000", "\"offset\": 5e3");
         }},
        {"0.0, 0e10 and 1.2e4", [&](std::string m) {
             // What counts is the value and not the spelling: 0.0e10 is 0, and in 1.2E+4 the
             // exponent takes up the fraction and gives 12000.
             m = replaced(m, "\"offset\": 0", "\"offset\": 0.0e10");
             return replaced(m, "\"length\": 12000", "\"length\": 1.2E+4");
         }},
        {"512 levels", [](std::string m) { return m.insert(1, "\"x\": " + std::string(511, '[') + std::string(511, ']') + ", "); }},
        {"10,000 values", [&](std::string m) { return m.insert(1, "\"x\": [" + list + "], "); }},
    };
    int n = 0;
    for (const auto& [what, bend] : cases) {
        ArchiveBytes archive = good();
        // manifest() is read before manifestText is set, because it returns that text once there
        // is one. The header's length field follows the new text, as manifestLength stays unset.
        archive.manifestText = bend(archive.manifest());
        KestrumPlaybackResources staged;
        ASSERT_NO_THROW(staged = KestrumPlaybackExtractor::extract(write(archive, "n" + std::to_string(n++) + ".kestrum")))
            << what;
        EXPECT_EQ(readFile(staged.photoURL), photo) << what;
        EXPECT_EQ(readFile(staged.videoURL), video) << what;
    }
    // A fraction or a sign is still refused.
    for (const std::string length : {"5000.5", "-5000", "5.0001e3"}) {
        // 5.0001e3 is 5000.1: the exponent moves the point by three digits and leaves one behind
        // it.
        ArchiveBytes archive = good();
        archive.manifestText = replaced(archive.manifest(), "\"length\": 5000", "\"length\": " + length);
        EXPECT_EQ(playbackErrorText(write(archive, "bad.kestrum")), "invalid manifest JSON") << length;
    }
}

TEST_F(PlaybackExtractorTest, StagesTheFirstPhotoOfSeveral)
{
    ArchiveBytes archive = good();
    auto second = jpegLikeBytes(300, 9);
    // Its bytes land behind the video, at offset 17000. A reader that let the last match win would
    // stage these 300 bytes as the photo.
    archive.resources.push_back({"photo", "second.jpg", "public.jpeg", second, {}, {}, {}});
    auto staged = KestrumPlaybackExtractor::extract(write(archive));
    EXPECT_EQ(readFile(staged.photoURL), photo);
}

TEST_F(PlaybackExtractorTest, ManifestOfExactly16MiBPassesTheLengthCheck)
{
    ArchiveBytes archive = good();
    std::string manifest = archive.manifest();
    // Spaces after the closing brace are legal JSON, so the padding changes nothing but the
    // length. 0x1000000 is the largest length accepted; the rejection test uses one more.
    manifest.resize(0x1000000, ' ');
    archive.manifestText = manifest;
    auto staged = KestrumPlaybackExtractor::extract(write(archive));
    EXPECT_EQ(readFile(staged.videoURL), video);
}

TEST_F(PlaybackExtractorTest, NamesStagedFilesByContentThenNameThenType)
{
    // Builds the start of an ISO media file: the box length 24 in four big-endian bytes, the type
    // ftyp, and the brand in bytes 8 to 11. The very first byte is zero, which is why text()
    // copies by iterators: a C string would end there.
    auto ftyp = [](const char* brand) {
        std::vector<std::uint8_t> b(40, 0);
        const std::uint8_t head[] = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
        std::copy(std::begin(head), std::end(head), b.begin());
        std::copy(brand, brand + 4, b.begin() + 8);
        return b;
    };
    auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
    const std::string png = "\x89PNG\r\n\x1a\nrest";
    struct Case {
        std::string bytes, name, type, extension;
    };
    // The cases go down the order of precedence. A known signature or brand wins over a name and
    // type that say otherwise; isom settles nothing, so the extension of still.Webp does; picture
    // has no extension, so the type decides; and public.data leaves img as the last resort. MIF1,
    // Webp and public.JPEG show that upper and lower case do not matter.
    const std::vector<Case> cases = {
        {"\xFF\xD8\xFF\xE1rest", "IMG_1.HEIC", "public.heic", "jpg"},
        {png, "IMG_1.HEIC", "public.heic", "png"},
        {text(ftyp("MIF1")), "x.jpg", "public.jpeg", "heic"},
        {text(ftyp("hevc")), "", "", "heic"},
        {text(ftyp("avis")), "", "", "avif"},
        {text(ftyp("isom")), "still.Webp", "", "webp"},
        {"unrecognised", "picture", "public.heif", "heic"},
        {"unrecognised", "picture", "public.JPEG", "jpg"},
        {"unrecognised", "picture", "public.png", "png"},
        {"unrecognised", "picture", "public.data", "img"},
        {"\xFF\xD8", "", "", "img"}, // too short for a JPEG signature
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KestrumPlaybackExtractor::stagingImageExtension(c.bytes, c.name, c.type), c.extension)
            << c.name << " / " << c.type;
    }

    // End to end: the bytes decide over the name; the video's name decides its extension.
    ArchiveBytes archive = ArchiveBytes::livePhoto(photo, video, "IMG_1.HEIC", "CLIP.MP4");
    auto staged = KestrumPlaybackExtractor::extract(write(archive, "mp4.kestrum"));
    EXPECT_EQ(staged.photoURL.filename(), "photo.jpg");
    EXPECT_EQ(staged.videoURL.filename(), "paired-video.mp4");
    // The video bytes stay the same and just the name loses its extension, so .mov is the default
    // and not something read from the content.
    archive.resources[1].originalFilename = "CLIP";
    staged = KestrumPlaybackExtractor::extract(write(archive, "mov.kestrum"));
    EXPECT_EQ(staged.videoURL.filename(), "paired-video.mov");
}

TEST_F(PlaybackExtractorTest, StagesRealPhoneResources)
{
    auto heic = readFile(realFixture("heic/IMG_2927.HEIC"));
    auto mov = readFile(realFixture("lychee-iphone6s-jpeg/train.mov"));
    // Puts real media through the whole path. Equal digests of the staged files and the fixtures
    // show that the payload is copied unchanged.
    auto staged = KestrumPlaybackExtractor::extract(write(ArchiveBytes::livePhoto(heic, mov, "IMG_2927.HEIC", "IMG_2927.MOV")));
    EXPECT_EQ(staged.photoURL.filename(), "photo.heic");
    EXPECT_EQ(sha256OfFile(staged.photoURL), sha256OfFile(realFixture("heic/IMG_2927.HEIC")));
    EXPECT_EQ(sha256OfFile(staged.videoURL), sha256OfFile(realFixture("lychee-iphone6s-jpeg/train.mov")));
}

TEST(PlaybackStagingKey, HashesAndFormatsTheKeyAsTheThumbnailerDoes)
{
    EXPECT_EQ(KestrumPlaybackExtractor::stagingFolderName(KestrumPlaybackExtractor::stagingKeyHash("abc")), "e16801510db89efd");
    EXPECT_EQ(KestrumPlaybackExtractor::stagingKeyHash(""), 0x14650fb0739d0383ULL);
    // The name is the hash in hexadecimal without leading zeros, so it can be shorter than 16
    // digits.
    EXPECT_EQ(KestrumPlaybackExtractor::stagingFolderName(0xabc), "abc");
    // The key joins path, size in bytes and modification time in seconds with vertical bars. A
    // whole second still gets one decimal, as in 1700000000.0. Another spelling would give another
    // hash, and files staged earlier would no longer be found.
    EXPECT_EQ(KestrumPlaybackExtractor::stagingKeyText("/a b/x.kestrum", 1234, 1700000000.0), "/a b/x.kestrum|1234|1700000000.0");
    EXPECT_EQ(KestrumPlaybackExtractor::stagingKeyText("/x", 0, 1700000000.25), "/x|0|1700000000.25");
    EXPECT_EQ(KestrumPlaybackExtractor::stagingKeyText("/x", 0, 0.0), "/x|0|0.0");
}

TEST_F(PlaybackExtractorTest, StagesInThePrivateFolderAndNeverReadsThePublicOne)
{
    fs::path archive = write(good());
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // Near 1.7 billion a double moves in steps of about 0.24 microseconds, so the nanoseconds get
    // rounded. The test has to arrive at the same double as the extractor, or the key text and
    // with it the folder name would differ.
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    const std::string folderName = KestrumPlaybackExtractor::stagingFolderName(
        KestrumPlaybackExtractor::stagingKeyHash(KestrumPlaybackExtractor::stagingKeyText(archive, st.st_size, modified)));

    // Someone plants files of the right sizes where a shared-temp layout would look for them.
    const fs::path planted = fs::temp_directory_path() / "QuillfernKestrumViewer" / folderName;
    fs::create_directories(planted);
    // The sizes match but the seeds differ, so files taken from here would pass a size check and
    // still show up when the contents are compared below.
    writeFile(planted / "photo.jpg", patternBytes(photo.size(), 99));
    writeFile(planted / "paired-video.mov", patternBytes(video.size(), 98));

    auto staged = KestrumPlaybackExtractor::extract(archive);
    const fs::path expectedFolder = platform::userCacheHome() / "quillfern" / "viewer" / folderName;
    EXPECT_EQ(staged.photoURL, expectedFolder / "photo.jpg");
    EXPECT_EQ(staged.videoURL, expectedFolder / "paired-video.mov");
    EXPECT_EQ(readFile(staged.photoURL), photo);
    EXPECT_EQ(readFile(staged.videoURL), video);
    struct stat folder {};
    ASSERT_EQ(::lstat(expectedFolder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// The staging folders outlive a run: the same archive opened again in another process gets the same
// files, not written again, and its folder counts as used again. A process that starts removes the
// staging folders not used for a week and keeps the others (and whatever is not a staging folder).
TEST_F(PlaybackExtractorTest, StagingFoldersOutliveTheRunAndGoAfterAWeekUnused)
{
    const fs::path root = platform::userCacheHome() / "quillfern" / "viewer";
    fs::create_directories(root);
    // Set explicitly because create_directories() goes by the umask, and a viewer folder open to
    // the group is refused, as a later test shows.
    fs::permissions(root.parent_path(), fs::perms(0700));
    fs::permissions(root, fs::perms(0700));
    // 8da1 and 6da1 are plain hexadecimal, as stagingFolderName() writes it, and notes is not.
    // notes gets the same age and content as the old folder, so its name is what has to save it.
    const fs::path old = root / "8da1";
    const fs::path recent = root / "6da1";
    const fs::path notStaging = root / "notes";
    for (const fs::path& folder : {old, recent, notStaging}) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0700));
        writeFile(folder / "photo.jpg", patternBytes(100, 3));
    }
    // The times are set last, because creating photo.jpg in a folder sets that folder's
    // modification time to now. Eight and six days lie one day on either side of the week.
    setModifiedDaysAgo(old, 8);
    setModifiedDaysAgo(recent, 6);
    setModifiedDaysAgo(notStaging, 8);

    const fs::path archive = write(good());
    const KestrumPlaybackResources first = stageInAnotherProcess(archive);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent / "photo.jpg"));
    EXPECT_TRUE(fs::exists(notStaging / "photo.jpg"));
    const fs::path folder = first.photoURL.parent_path();
    EXPECT_EQ(folder.parent_path(), root);
    EXPECT_EQ(first.videoURL.parent_path(), folder);
    EXPECT_EQ(readFile(first.photoURL), photo);
    EXPECT_EQ(readFile(first.videoURL), video);
    const FileStamp photoStamp = stampOf(first.photoURL);
    const FileStamp videoStamp = stampOf(first.videoURL);

    // Last used six days ago: opened again in yet another run, nothing is copied and the folder
    // is as good as new.
    setModifiedDaysAgo(folder, 6);
    const KestrumPlaybackResources second = stageInAnotherProcess(archive);
    EXPECT_EQ(second.photoURL, first.photoURL);
    EXPECT_EQ(second.videoURL, first.videoURL);
    EXPECT_EQ(stampOf(second.photoURL), photoStamp);
    EXPECT_EQ(stampOf(second.videoURL), videoStamp);
    // The folder's time was six days back, so it has to be renewed by the second run, even though
    // no file in it is written. The hour leaves room for a slow machine.
    EXPECT_GT(modifiedSeconds(folder), secondsNow() - 3600);
    EXPECT_TRUE(fs::exists(recent)) << "six days unused is not a week";
}

// The viewer's folder is checked as the private temporary folder is: open to others, or a symbolic
// link in its place, and nothing is staged.
TEST_F(PlaybackExtractorTest, RefusesAViewerFolderThatIsNotPrivate)
{
    const fs::path archive = write(good());
    const fs::path root = platform::userCacheHome() / "quillfern" / "viewer";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // Private in itself, so that in the second case the refusal can only come from root being a
    // link.
    fs::permissions(elsewhere, fs::perms(0700));
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"open to the group", [&] { fs::create_directories(root); fs::permissions(root, fs::perms(0750)); }},
        {"a symbolic link", [&] { fs::create_directories(root.parent_path()); fs::create_directory_symlink(elsewhere, root); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        std::error_code ignored;
        // Clears what the previous case or another test left at root, so that make() alone decides
        // what stands there. If root is a link, the link goes and its target stays.
        fs::remove_all(root, ignored);
        make();
        EXPECT_THROW(KestrumPlaybackExtractor::extract(archive), platform::PrivateDirectoryError);
        // For the link this shows that nothing was written through it before the refusal.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    std::error_code ignored;
    // Removes the link and not the folder it points to. With nothing left at root, the extraction
    // creates it anew, and the mode read below is the one it chose.
    fs::remove(root, ignored);
    EXPECT_NO_THROW(KestrumPlaybackExtractor::extract(archive));
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PlaybackExtractorTest, ReusesStagedFilesOfTheRightSizeOnly)
{
    fs::path archive = write(good());
    auto first = KestrumPlaybackExtractor::extract(archive);
    // Equal paths would not reveal a second copy, because a renewed file has the same path. The
    // inode numbers do.
    const ino_t photoInode = inodeOf(first.photoURL);
    const ino_t videoInode = inodeOf(first.videoURL);

    auto second = KestrumPlaybackExtractor::extract(archive);
    EXPECT_EQ(second.photoURL, first.photoURL);
    EXPECT_EQ(second.videoURL, first.videoURL);
    EXPECT_EQ(inodeOf(second.photoURL), photoInode) << "the photo was copied again";
    EXPECT_EQ(inodeOf(second.videoURL), videoInode) << "the video was copied again";
    EXPECT_EQ(listFolder(first.photoURL.parent_path()), (std::vector<fs::path>{"paired-video.mov", "photo.jpg"}));

    // Same size, other bytes: kept (nothing is read). Another size: staged again. The half-written
    // file of a caller that died is cleared away.
    auto sameSize = patternBytes(photo.size(), 50);
    writeFile(first.photoURL, sameSize);
    writeFile(first.videoURL, patternBytes(10, 51));
    writeFile(first.photoURL.parent_path() / ".staging-0123456789abcdef.part", patternBytes(10, 52));
    // The result is not needed: the archive's path, size and time are unchanged, so the files are
    // again those of first.
    KestrumPlaybackExtractor::extract(archive);
    EXPECT_EQ(readFile(first.photoURL), sameSize);
    EXPECT_EQ(readFile(first.videoURL), video);
    EXPECT_EQ(listFolder(first.photoURL.parent_path()), (std::vector<fs::path>{"paired-video.mov", "photo.jpg"}));

    // A changed modification time is another archive state: a new folder, the old one stays.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 5}};
    // Path and size stay the same, so the new folder comes from the time part of the key alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
    auto touched = KestrumPlaybackExtractor::extract(archive);
    EXPECT_NE(touched.photoURL.parent_path(), first.photoURL.parent_path());
    EXPECT_EQ(readFile(touched.photoURL), photo);
    EXPECT_TRUE(fs::exists(first.photoURL));
}

TEST_F(PlaybackExtractorTest, ConcurrentCallersCopyOnceAndNeverSeeAHalfFile)
{
    // Large enough that a second copy would overlap the first if callers did not take turns.
    video = patternBytes(8 * 1024 * 1024, 5);
    fs::path archive = write(good());
    constexpr int callers = 6;
    std::vector<std::thread> threads;
    // The vectors have their full size before the first thread starts, and each thread writes only
    // to its own index, so no lock is needed. They are read after the join.
    std::vector<KestrumPlaybackResources> results(callers);
    std::vector<ino_t> inodes(callers);
    std::vector<std::uintmax_t> sizes(callers);
    std::atomic<int> failures{0};
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            try {
                results[i] = KestrumPlaybackExtractor::extract(archive);
                // Taken right after extract() returns, while other callers may still be at work: a
                // file still growing would show too small a size, and a later copy another inode.
                inodes[i] = inodeOf(results[i].videoURL);
                sizes[i] = fs::file_size(results[i].videoURL);
            } catch (...) {
                // An exception that left the thread function would end the whole process, so it is
                // counted here and reported after the join.
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(failures.load(), 0);
    for (int i = 0; i < callers; ++i) {
        EXPECT_EQ(results[i].videoURL, results[0].videoURL);
        EXPECT_EQ(inodes[i], inodes[0]) << "caller " << i << " saw another copy";
        EXPECT_EQ(sizes[i], video.size());
    }
    EXPECT_EQ(readFile(results[0].videoURL), video);
    EXPECT_EQ(listFolder(results[0].videoURL.parent_path()), (std::vector<fs::path>{"paired-video.mov", "photo.jpg"}));
}

TEST_F(PlaybackExtractorTest, ACopyThatFailsOrIsCancelledLeavesNoFile)
{
    // The archive ends inside the range (as when it shrinks after the size check).
    auto bytes = patternBytes(3 * 1024 * 1024 + 10, 6);
    writeFile(dir / "short.bin", bytes);
    std::error_code ec;
    auto fd = platform::openForReading(dir / "short.bin", ec);
    ASSERT_TRUE(fd);
    const fs::path out = dir / "staged";
    fs::create_directory(out);
    try {
        // The range starts at 10 but is as long as the whole file, so it ends 10 bytes past the
        // end. 3 MiB can be read before the data runs out, and what was written of them must not
        // stay behind.
        KestrumPlaybackExtractor::copyPayloadToStagingFile(fd.get(), 10, bytes.size(), out / "paired-video.mov");
        ADD_FAILURE() << "no error";
    } catch (const KestrumPlaybackError& e) {
        EXPECT_EQ(e.text(), "resource payload is truncated");
    }
    EXPECT_TRUE(listFolder(out).empty());

    platform::CancellationSource source;
    // Cancelled before the call, so the outcome does not depend on timing. The range is valid this
    // time, which leaves the cancellation as the one reason to stop.
    source.cancel();
    try {
        KestrumPlaybackExtractor::copyPayloadToStagingFile(fd.get(), 0, bytes.size(), out / "paired-video.mov", source.token());
        ADD_FAILURE() << "no error";
    } catch (const QuillfernError& e) {
        EXPECT_EQ(e.kind(), QuillfernError::Kind::operationCancelled);
    }
    EXPECT_TRUE(listFolder(out).empty());

    // A complete copy replaces a wrong-sized file and leaves nothing else behind.
    writeFile(out / "paired-video.mov", bytesOf("stale"));
    // The range now ends exactly with the file. The descriptor is the one the failed calls used,
    // so the copy has to start at the given offset wherever they stopped.
    EXPECT_TRUE(KestrumPlaybackExtractor::copyPayloadToStagingFile(fd.get(), 10, bytes.size() - 10, out / "paired-video.mov"));
    EXPECT_EQ(readFile(out / "paired-video.mov"), std::vector<std::uint8_t>(bytes.begin() + 10, bytes.end()));
    EXPECT_EQ(listFolder(out), (std::vector<fs::path>{"paired-video.mov"}));
}

} // namespace
