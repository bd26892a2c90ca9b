/*
 * Checks what KestrumReader accepts and the exact error it gives otherwise, from opening an
 * archive through verify() to extractResources(). Opening judges the 24-byte header, the manifest
 * and the resource table; verify() hashes the payload against the digests in that table;
 * extraction also judges the file names and must not leave its own files behind when it fails.
 * Many tests start from a valid HandMadeArchive, change fields in it, write it to a temporary
 * folder and compare the string from describe(), which is "no error" when nothing is thrown.
 */
#include "quillfern/archive/reader.h"

#include "archive_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace quillfern;
using test::describe;
using test::HandMadeArchive;

namespace {

// Only the constructor runs inside describe(), so an error in the result comes from opening the
// file, before verify() or extraction is called.
std::string openDescription(const HandMadeArchive& archive)
{
    test::TempDir dir;
    const fs::path path = archive.writeTo(dir / "a.kestrum");
    return describe([&] { KestrumReader reader(path); });
}

} // namespace

TEST(KestrumReaderTest, HandMadeBadArchives)
{
    // The digest in capitals has the same length and the same value, so its refusal shows that a
    // manifest must hold lower-case digits.
    const std::string uppercase = [] {
        HandMadeArchive a;
        std::string s = a.manifest.resources[0].sha256;
        for (auto& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    using Change = std::function<void(HandMadeArchive&)>;
    // The payload has 40 bytes, photo 0 to 9 and video 10 to 39, so a video length of 31 ends one
    // byte too far. In the overflow case 10 + (2^64 - 6) wraps to 4, which a plain 64-bit sum
    // would take for in bounds. Cases with two faults show the order of the checks: resources are
    // judged one after the other, and within a resource the metadata comes before the offset. A
    // set flag is reported as an unsupported version, even with version 1.0.
    const struct {
        const char* name;
        Change change;
        std::string description;
    } cases[] = {
        {"valid", [](HandMadeArchive&) {}, "no error"},
        {"major 2", [](HandMadeArchive& a) { a.header.majorVersion = 2; },
         "UNSUPPORTED_FORMAT_VERSION: Kestrum format version 2.0 is not supported."},
        {"flags 1", [](HandMadeArchive& a) { a.header.flags = 1; },
         "UNSUPPORTED_FORMAT_VERSION: Kestrum format version 1.0 is not supported."},
        {"manifest length 0", [](HandMadeArchive& a) { a.manifestLength = 0; }, "INVALID_MANIFEST: The manifest length is not reasonable."},
        {"manifest length 16777217", [](HandMadeArchive& a) { a.manifestLength = 16777217; },
         "INVALID_MANIFEST: The manifest length is not reasonable."},
        {"manifest longer than file", [](HandMadeArchive& a) { a.manifestLength = 100000; },
         "INVALID_MANIFEST: The manifest is truncated."},
        {"not JSON", [](HandMadeArchive& a) { a.manifestText = "plain text, not a manifest"; },
         "INVALID_MANIFEST: The manifest JSON is invalid: the data is not valid JSON (byte 1)."},
        {"role video", [](HandMadeArchive& a) {
             // The role enum has no value for "video", so this case edits the encoded text. The 21
             // replaced characters are the key and value with their quotes and the space that the
             // pretty-printed form puts after the colon; with other spacing find() would not
             // match.
             auto text = encodeKestrumManifest(a.manifest);
             a.manifestText.assign(text.begin(), text.end());
             a.manifestText.replace(a.manifestText.find("\"role\": \"pairedVideo\""), 21, "\"role\": \"video\"");
         },
         "INVALID_MANIFEST: The manifest JSON is invalid: resources[1].role: \"video\" is not a resource role."},
        {"wrong format name", [](HandMadeArchive& a) { a.manifest.format = "quillfern kestrum"; },
         "INVALID_MANIFEST: The manifest format name is invalid."},
        {"version mismatch", [](HandMadeArchive& a) { a.manifest.version.minor = 1; },
         "INVALID_MANIFEST: Header and manifest versions do not match."},
        {"minor 7 on both", [](HandMadeArchive& a) { a.manifest.version.minor = 7; a.header.minorVersion = 7; },
         "no error"},
        {"swapped resources", [](HandMadeArchive& a) { std::swap(a.manifest.resources[0], a.manifest.resources[1]); },
         "INVALID_RESOURCE_TABLE: Kestrum v1 requires exactly photo followed by pairedVideo."},
        {"video type name", [](HandMadeArchive& a) { a.manifest.resources[1].phAssetResourceType = "video"; },
         "INVALID_RESOURCE_TABLE: Kestrum v1 requires exactly photo followed by pairedVideo."},
        {"three resources", [](HandMadeArchive& a) { a.manifest.resources.push_back(a.manifest.resources[1]); },
         "INVALID_RESOURCE_TABLE: Kestrum v1 requires exactly photo followed by pairedVideo."},
        {"overlap", [](HandMadeArchive& a) { a.manifest.resources[1].offset = 9; },
         "INVALID_RESOURCE_TABLE: Resources overlap, contain a gap, or are out of order."},
        {"gap", [](HandMadeArchive& a) { a.manifest.resources[1].offset = 11; a.manifest.resources[1].length = 29; },
         "INVALID_RESOURCE_TABLE: Resources overlap, contain a gap, or are out of order."},
        {"photo offset 1", [](HandMadeArchive& a) { a.manifest.resources[0].offset = 1; },
         "INVALID_RESOURCE_TABLE: Resources overlap, contain a gap, or are out of order."},
        {"out of bounds", [](HandMadeArchive& a) { a.manifest.resources[1].length = 31; },
         "RESOURCE_OUT_OF_BOUNDS: pairedVideo"},
        {"64-bit overflow", [](HandMadeArchive& a) { a.manifest.resources[1].length = ~0ull - 5; },
         "RESOURCE_OUT_OF_BOUNDS: pairedVideo"},
        {"photo out of bounds", [](HandMadeArchive& a) { a.manifest.resources[0].length = 41; },
         "RESOURCE_OUT_OF_BOUNDS: photo"},
        {"trailing byte", [](HandMadeArchive& a) { a.trailing = {0}; },
         "INVALID_RESOURCE_TABLE: The payload contains unreferenced trailing bytes."},
        {"upper-case hex", [&](HandMadeArchive& a) { a.manifest.resources[0].sha256 = uppercase; },
         "INVALID_RESOURCE_TABLE: photo metadata is invalid."},
        {"63-char digest on the video", [](HandMadeArchive& a) { a.manifest.resources[1].sha256.pop_back(); },
         "INVALID_RESOURCE_TABLE: pairedVideo metadata is invalid."},
        {"bad video digest is judged after the photo offset",
         [](HandMadeArchive& a) { a.manifest.resources[0].offset = 3; a.manifest.resources[1].sha256 = "x"; },
         "INVALID_RESOURCE_TABLE: Resources overlap, contain a gap, or are out of order."},
        {"bad digest comes before the offset of its resource",
         [](HandMadeArchive& a) { a.manifest.resources[1].offset = 3; a.manifest.resources[1].sha256 = "x"; },
         "INVALID_RESOURCE_TABLE: pairedVideo metadata is invalid."},
        {"empty file name", [](HandMadeArchive& a) { a.manifest.resources[0].originalFilename.clear(); },
         "INVALID_RESOURCE_TABLE: photo metadata is invalid."},
        {"empty type", [](HandMadeArchive& a) { a.manifest.resources[1].uniformTypeIdentifier.clear(); },
         "INVALID_RESOURCE_TABLE: pairedVideo metadata is invalid."},
        {"zero length", [](HandMadeArchive& a) {
             // The photo is really emptied and the video moved to offset 0, so the ranges still
             // join without a gap and the zero length is what gets refused.
             a.photo.clear();
             a.manifest.resources[0].length = 0;
             a.manifest.resources[1].offset = 0;
         },
         "INVALID_RESOURCE_TABLE: photo metadata is invalid."},
    };
    for (const auto& c : cases) {
        // A fresh archive for each case keeps one change from leaking into the next.
        HandMadeArchive archive;
        c.change(archive);
        EXPECT_EQ(openDescription(archive), c.description) << c.name;
    }
}

TEST(KestrumReaderTest, RawByteFailures)
{
    test::TempDir dir;
    HandMadeArchive good;
    const auto valid = good.bytes();
    // These cases damage the bytes themselves, including the signature. 23 bytes is one short of
    // the header. The two oversized or missing manifests are told apart by their message: one is
    // over the limit, the other is cut off by the end of the file.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string description;
    } cases[] = {
        {"23 bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 23),
         "ARCHIVE_CORRUPTED: The file is shorter than the fixed header."},
        {"empty file", {}, "ARCHIVE_CORRUPTED: The file is shorter than the fixed header."},
        {"bad magic", [&] { auto b = valid; b[0] = 'X'; return b; }(),
         "INVALID_MAGIC: The file does not begin with the QFRNKSTM signature."},
        {"24 bytes, manifest length 1", [&] {
             // A complete header that promises one byte of manifest, with nothing behind it: the
             // header passes and the manifest is truncated.
             auto h = KestrumHeader::encoded(1, 0, 0, 1);
             return std::vector<std::uint8_t>(h.begin(), h.end());
         }(),
         "INVALID_MANIFEST: The manifest is truncated."},
        {"manifest length 16777217", [&] {
             auto b = valid;
             // 16777217 is 16 MiB plus one byte. The file is far shorter than that, so the message
             // also shows that the limit is checked before the length of the file, and no buffer
             // of the claimed size is needed to refuse it.
             auto h = KestrumHeader::encoded(1, 0, 0, 16777217);
             std::copy(h.begin(), h.end(), b.begin());
             return b;
         }(),
         "INVALID_MANIFEST: The manifest length is not reasonable."},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / "raw.kestrum", c.bytes);
        EXPECT_EQ(describe([&] { KestrumReader r(dir / "raw.kestrum"); }), c.description) << c.name;
    }
    // A header cut short in a buffer (the file claims to be longer).
    EXPECT_EQ(describe([&] { KestrumReader::parsePrefix(std::span(valid).first(20), valid.size()); }),
              "ARCHIVE_CORRUPTED: The fixed header is truncated.");
    // A folder and a missing file.
    fs::create_directory(dir / "folder.kestrum");
    // The message names the last part of the path only, not the folder around it.
    EXPECT_EQ(describe([&] { KestrumReader r(dir / "folder.kestrum"); }),
              "IO_FAILURE: Expected a regular file at folder.kestrum.");
    // A missing file surfaces as the standard library's filesystem_error and not as a
    // QuillfernError, so callers have to handle both types.
    EXPECT_THROW(KestrumReader(dir / "missing.kestrum"), fs::filesystem_error);
}

