// The thumbnailer's archive reading on archives made byte by byte: where the photo is, what kind of
// image it is, and that nothing outside the header, the manifest and the photo is read.
#include "hostile_manifests.h"
#include "kestrum_test_archive.h"
#include "test_support.h"

#include "quillfern/thumbnail/kestrum_quicklook_extractor.h"
#include "quillfern/thumbnail/thumbnail_provider.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace quillfern {
namespace {

using test::Bytes;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Turns the outcome into text, so a test can compare messages directly and an unexpected success
// shows as "(no error)". Other exception types pass through and fail the test.
std::string errorOf(const ArchiveBytes& archive) {
    try {
        KestrumQuickLookExtractor::locatePhoto(archive);
    } catch (const KestrumQuickLookError& error) {
        return error.message();
    }
    return "(no error)";
}

TEST(KestrumQuickLookExtractor, LocatesTheFirstPhotoOfAWellFormedArchive) {
    // Begins with the JPEG signature FF D8 FF, while the name and type given below claim HEIC, so
    // the extension shows which of them is believed.
    const Bytes photo = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5};
    const Bytes archive = test::livePhotoArchive(photo, "IMG_0001.HEIC", "public.heic");
    const ArchiveBuffer buffer(archive.data(), archive.size());
    const KestrumPhotoLocation location = KestrumQuickLookExtractor::locatePhoto(buffer);
    EXPECT_EQ(location.length, photo.size());
    // Asserted before the comparison, which would otherwise read past the end of the archive on a
    // wrong location.
    ASSERT_LE(location.start + location.length, archive.size());
    EXPECT_TRUE(std::equal(photo.begin(), photo.end(), archive.begin() + static_cast<long>(location.start)));
    EXPECT_EQ(location.extension, "jpg");  // the bytes win over the file name
}

TEST(KestrumQuickLookExtractor, AcceptsWhatTheStrictReaderWouldRefuse) {
    const Bytes photo = bytesOf("photo bytes");
    // Any minor version, a photo that is not the first entry, a single resource, wrong hashes.
    const std::string manifest = test::manifestWith(
        {test::resourceEntry("pairedVideo", "IMG_0001.MOV", "com.apple.quicktime-movie", 0, 5),
         test::resourceEntry("photo", "IMG_0001.PNG", "public.png", 5, photo.size())});
    // Offsets in the manifest count from the start of the payload: "video" takes bytes 0 to 4, so
    // the photo entry says 5.
    Bytes payload = bytesOf("video");
    payload.insert(payload.end(), photo.begin(), photo.end());
    const Bytes archive = test::kestrumArchive(manifest, payload, /*minor=*/7);
    const ArchiveBuffer buffer(archive.data(), archive.size());
    const KestrumPhotoLocation location = KestrumQuickLookExtractor::locatePhoto(buffer);
    // The payload follows the 24-byte header and the manifest, and the photo lies 5 bytes into it.
    // Its bytes match no image signature, so "png" comes from the entry.
    EXPECT_EQ(location.start, 24 + manifest.size() + 5);
    EXPECT_EQ(location.length, photo.size());
    EXPECT_EQ(location.extension, "png");
}

