/*
 * Checks what is read from pictures: the Live Photo identifier, the capture date with its rules
 * for time zones, and the raw Exif block of a JPEG. The first cases work on files, generated or
 * real, and compare the generated identifiers with those exiftool reads, so that tool must be
 * installed. Two cases set TZ for the whole process and remove it when done, so they must not run
 * beside other code that uses local time. The scan cases at the end work on bytes in memory.
 */
#include "quillfern/livephoto/jpeg_exif.h"
#include "quillfern/livephoto/pairing_metadata.h"

#include "pairing_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace quillfern {
namespace {

using namespace std::chrono;
using namespace test;
namespace reader = FinderLivePhotoPairReader;

// The fields are taken as UTC whatever TZ says, so expected values do not shift with the zone a
// case sets.
KestrumDate utc(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    return sys_days{year(y) / month(mo) / day(d)} + hours(h) + minutes(mi) + seconds(s);
}

// The identifier in tag 0x0011 sits between a number and another text in the shape of a UUID, so a
// reader that took the first entry, or the last text, would return the wrong value.
std::vector<std::uint8_t> noteWith(const std::string& order, const std::string& identifier)
{
    return makerNote(order, {{0x0001, 9, std::string("\0\0\0\x0e", 4), 1},
                             {0x0011, 2, identifier + '\0'},
                             {0x0020, 2, "11111111-2222-3333-4444-555555555555\0"}});
}

TEST(ImageMetadata, IdentifiersOfGeneratedJpegAndHeicMatchExiftool)
{
    TempDir dir;
    struct Case {
        std::string exifOrder, noteOrder, identifier;
    };
    // The Exif block and the note inside it each have their own byte order. The third case mixes
    // them, so a reader that applied the outer order to the note would fail there.
    const Case cases[] = {
        {"MM", "MM", "0A1B2C3D-0000-4000-8000-ABCDEFABCDEF"},
        {"II", "II", "F00DFACE-1111-4222-8333-444455556666"},
        {"MM", "II", "12345678-9ABC-4DEF-8123-456789ABCDEF"},
    };
    for (const auto& c : cases) {
        const std::string name = "exif-" + c.exifOrder + "-note-" + c.noteOrder;
        SCOPED_TRACE(name);
        const auto jpeg = dir / (name + ".jpg");
        const auto heic = dir / (name + ".heic");
        makeJpeg(jpeg, noteWith(c.noteOrder, c.identifier), {}, c.exifOrder);
        // Makes sure the file really has the byte order this case is about; otherwise the checks
        // below could pass without testing it.
        ASSERT_NE(runCommand("exiftool -s3 -ExifByteOrder " + shellQuote(jpeg.string())).find(c.exifOrder), std::string::npos);
        makeHeic(jpeg, heic);
        const std::string& identifier = c.identifier;
        for (const auto& photo : {jpeg, heic}) {
            SCOPED_TRACE(photo.filename().string());
            EXPECT_EQ(reader::imageContentIdentifier(photo), identifier);
            EXPECT_EQ(exiftoolImageIdentifier(photo), identifier);
        }
    }
}

TEST(ImageMetadata, RealPhotos)
{
    struct Case {
        const char* file;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {"lychee-iphone6s-jpeg/train.jpg", "E905E6C6-C747-4805-942F-9904A0281F02"},
        {"heic/IMG_2927.HEIC", "1745E022-9712-43C7-B024-F308EC6413CB"},
        {"heic/live-image.heic", "E72FD79E-1C86-4F02-A619-F052F2ECD817"},
        {"negative/Apple.jpg", std::nullopt},
        {"negative/iPhoneXR.heic", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(reader::imageContentIdentifier(realFixture(c.file)), c.identifier);
    }
    // With true, a date counts only if the photo also has an offset tag. The expected values are
    // in UTC and do not depend on the zone of the machine.
    EXPECT_EQ(reader::exifCaptureDate(realFixture("heic/IMG_2927.HEIC"), true), utc(2020, 5, 4, 22, 39, 11));
    EXPECT_EQ(reader::exifCaptureDate(realFixture("heic/live-image.heic"), true), utc(2021, 12, 10, 11, 14, 50));
    EXPECT_EQ(reader::exifCaptureDate(realFixture("lychee-iphone6s-jpeg/train.jpg"), true), utc(2021, 4, 10, 10, 44, 0));
    EXPECT_EQ(reader::quickTimeCreationDate(realFixture("negative/meta.mov")), utc(2019, 2, 12, 7, 27, 12));
}

TEST(ImageMetadata, UnreadableAndForeignFilesHaveNoMetadata)
{
    TempDir dir;
    writeFile(dir / "text.jpg", std::string("not a picture"));
    // The ftyp box is complete: 0x18 is 24 bytes, and the 5 bytes of " junk" after it form no box.
    // The literal is split because the f of ftyp is a hex digit and would otherwise be read as
    // part of \x18.
    writeFile(dir / "fake.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic junk", 29));
    makeJpeg(dir / "bare.jpg", std::nullopt);
    // Opening a pipe for reading normally waits until something opens it for writing, and nothing
    // does here. A reader that simply opened the path would hang this case instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
    for (const char* name : {"text.jpg", "fake.heic", "bare.jpg", "missing.jpg", "pipe.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reader::imageContentIdentifier(dir / name), std::nullopt);
        // With false even a local time without an offset would do, so no value here means that no
        // date was found at all.
        EXPECT_EQ(reader::exifCaptureDate(dir / name, false), std::nullopt);
    }
}

// Each photo has the same time and different offset tags, and is read twice: once with an offset
// required and once without. The fixed zone gives the local readings a known value.
TEST(ImageMetadata, OffsetTagsInOrderOfPreference)
{
    TempDir dir;
    ::setenv("TZ", "America/Los_Angeles", 1);
    ::tzset();
    const std::string original = "2023:06:01 12:00:00";
    struct Case {
        const char* name;
        std::vector<ExifText> offsets;
        std::optional<KestrumDate> withOffsetRequired;
        std::optional<KestrumDate> any;
    };
    // Los Angeles is 7 hours behind UTC in June, so 12:00 there is 19:00 UTC.
    const auto local = utc(2023, 6, 1, 19, 0, 0);
    // OffsetTimeOriginal goes before OffsetTime, and that before OffsetTimeDigitized: 12:00 at
    // +02:00 is 10:00 UTC, at +05:00 it is 07:00. An offset that cannot be parsed, here with a
    // one-digit hour, still counts as present, so even the strict reading gives the local time and
    // not nothing.
    const Case cases[] = {
        {"original", {{"Exif.Photo.OffsetTimeOriginal", "+02:00"}, {"Exif.Photo.OffsetTime", "+05:00"}},
         utc(2023, 6, 1, 10, 0, 0), utc(2023, 6, 1, 10, 0, 0)},
        {"time", {{"Exif.Photo.OffsetTime", "+05:00"}, {"Exif.Photo.OffsetTimeDigitized", "+03:00"}},
         utc(2023, 6, 1, 7, 0, 0), utc(2023, 6, 1, 7, 0, 0)},
        {"digitized", {{"Exif.Photo.OffsetTimeDigitized", "-03:00"}}, utc(2023, 6, 1, 15, 0, 0),
         utc(2023, 6, 1, 15, 0, 0)},
        {"unparsable", {{"Exif.Photo.OffsetTimeOriginal", "+5:30"}}, local, local},
        {"none", {}, std::nullopt, local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tags = c.offsets;
        tags.push_back({"Exif.Photo.DateTimeOriginal", original});
        const auto photo = dir / (std::string(c.name) + ".jpg");
        makeJpeg(photo, std::nullopt, tags);
        EXPECT_EQ(reader::exifCaptureDate(photo, true), c.withOffsetRequired);
        EXPECT_EQ(reader::exifCaptureDate(photo, false), c.any);
    }
    ::unsetenv("TZ");
    ::tzset();
}

// Kolkata is 5:30 ahead of UTC, so a local 12:00 is 06:30 UTC. That differs from both the offset
// photo's 10:00 and the movie's 03:04:05, so each result shows which source was used.
TEST(ImageMetadata, CaptureDatePrefersExifWithOffsetThenMovieThenLocalExif)
{
    TempDir dir;
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    makeJpeg(dir / "offset.jpg", std::nullopt,
             {{"Exif.Photo.DateTimeOriginal", "2023:06:01 12:00:00"}, {"Exif.Photo.OffsetTimeOriginal", "+02:00"}});
    makeJpeg(dir / "local.jpg", std::nullopt, {{"Exif.Photo.DateTimeOriginal", "2023:06:01 12:00:00"}});
    makeJpeg(dir / "none.jpg", std::nullopt);
    makeMovie(dir / "dated.mov", "X", "2022-01-02T03:04:05Z");
    // The date key is there but its text is no date, which has to count the same as having no
    // date.
    makeMovie(dir / "undated.mov", "X", "not a date");

    EXPECT_EQ(reader::captureDate(dir / "offset.jpg", dir / "dated.mov"), utc(2023, 6, 1, 10, 0, 0));
    EXPECT_EQ(reader::captureDate(dir / "local.jpg", dir / "dated.mov"), utc(2022, 1, 2, 3, 4, 5));
    EXPECT_EQ(reader::captureDate(dir / "local.jpg", dir / "undated.mov"), utc(2023, 6, 1, 6, 30, 0));
    // A missing movie is no error here: the date falls back to the photo's local time, whereas
    // pairing by metadata throws for such a file.
    EXPECT_EQ(reader::captureDate(dir / "local.jpg", dir / "missing.mov"), utc(2023, 6, 1, 6, 30, 0));
    EXPECT_EQ(reader::captureDate(dir / "none.jpg", dir / "undated.mov"), std::nullopt);
    ::unsetenv("TZ");
    ::tzset();
}

} // namespace
} // namespace quillfern

namespace quillfern {
namespace {

std::optional<std::vector<std::uint8_t>> exifOf(const std::string& bytes)
{
    MetadataMemorySource source(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return jpegExifTiffData(source);
}

// The length field of a JPEG segment counts its own two bytes but not the marker, and its high
// byte comes first: the payload "JFIF" gives 4 + 2 = 6, stored as 00 06. It has 16 bits, so a
// payload may hold at most 65533 bytes.
std::string segment(std::uint8_t code, const std::string& payload)
{
    const std::size_t length = payload.size() + 2;
    return std::string{'\xFF', static_cast<char>(code), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)}
        + payload;
}

TEST(JpegExifScan, FindsTheFirstExifSegmentBeforeTheImageData)
{
    // The smallest useful block: an 8-byte header pointing to offset 8, a directory with a count
    // of zero, and a zero offset for the next one, 14 bytes in all.
    const std::string tiff("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14);
    const std::string soi("\xFF\xD8", 2);
    const std::string sos = segment(0xDA, "scan") + "image data";
    const std::vector<std::uint8_t> expected(tiff.begin(), tiff.end());

    // JPEG allows extra 0xFF bytes before a marker, so the two here must be skipped and not read
    // as a segment. What comes back starts after the six bytes "Exif\0\0".
    EXPECT_EQ(exifOf(soi + segment(0xE0, "JFIF") + "\xFF\xFF" + segment(0xE1, std::string("Exif\0\0", 6) + tiff) + sos),
              expected);
    // XMP in another APP1 first, a second Exif segment later: the first Exif one counts.
    EXPECT_EQ(exifOf(soi + segment(0xE1, "http://ns.adobe.com/xap/1.0/ <x/>")
                     + segment(0xE1, std::string("Exif\0\0", 6) + tiff)
                     + segment(0xE1, std::string("Exif\0\0", 6) + "II*\0\x08\0\0\0\0\0") + sos),
              expected);

    // In the cut segment the length says 22, but only 10 of those bytes remain, and a partial
    // block must not be returned. A length of 1 cannot be right, as the field alone takes 2.
    const std::string missing[] = {
        "",
        soi,
        soi + sos + segment(0xE1, std::string("Exif\0\0", 6) + tiff), // after the image data
        soi + segment(0xE1, std::string("Exif\0\0", 6) + tiff).substr(0, 12), // cut short
        soi + std::string("\xFF\xE1\x00\x01", 4) + "junk",                  // length below 2
        std::string("\x89PNG\r\n\x1a\n", 8),
    };
    for (const auto& bytes : missing)
        EXPECT_EQ(exifOf(bytes), std::nullopt);
}

} // namespace
} // namespace quillfern