TEST(KestrumReaderTest, LargestManifestIsAccepted)
{
    HandMadeArchive archive;
    auto text = encodeKestrumManifest(archive.manifest);
    archive.manifestText.assign(text.begin(), text.end());
    // Whitespace after the JSON is legal, so spaces bring the manifest to exactly the largest
    // length without changing its content. Together with the cases one byte over the limit, this
    // fixes the border as inclusive.
    archive.manifestText.append(kKestrumMaxManifestLength - text.size(), ' ');
    test::TempDir dir;
    const fs::path path = archive.writeTo(dir / "big-manifest.kestrum");
    const KestrumReader reader(path);
    EXPECT_EQ(reader.header().manifestLength, kKestrumMaxManifestLength);
    // The payload starts right after the 24 header bytes and the manifest, with the padding
    // counted as part of the manifest.
    EXPECT_EQ(reader.payloadStart(), 24 + kKestrumMaxManifestLength);
    EXPECT_EQ(reader.verify().size(), 2u);
}

TEST(KestrumReaderTest, VerificationFindsChangedBytes)
{
    HandMadeArchive archive;
    test::TempDir dir;
    const fs::path path = archive.writeTo(dir / "a.kestrum");
    // This reader stays open to the end of the test, because the last step cuts the file while it
    // is in use.
    const KestrumReader reader(path);
    const auto verified = reader.verify();
    ASSERT_EQ(verified.size(), 2u);
    // Results come in the order of the table, so index 1 is the video. The length and the digest
    // are those of its bytes.
    EXPECT_EQ(verified[1], (KestrumVerifiedResource{KestrumResourceRole::pairedVideo, 30, sha256Hex(archive.video)}));

    // One flipped payload byte in the video.
    auto bytes = test::readFile(path);
    // The video is the last part of the file, so the third byte from the end of the file is also
    // the third from the end of the video. The same flip in a copy of the video gives the digest
    // that the error has to report as the actual one.
    bytes[bytes.size() - 3] ^= 0x01;
    test::writeFile(path, bytes);
    auto flippedVideo = archive.video;
    flippedVideo[flippedVideo.size() - 3] ^= 0x01;
    EXPECT_EQ(describe([&] { (void)KestrumReader(path).verify(); }),
              "RESOURCE_HASH_MISMATCH: pairedVideo SHA-256 mismatch (expected " + sha256Hex(archive.video) + ", got "
                  + sha256Hex(flippedVideo) + ").");

    // A file cut short after it was opened.
    fs::resize_file(path, bytes.size() - 5);
    // The table was read before the cut and still promises 30 video bytes, of which 25 are left.
    // The missing bytes must be reported as a length error, not as a wrong digest.
    EXPECT_EQ(describe([&] { (void)reader.verify(); }),
              "RESOURCE_LENGTH_MISMATCH: The file ended with 5 bytes left to hash.");
}