TEST(KestrumQuickLookExtractor, ReadsOnlyTheResourceTableOfTheManifest) {
    // Gives `count` zeros joined by commas, for `count` of 1 or more. With the 10 values of the
    // rest and the list "x" itself, 9989 zeros make 10 + 1 + 9989 = 10,000 values, and one more
    // zero crosses the limit.
    const auto zeros = [](std::size_t count) {
        std::string list = "0";
        for (std::size_t i = 1; i < count; ++i) {
            list += ",0";
        }
        return list;
    };
    const std::string photo = test::resourceEntry("photo", "IMG_0001.JPG", "public.jpeg", 0, 8);
    // Differs from `photo` only in its length, 3 instead of 8, so the outcome tells which of two
    // resource lists was used.
    const std::string shortPhoto = test::resourceEntry("photo", "IMG_0001.JPG", "public.jpeg", 0, 3);
    struct Case {
        const char* what;
        std::string manifest;
        std::string expected;  // an error message, or "length N"
    };
    // The limits are tested in pairs, the last accepted value next to the first refused one. For
    // depth, the manifest object is one level itself, so 511 nested arrays make 512 levels and 512
    // arrays make 513. Numbers are judged by value and not by spelling: 0.8E1 is 8 and passes,
    // while 7.5 and -1.0e0 do not.
    const std::vector<Case> cases = {
        {"keys in any order, extra keys of any kind",
         "{\"version\": [1, {\"resources\": 5}], \"resources\": [{\"sha256\": {\"role\": 7, \"x\": [[]]}, "
         "\"length\": 8, \"offset\": 0, \"extra\": null, \"uniformTypeIdentifier\": \"\", "
         "\"originalFilename\": \"a\", \"role\": \"photo\"}], \"asset\": {\"deep\": [[[{}]]]}}",
         "length 8"},
        {"a resource list only deeper down", "{\"asset\": {\"resources\": [" + photo + "]}}", "invalid manifest JSON"},
        {"the last of two resource lists counts", "{\"resources\": [" + shortPhoto + "], \"resources\": [" + photo + "]}",
         "length 8"},
        {"a list inside the resource list", "{\"resources\": [[" + photo + "]]}", "invalid manifest JSON"},
        {"a role that is a list", "{\"resources\": [{\"role\": [\"photo\"]}]}", "invalid manifest JSON"},
        {"whole numbers written 0.0 and 8e0", "{\"resources\": [" + test::resourceEntry("photo", "a", "b", "0.0", "8e0") + "]}",
         "length 8"},
        {"whole numbers written 0e5 and 0.8E1", "{\"resources\": [" + test::resourceEntry("photo", "a", "b", "0e5", "0.8E1") + "]}",
         "length 8"},
        {"a length with a fraction", "{\"resources\": [" + test::resourceEntry("photo", "a", "b", "0", "7.5") + "]}",
         "invalid manifest JSON"},
        {"a negative offset", "{\"resources\": [" + test::resourceEntry("photo", "a", "b", "-1.0e0", "8") + "]}",
         "invalid manifest JSON"},
        {"a NUL byte after the manifest", "{\"resources\": [" + photo + "]}" + std::string(1, '\0') + "{}",
         "invalid manifest JSON"},
        {"512 levels", "{\"x\": " + std::string(511, '[') + std::string(511, ']') + ", \"resources\": [" + photo + "]}",
         "length 8"},
        {"513 levels", "{\"x\": " + std::string(512, '[') + std::string(512, ']') + ", \"resources\": [" + photo + "]}",
         "invalid manifest JSON"},
        // The manifest object, its list and the photo entry hold 10 values, "x" one more.
        {"10,000 values", "{\"x\": [" + zeros(9989) + "], \"resources\": [" + photo + "]}", "length 8"},
        {"10,001 values", "{\"x\": [" + zeros(9990) + "], \"resources\": [" + photo + "]}", "invalid manifest JSON"},
        {"16 MiB of empty objects", test::manyEmptyObjectsManifest(), "invalid manifest JSON"},
        {"16 MiB of nested arrays", test::deeplyNestedManifest(), "invalid manifest JSON"},
        {"one string of 16 MiB in a manifest good otherwise", test::withLongString("{\"resources\": [" + photo + "]}"),
         "invalid manifest JSON"},
        {"a name of 4,096 bytes", "{\"resources\": [" + test::resourceEntry("photo", std::string(4096, 'n'), "x", 0, 8) + "]}",
         "length 8"},
        {"a name of 4,097 bytes", "{\"resources\": [" + test::resourceEntry("photo", std::string(4097, 'n'), "x", 0, 8) + "]}",
         "invalid manifest JSON"},
        {"a key of 4,097 bytes", "{\"" + std::string(4097, 'k') + "\": 0, \"resources\": [" + photo + "]}",
         "invalid manifest JSON"},
        {"two manifests back to back", "{\"resources\": [" + photo + "]} {}", "invalid manifest JSON"},
        {"a string with an escaped quote and unicode",
         "{\"resources\": [" + test::resourceEntry("photo", "IMG \\\"\\u00e9\\ud83d\\ude00.JPG", "x", 0, 8) + "]}",
         "length 8"},
        {"a lone surrogate", "{\"resources\": [" + test::resourceEntry("photo", "\\ud83d.JPG", "x", 0, 8) + "]}",
         "invalid manifest JSON"},
    };
    for (const Case& c : cases) {
        // The 16 payload bytes hold either photo length, 8 or 3, so a refusal comes from the
        // manifest and not from a photo that does not fit.
        Bytes archive = test::kestrumArchive(c.manifest, test::patternBytes(16));
        const ArchiveBuffer buffer(archive.data(), archive.size());
        std::string outcome;
        try {
            // Success and failure end in the same string variable, so one comparison covers both
            // kinds of row.
            outcome = "length " + std::to_string(KestrumQuickLookExtractor::locatePhoto(buffer).length);
        } catch (const KestrumQuickLookError& error) {
            outcome = error.message();
        }
        EXPECT_EQ(outcome, c.expected) << c.what;
    }
}

TEST(KestrumQuickLookExtractor, ChoosesTheImageExtension) {
    struct Case {
        Bytes head;
        std::string name;
        std::string type;
        std::string expected;
    };
    // Matches no image signature, which leaves the decision to the name and the type.
    const Bytes unknown = bytesOf("not an image header at all....................");
    // The length 4 is passed explicitly because the bytes start with NUL, where a plain C string
    // would end. The brand then lies at offset 8, behind the four size bytes and "ftyp".
    const auto ftyp = [](const std::string& brand) { return bytesOf(std::string("\0\0\0\x18", 4) + "ftyp" + brand + "0000"); };
    // The rows show the order of trust: signature, then the name's extension, then the type, and
    // "img" when none of them helps. A HEIC name beats the type public.jpeg, for example. Brands
    // and types match in either case, a type may merely contain "jpg", and ".hidden" counts as a
    // name without an extension.
    const std::vector<Case> cases = {
        {{0xFF, 0xD8, 0xFF, 0xDB}, "IMG_1.HEIC", "public.heic", "jpg"},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, "a.jpg", "public.jpeg", "png"},
        {{'I', 'I', 0x2A, 0x00, 9}, "a.jpg", "", "tif"},
        {{'M', 'M', 0x00, 0x2A, 9}, "a.jpg", "", "tif"},
        {ftyp("heic"), "a.jpg", "", "heic"},
        {ftyp("MIF1"), "a.jpg", "", "heic"},
        {ftyp("hevx"), "a.jpg", "", "heic"},
        {ftyp("avif"), "a.jpg", "", "avif"},
        {ftyp("avis"), "a.jpg", "", "avif"},
        {ftyp("mp42"), "clip.MOV", "", "mov"},
        {unknown, "IMG_0001.HEIC", "public.jpeg", "heic"},
        {unknown, "IMG_0001", "public.png", "png"},
        {unknown, "IMG_0001", "PUBLIC.JPEG", "jpg"},
        {unknown, "IMG_0001", "com.example.jpg-like", "jpg"},
        {unknown, "IMG_0001", "public.heif", "heic"},
        {unknown, ".hidden", "public.data", "img"},
        {unknown, "IMG_0001", "", "img"},
    };
    for (const Case& c : cases) {
        // The buffer is exactly as long as the head, so the short rows also check that a few bytes
        // are enough to decide.
        const ArchiveBuffer buffer(c.head.data(), c.head.size());
        EXPECT_EQ(KestrumQuickLookExtractor::stagingImageExtension(buffer, 0, c.head.size(), c.name, c.type), c.expected)
            << c.name << " " << c.type;
    }
}

TEST(KestrumQuickLookExtractor, SniffsOnlyThePhotosOwnBytes) {
    // A two-byte photo followed by FF: the bytes after the photo must not make it a JPEG.
    const Bytes bytes = {0xFF, 0xD8, 0xFF, 0xE0};
    const ArchiveBuffer buffer(bytes.data(), bytes.size());
    // With length 2 only FF D8 belongs to the photo, so the name decides. One byte more completes
    // FF D8 FF, and the content wins.
    EXPECT_EQ(KestrumQuickLookExtractor::stagingImageExtension(buffer, 0, 2, "IMG_1.HEIC", ""), "heic");
    EXPECT_EQ(KestrumQuickLookExtractor::stagingImageExtension(buffer, 0, 3, "IMG_1.HEIC", ""), "jpg");
}

// Bytes whose size was taken before the file shrank: reads end early.
class ShrunkArchive final : public ArchiveBytes {
public:
    ShrunkArchive(Bytes bytes, std::uint64_t claimedSize) : bytes_(std::move(bytes)), claimed_(claimedSize) {}
    // Keeps reporting the size from before the shrinking, so range checks against it pass and only
    // the reads can reveal the loss.
    std::uint64_t size() const override { return claimed_; }
    std::size_t readAt(std::uint64_t offset, void* out, std::size_t count) const override {
        // Served from the bytes that are left, so a read reaching past them comes back shorter
        // than asked.
        return ArchiveBuffer(bytes_.data(), bytes_.size()).readAt(offset, out, count);
    }

private:
    Bytes bytes_;
    std::uint64_t claimed_;
};