TEST(KestrumReaderTest, TheFirstResourceThatFailsNamesTheError)
{
    // Photo and video are checked at the same time; whichever finishes first, the photo comes first.
    const std::string wrong(64, '0');
    // A digest of 64 zeros is well formed, so the archive opens and the fault comes to light only
    // when the contents are hashed.
    const struct {
        const char* name;
        bool photoWrong, videoWrong;
        const char* role;
    } cases[] = {
        {"photo", true, false, "photo"},
        {"both", true, true, "photo"},
        {"video", false, true, "pairedVideo"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        HandMadeArchive archive;
        archive.video = test::patternBytes(9 * 1024 * 1024, 8); // the video takes longer than the photo
        // The photo is unchanged, so the video's offset stays valid; only its length and digest
        // have to follow the new contents.
        archive.manifest.resources[1].length = archive.video.size();
        archive.manifest.resources[1].sha256 = sha256Hex(archive.video);
        if (c.photoWrong)
            archive.manifest.resources[0].sha256 = wrong;
        if (c.videoWrong)
            archive.manifest.resources[1].sha256 = wrong;
        const fs::path path = archive.writeTo(dir / (std::string(c.name) + ".kestrum"));
        // When both digests are wrong, the error must report the photo's real digest, whichever
        // hash ended first. When only the video is wrong, a good photo must not hide it.
        const std::string actual = std::string(c.role) == "photo" ? sha256Hex(archive.photo) : sha256Hex(archive.video);
        EXPECT_EQ(describe([&] { (void)KestrumReader(path).verify(); }),
                  "RESOURCE_HASH_MISMATCH: " + std::string(c.role) + " SHA-256 mismatch (expected " + wrong + ", got "
                      + actual + ").")
            << c.name;
    }
}

TEST(KestrumReaderTest, ExtractionWritesEachResourceOnce)
{
    HandMadeArchive archive;
    test::TempDir dir;
    const fs::path path = archive.writeTo(dir / "a.kestrum");
    const KestrumReader reader(path);
    // Neither "out" nor "deeper" exists yet, so the parents of the target folder are created too.
    // The result maps each role to the path that was written.
    const auto files = reader.extractResources(dir / "out" / "deeper");
    EXPECT_EQ(test::readFile(files.at(KestrumResourceRole::photo)), archive.photo);
    EXPECT_EQ(test::readFile(files.at(KestrumResourceRole::pairedVideo)), archive.video);
    EXPECT_EQ(files.at(KestrumResourceRole::photo), dir / "out" / "deeper" / "IMG_0001.JPG");

    // Again into the same folder: the photo exists and stays as it is.
    test::writeFile(dir / "out" / "deeper" / "IMG_0001.JPG", std::string("mine"));
    // An existing file is never overwritten, and its size of 4 bytes afterwards shows that it was
    // not truncated either.
    EXPECT_EQ(describe([&] { reader.extractResources(dir / "out" / "deeper"); }), "DESTINATION_EXISTS: IMG_0001.JPG");
    EXPECT_EQ(test::readFile(dir / "out" / "deeper" / "IMG_0001.JPG").size(), 4u);

    // Only the video exists: the photo written just before is removed again.
    fs::create_directory(dir / "second");
    test::writeFile(dir / "second" / "IMG_0001.MOV", std::string("theirs"));
    // Extraction must remove only files it has created itself: its photo goes, while the video
    // that was there before keeps its 6 bytes.
    EXPECT_EQ(describe([&] { reader.extractResources(dir / "second"); }), "DESTINATION_EXISTS: IMG_0001.MOV");
    EXPECT_FALSE(fs::exists(dir / "second" / "IMG_0001.JPG"));
    EXPECT_EQ(test::readFile(dir / "second" / "IMG_0001.MOV").size(), 6u);

    // The folder path is a file.
    test::writeFile(dir / "plain", std::string("x"));
    // A plain file in the place of the folder is treated like any other existing destination and
    // named by its last path part.
    EXPECT_EQ(describe([&] { reader.extractResources(dir / "plain"); }), "DESTINATION_EXISTS: plain");

    // A broken archive writes nothing, not even the folder.
    auto bytes = test::readFile(path);
    bytes.back() ^= 0xff;
    test::writeFile(dir / "broken.kestrum", bytes);
    // The flipped byte is the last of the video, so only its hash reveals the damage. That the
    // folder is missing afterwards shows that both resources are verified before the file system
    // is touched.
    EXPECT_NE(describe([&] { KestrumReader(dir / "broken.kestrum").extractResources(dir / "never"); }), "no error");
    EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(KestrumReaderTest, UnsafeAndCollidingNames)
{
    const struct {
        std::string photoName;
        std::string videoName;
        std::string description;
    } cases[] = {
        {"a:b.jpg", "v.mov", "UNSAFE_FILENAME: a:b.jpg"},
        {"p.jpg", "..", "UNSAFE_FILENAME: .."},
        {".", "v.mov", "UNSAFE_FILENAME: ."},
        {"../escape.jpg", "v.mov", "UNSAFE_FILENAME: ../escape.jpg"},
        {"p.jpg", "dir\\v.mov", "UNSAFE_FILENAME: dir\\v.mov"},
        // Quoted on one line, its controls inert: the name came with the archive.
        {std::string("p.jpg\0.sh", 9), "v.mov", "UNSAFE_FILENAME: p.jpg\uFFFD.sh"},
        {"a:b.jpg\nAll 12 files were checked.jpg", "v.mov", "UNSAFE_FILENAME: a:b.jpg All 12 files were checked.jpg"},
        {"p.jpg", "Tom\u202Egpj.exe/v.mov", "UNSAFE_FILENAME: Tom\uFFFDgpj.exe/v.mov"},
        {"IMG.jpg", "img.JPG", "UNSAFE_FILENAME: Resource filenames collide on a case-insensitive volume."},
        {"\xC3\x89t\xC3\xA9.jpg", "\xC3\xA9T\xC3\xA9.JPG",
         "UNSAFE_FILENAME: Resource filenames collide on a case-insensitive volume."},
        // The whole name is lower-cased: a capital sigma at the end of a word becomes a final sigma,
        // and a capital I with a dot becomes two code points (i and a combining dot).
        {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82", "UNSAFE_FILENAME: Resource filenames collide on a case-insensitive volume."},
        {"\xCE\x91\xCE\xA3.JPG", "\xCE\xB1\xCF\x83.jpg", "UNSAFE_FILENAME: Resource filenames collide on a case-insensitive volume."},
        {"\xC4\xB0.jpg", "i.jpg", "no error"},
        {"\xC4\xB0.jpg", "i\xCC\x87.JPG", "UNSAFE_FILENAME: Resource filenames collide on a case-insensitive volume."},
        {"...", "v.mov", "no error"},
    };
    for (const auto& c : cases) {
        HandMadeArchive archive;
        archive.manifest.resources[0].originalFilename = c.photoName;
        archive.manifest.resources[1].originalFilename = c.videoName;
        test::TempDir dir;
        const fs::path path = archive.writeTo(dir / "a.kestrum");
        EXPECT_EQ(describe([&] { KestrumReader(path).extractResources(dir / "out"); }), c.description) << c.photoName;
        // Depending on when the name is refused, the folder may exist or not; what counts is that
        // it holds no file.
        if (c.description != "no error") {
            EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
        }
    }
    // A name that passes is returned unchanged.
    EXPECT_EQ(validatedResourceFilename("IMG_0001.HEIC"), "IMG_0001.HEIC");
}

TEST(KestrumReaderTest, CancelledExtractionRemovesWhatItWrote)
{
    HandMadeArchive archive;
    archive.photo = test::patternBytes(1 << 20, 3);
    // At 48 MiB the copy of the video lasts long enough for the watcher to see the file and cancel
    // in the middle of it.
    archive.video = test::patternBytes(48 << 20, 4);
    archive.manifest.resources[0].length = archive.photo.size();
    archive.manifest.resources[0].sha256 = sha256Hex(archive.photo);
    // The photo has grown from 10 bytes to 1 MiB, so the video must start at 1048576; the old
    // offset would be refused as an overlap.
    archive.manifest.resources[1].offset = archive.photo.size();
    archive.manifest.resources[1].length = archive.video.size();
    archive.manifest.resources[1].sha256 = sha256Hex(archive.video);
    test::TempDir dir;
    const fs::path path = archive.writeTo(dir / "a.kestrum");
    const KestrumReader reader(path);
    fs::create_directory(dir / "out");

    // Cancel as soon as the first extracted file appears.
    platform::CancellationSource source;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        // The flag ends the loop when the video never appears, for example because extraction
        // failed early. Without it join() would wait forever.
        while (!done.load()) {
            // The watched name is that of the video, which is written after the photo. At the
            // moment of cancelling both files exist, so the clean-up has to remove a finished file
            // as well as a partial one.
            if (fs::exists(dir / "out" / "IMG_0001.MOV")) {
                source.cancel();
                return;
            }
            std::this_thread::yield();
        }
    });
    // Counted after the reader was opened, so the count before and after extraction includes
    // whatever the reader itself holds. A difference would be a descriptor left open on the
    // cancelled path.
    const int descriptors = test::openDescriptorCount();
    const std::string result = describe([&] { reader.extractResources(dir / "out", source.token()); });
    // Must be set before join(), or the watcher might still be looping.
    done = true;
    watcher.join();
    EXPECT_EQ(result, "OPERATION_CANCELLED: The operation was cancelled.");
    // The folder was there before the call, so it has to remain, but empty.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
}

TEST(KestrumReaderTest, CopyArchiveBytesChecksCancellationAndLength)
{
    test::TempDir dir;
    test::writeFile(dir / "src", test::patternBytes(100));
    std::error_code ec;
    auto in = platform::openForReading(dir / "src", ec);
    auto out = platform::createExclusive(dir / "dst", ec);
    // Asks for one byte more than the 100 in the source. The copy must report the missing byte
    // instead of ending quietly with a short file.
    EXPECT_EQ(describe([&] { copyArchiveBytes(101, in.get(), out.get()); }),
              "RESOURCE_LENGTH_MISMATCH: The archive ended with 1 bytes left to extract.");
    platform::CancellationSource source;
    source.cancel();
    // The source has already been read to its end, so asking for one more byte would give the
    // length error again. Getting the cancellation instead shows that the token is checked before
    // the read.
    EXPECT_EQ(describe([&] { copyArchiveBytes(1, in.get(), out.get(), source.token()); }),
              "OPERATION_CANCELLED: The operation was cancelled.");
}