TEST(KestrumQuickLookExtractor, AnArchiveThatShrinksWhileReadIsTruncated) {
    const Bytes photo = test::patternBytes(4000, 3);
    const Bytes full = test::livePhotoArchive(photo, "IMG_0001.JPG", "public.jpeg");

    // 20 bytes are fewer than the 24 of the fixed header.
    Bytes shortHeader(full.begin(), full.begin() + 20);
    EXPECT_EQ(errorOf(ShrunkArchive(shortHeader, full.size())), "truncated fixed header");

    // 40 bytes hold the whole header and the first 16 bytes of the manifest, so the failure moves
    // on to the next stage.
    Bytes shortManifest(full.begin(), full.begin() + 40);
    EXPECT_EQ(errorOf(ShrunkArchive(shortManifest, full.size())), "truncated manifest");

    // Located in the full archive first, because the cut below has to fall inside the photo.
    const KestrumPhotoLocation location =
        KestrumQuickLookExtractor::locatePhoto(ArchiveBuffer(full.data(), full.size()));
    // Leaves the header and the manifest whole and keeps 100 of the photo's 4000 bytes.
    Bytes shortPhoto(full.begin(), full.begin() + static_cast<long>(location.start + 100));
    const ShrunkArchive shrunk(shortPhoto, full.size());
    try {
        ThumbnailProvider::decodePhoto(shrunk, KestrumQuickLookExtractor::locatePhoto(shrunk), 64);
        // Without this line the test would pass when nothing is thrown.
        ADD_FAILURE() << "decoded a truncated photo";
    } catch (const KestrumQuickLookError& error) {
        EXPECT_EQ(error.message(), "photo payload is truncated");
    }
}

// Records every byte range read.
class WatchedArchive final : public ArchiveBytes {
public:
    // Keeps a reference and no copy, so the bytes passed in must outlive this object; a temporary
    // would dangle.
    explicit WatchedArchive(const Bytes& bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t readAt(std::uint64_t offset, void* out, std::size_t count) const override {
        const std::size_t n = ArchiveBuffer(bytes_.data(), bytes_.size()).readAt(offset, out, count);
        // Stores the range actually delivered, with the end excluded: 24 bytes read at offset 0
        // are kept as (0, 24), and a short read ends where its data ended.
        reads.emplace_back(offset, offset + n);
        return n;
    }
    // Mutable because readAt() is const in the interface but has to add to the list.
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

private:
    const Bytes& bytes_;
};

TEST(ThumbnailProvider, ReadsOnlyTheHeaderTheManifestAndThePhoto) {
    // Smaller than the 256 asked for below, so the expected 40x30 also shows that a small photo is
    // not enlarged.
    QImage source(40, 30, QImage::Format_RGB32);
    source.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer device(&png);
    device.open(QIODevice::WriteOnly);
    ASSERT_TRUE(source.save(&device, "PNG"));
    const Bytes photo(png.begin(), png.end());
    // The 5000 pattern bytes are data besides the photo, there for a stray read to hit.
    const Bytes archive = test::livePhotoArchive(photo, "IMG_0001.PNG", "public.png", test::patternBytes(5000));

    const WatchedArchive watched(archive);
    const KestrumPhotoLocation location = KestrumQuickLookExtractor::locatePhoto(watched);
    const std::uint64_t manifestEnd = location.start;  // the photo comes first in the payload
    // Marks where the reads of locatePhoto() end in the list, as decodePhoto() appends its own to
    // the same one.
    const std::size_t readsOfManifest = watched.reads.size();
    const QImage image = ThumbnailProvider::decodePhoto(watched, location, 256);
    EXPECT_EQ(image.size(), QSize(40, 30));

    for (std::size_t i = 0; i < watched.reads.size(); ++i) {
        const auto [from, to] = watched.reads[i];
        // Only a read by locatePhoto() that ends at or before the photo counts as header or
        // manifest. The others must lie wholly inside the photo, including those of locatePhoto()
        // that look at its first bytes. A read across the border between manifest and photo fails,
        // and so does a return to the manifest while decoding.
        if (i < readsOfManifest && to <= manifestEnd) {
            continue;
        }
        EXPECT_GE(from, location.start) << "read " << i;
        EXPECT_LE(to, location.start + location.length) << "read " << i;
    }
}

} // namespace
} // namespace quillfern
