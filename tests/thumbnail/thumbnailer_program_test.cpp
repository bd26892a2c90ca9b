// The quillfern-thumbnailer program end to end: damaged archives and their messages, usage errors,
// and thumbnails of real phone photos packed into archives written here.
#include "kestrum_test_archive.h"
#include "test_support.h"
#include "thumbnailer_run.h"

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Error messages are compared as this prefix plus the message plus one newline, so a change of
// wording, an extra line or a library warning on standard error fails the tests. The usage test is
// looser and checks just how the text begins.
const std::string kPrefix = "Quillfern thumbnail: ";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes `a` by value and appends to that copy, so a header passed in stays as it was. The
// damaged-header rows use it to put a two-byte body "{}" behind a header that declares a manifest
// length of 2, which leaves the field under test as the odd one out.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An archive whose manifest is the given text and whose payload is `payloadSize` pattern bytes.
Bytes withManifest(const std::string& manifest, std::size_t payloadSize = 64) {
    return test::kestrumArchive(manifest, test::patternBytes(payloadSize, 9));
}

// Offset and length are raw JSON text rather than integers, so that rows can write what no
// unsigned 64-bit value can hold: -1, 4.5, a quoted "4", or 18446744073709551616, which is one
// more than the largest.
std::string photoEntry(const std::string& offset, const std::string& length, const std::string& name = "IMG_0001.JPG") {
    return test::resourceEntry("photo", name, "public.jpeg", offset, length);
}

// Runs the program once per damaged archive and expects exit code 1, the exact message and no
// output file. The rows also pin the order of the checks: a manifest length over the limit is
// reported as unreasonable even though the file is far too short as well, and a broken video entry
// fails the manifest although the photo before it is fine.
TEST(ThumbnailerProgram, RejectsEachDamagedArchiveWithItsMessage) {
    struct Case {
        const char* what;
        Bytes archive;
        std::string message;
    };
    const std::string video = test::resourceEntry("pairedVideo", "IMG_0001.MOV", "com.apple.quicktime-movie", 0, 16);
    // Ends exactly at the end of the default 64-byte payload, since 16 + 48 = 64, so it passes the
    // bounds check and the row with length 49 misses by one byte. The payload is pattern bytes and
    // not a picture, which is why this entry on its own gets as far as "could not decode photo".
    const std::string goodPhoto = photoEntry("16", "48");
    // The declared length of 40 is never reached: the row that uses this header cuts it to 23
    // bytes, one short of the fixed 24.
    const Bytes validHeader = test::kestrumHeader(1, 0, 0, 40);
    // Several rows sit on a boundary. A manifest of 0x1000000 bytes (16 MiB) passes the size limit
    // and fails for reaching past the file, while 0x1000001 is unreasonable. The values near 2^64
    // are there for wraparound: offset 18446744073709551615 plus length 1 is 0 in 64 bits, so a
    // check that merely added the two would accept it. With two photo entries the first one
    // counts, so an empty first photo is an error even when the second is usable.
    const std::vector<Case> cases = {
        {"empty file", {}, "truncated fixed header"},
        {"23 bytes", Bytes(validHeader.begin(), validHeader.begin() + 23), "truncated fixed header"},
        {"wrong signature", concat(test::kestrumHeader(1, 0, 0, 2, "QFRNKSTX"), bytesOf("{}")), "invalid magic"},
        {"signature in lower case", concat(test::kestrumHeader(1, 0, 0, 2, "qfrnkstm"), bytesOf("{}")), "invalid magic"},
        {"major 2", concat(test::kestrumHeader(2, 0, 0, 2), bytesOf("{}")), "unsupported major version 2"},
        {"major 0", concat(test::kestrumHeader(0, 1, 0, 2), bytesOf("{}")), "unsupported major version 0"},
        {"major 65535", concat(test::kestrumHeader(65535, 0, 0, 2), bytesOf("{}")), "unsupported major version 65535"},
        {"flags 1", concat(test::kestrumHeader(1, 0, 1, 2), bytesOf("{}")), "unsupported header flags 1"},
        {"high flag", concat(test::kestrumHeader(1, 0, 0x80000000u, 2), bytesOf("{}")),
         "unsupported header flags 2147483648"},
        {"manifest length 0", test::kestrumHeader(1, 0, 0, 0), "unreasonable manifest length"},
        {"manifest length 16 MiB + 1", concat(test::kestrumHeader(1, 0, 0, 0x1000001), Bytes(64, ' ')),
         "unreasonable manifest length"},
        {"manifest length 2^64 - 1", concat(test::kestrumHeader(1, 0, 0, ~0ULL), Bytes(64, ' ')),
         "unreasonable manifest length"},
        {"manifest length 1 in a 24-byte file", test::kestrumHeader(1, 0, 0, 1), "manifest extends beyond file"},
        {"16 MiB manifest in a short file", concat(test::kestrumHeader(1, 0, 0, 0x1000000), Bytes(64, ' ')),
         "manifest extends beyond file"},
        {"not JSON", withManifest("this is not JSON"), "invalid manifest JSON"},
        {"JSON array", withManifest("[]"), "invalid manifest JSON"},
        {"no resources", withManifest("{\"format\": \"Quillfern Kestrum\"}"), "invalid manifest JSON"},
        {"resources not a list", withManifest("{\"resources\": {}}"), "invalid manifest JSON"},
        {"entry without a type identifier",
         withManifest(test::manifestWith({"{\"role\": \"photo\", \"originalFilename\": \"a.jpg\", \"offset\": 0, \"length\": 4}"})),
         "invalid manifest JSON"},
        {"broken video entry after a good photo",
         withManifest(test::manifestWith({goodPhoto, "{\"role\": \"pairedVideo\"}"})), "invalid manifest JSON"},
        {"negative offset", withManifest(test::manifestWith({photoEntry("-1", "4")})), "invalid manifest JSON"},
        {"fractional length", withManifest(test::manifestWith({photoEntry("0", "4.5")})), "invalid manifest JSON"},
        {"length beyond 64 bits", withManifest(test::manifestWith({photoEntry("0", "18446744073709551616")})),
         "invalid manifest JSON"},
        {"length as text", withManifest(test::manifestWith({photoEntry("0", "\"4\"")})), "invalid manifest JSON"},
        {"null file name",
         withManifest("{\"resources\": [{\"role\": \"photo\", \"originalFilename\": null, "
                      "\"uniformTypeIdentifier\": \"public.jpeg\", \"offset\": 0, \"length\": 4}]}"),
         "invalid manifest JSON"},
        {"invalid UTF-8 in a name", withManifest(test::manifestWith({photoEntry("0", "4", "IMG\xff.JPG")})),
         "invalid manifest JSON"},
        {"text after the JSON", withManifest(test::manifestWith({goodPhoto}) + " }"), "invalid manifest JSON"},
        {"no photo entry", withManifest(test::manifestWith({video})), "photo resource is missing"},
        {"empty resource list", withManifest(test::manifestWith({})), "photo resource is missing"},
        {"role in another case",
         withManifest(test::manifestWith({test::resourceEntry("Photo", "IMG_0001.JPG", "public.jpeg", 0, 16)})),
         "photo resource is missing"},
        {"photo of length 0", withManifest(test::manifestWith({photoEntry("0", "0"), video})), "invalid photo resource"},
        {"photo without a file name", withManifest(test::manifestWith({photoEntry("0", "16", "")})),
         "invalid photo resource"},
        {"first photo empty, second fine", withManifest(test::manifestWith({photoEntry("0", "0"), goodPhoto})),
         "invalid photo resource"},
        {"photo one byte too long", withManifest(test::manifestWith({photoEntry("16", "49")})),
         "photo payload is out of bounds"},
        {"offset near 2^64", withManifest(test::manifestWith({photoEntry("18446744073709551615", "1")})),
         "photo payload is out of bounds"},
        {"length near 2^64", withManifest(test::manifestWith({photoEntry("1", "18446744073709551615")})),
         "photo payload is out of bounds"},
        {"photo that is no image", withManifest(test::manifestWith({goodPhoto})), "could not decode photo"},
    };
    // The folder and the file names are shared by all rows. Nothing removes out.png between rows,
    // so if one row wrongly produces it, the rows after it fail the existence check too; look at
    // the first failing trace.
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path input = dir / "damaged.kestrum";
        const fs::path output = dir / "out.png";
        test::writeFile(input, c.archive);
        // Standard error goes through the shell into the "err" file, which the redirection empties
        // at the start of a run, so a message from the previous row cannot be mistaken for this
        // one.
        const test::ProgramRun run = test::runThumbnailer({"-s", "128", input.string(), output.string()}, dir / "err");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.standardError, kPrefix + c.message + "\n");
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST(ThumbnailerProgram, RejectsUnusableInputAndOutputPaths) {
    test::TempDir dir;
    const fs::path output = dir / "out.png";
    const fs::path fifo = dir / "pipe.kestrum";
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here,
    // so a program that simply opened its input would hang the test. The assertion stops early
    // because without the pipe the path would be reported as missing instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.kestrum");
    struct Case {
        fs::path input;
        std::string message;
    };
    // In the last row both escape characters become U+FFFD and the newline becomes a space, while
    // harmless remains such as "[2J" stay as text. Without that, the part after the newline would
    // look like a second message from the program, prefix included.
    const std::vector<Case> cases = {
        {dir / "folder.kestrum", "could not determine archive size"},
        {fifo, "could not determine archive size"},  // must not wait for a writer
        {dir / "missing.kestrum", (dir / "missing.kestrum").string() + ": No such file or directory"},
        // A name quoted on one line, with no escape sequence acting on the terminal.
        {dir / "gone\x1B[2J\x1B[32m\nQuillfern thumbnail: done.kestrum",
         (dir / "gone\uFFFD[2J\uFFFD[32m Quillfern thumbnail: done.kestrum").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        // The arguments are single-quoted for the shell, so the newline and escape characters in a
        // name reach the program unchanged as part of one argument.
        const test::ProgramRun run = test::runThumbnailer({"-s", "64", c.input.string(), output.string()}, dir / "err");
        EXPECT_EQ(run.exitCode, 1) << c.input;
        EXPECT_EQ(run.standardError, kPrefix + c.message + "\n");
        EXPECT_FALSE(fs::exists(output));
    }
    // A good archive, but nowhere to write.
    const fs::path archive = dir / "good.kestrum";
    // The input is valid here, so the failure can come only from the output path, and the message
    // must name OUTPUT rather than INPUT.
    test::writeFile(archive, test::livePhotoArchive(test::readFile(test::realFixture("negative/Apple.jpg")), "Apple.jpg",
                                                    "public.jpeg"));
    // The parent folder is deliberately not created, and the program is expected to report that
    // instead of making it.
    const fs::path unwritable = dir / "no such folder" / "out.png";
    const test::ProgramRun run = test::runThumbnailer({"-s", "64", archive.string(), unwritable.string()}, dir / "err");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, kPrefix + unwritable.string() + ": No such file or directory\n");
}

// Bad arguments give exit code 2, apart from the 1 used for bad archives and paths. Besides the
// size, the rows cover missing and surplus arguments and an option spelled differently.
TEST(ThumbnailerProgram, SizeMustBeAPositiveInteger) {
    test::TempDir dir;
    const Bytes archive = test::livePhotoArchive(test::readFile(test::realFixture("negative/Apple.jpg")), "Apple.jpg",
                                                 "public.jpeg");
    const std::string input = (dir / "a.kestrum").string();
    const std::string output = (dir / "out.png").string();
    test::writeFile(input, archive);
    // Signs, leading blanks and trailing text are refused, although common number parsers accept
    // "+5", " 5" or the 5 in "5px". The twenty nines exceed the largest unsigned 64-bit value,
    // 18446744073709551615, so overflow must be noticed and not wrapped or clamped.
    const std::vector<std::vector<std::string>> usages = {
        {},
        {"-s", "0", input, output},
        {"-s", "-5", input, output},
        {"-s", "+5", input, output},
        {"-s", " 5", input, output},
        {"-s", "5px", input, output},
        {"-s", "abc", input, output},
        {"-s", "99999999999999999999", input, output},
        {"-s", "128", input},
        {"--size", "128", input, output},
        {"-s", "128", input, output, "extra"},
    };
    for (const auto& arguments : usages) {
        const test::ProgramRun run = test::runThumbnailer(arguments, dir / "err");
        EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(arguments);
        // `rfind` with position 0 can match only at the very start, so 0 means the text begins
        // with the usage line and whatever follows it is left unchecked.
        EXPECT_EQ(run.standardError.rfind(kPrefix + "usage: quillfern-thumbnailer -s SIZE INPUT OUTPUT", 0), 0u)
            << run.standardError;
        EXPECT_FALSE(fs::exists(output));
    }
    // The same archive and paths work with a proper size, which shows that the arguments caused
    // the failures above. It has to come last, because it may create the output file that the loop
    // expects to be absent.
    EXPECT_EQ(test::runThumbnailer({"-s", "128", input, output}, dir / "err").exitCode, 0);
}

QImage readPng(const fs::path& path) {
    QImageReader reader(QString::fromStdString(path.string()));
    // EXPECT and not ASSERT, because the fatal macros work only in functions returning void. If
    // reading fails, the null image returned fails the size check in the caller.
    EXPECT_EQ(reader.format(), "png");
    return reader.read();
}

bool near(QRgb pixel, QColor colour) {
    // The margin leaves room for JPEG loss and blending during scaling: against a red of 255, a
    // pixel with 216 is near and one with 215 is not. The flat colours compared here differ by 255
    // in at least one channel, so they cannot be confused. Alpha is ignored.
    return std::abs(qRed(pixel) - colour.red()) < 40 && std::abs(qGreen(pixel) - colour.green()) < 40 &&
           std::abs(qBlue(pixel) - colour.blue()) < 40;
}

// A 4032x3024 camera-sized JPEG, red above and blue below with a yellow top left corner, tagged
// "rotate 90 CW" (orientation 6).
fs::path orientationSixJpeg(const test::TempDir& dir) {
    QImage image(4032, 3024, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < 1512; ++y) {
        // Format_RGB32 stores one 32-bit QRgb per pixel, which is what makes this cast valid;
        // another image format would need other code.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::fill_n(line, image.width(), qRgb(255, 0, 0));
        if (y < 300) {
            // Written after the red fill, so that the yellow patch of 600x300 stored pixels
            // replaces part of it. This one corner makes a mirrored result distinguishable from a
            // rotated one.
            std::fill_n(line, 600, qRgb(255, 255, 0));
        }
    }
    const fs::path path = dir / "IMG_0006.JPG";
    EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "JPEG", 85));
    int exitCode = -1;
    // The "#" makes exiftool take 6 as the raw tag value instead of a description, and
    // -overwrite_original avoids a backup copy beside the file.
    test::runCommand("exiftool -q -overwrite_original -Orientation#=6 " + test::shellQuoted(path.string()), &exitCode);
    EXPECT_EQ(exitCode, 0);
    // Reads the tag back as a bare number, so a missing tag shows up here and not as a puzzling
    // wrong rotation later.
    EXPECT_EQ(test::runCommand("exiftool -s3 -n -Orientation " + test::shellQuoted(path.string())), "6\n");
    return path;
}

TEST(ThumbnailerProgram, DrawsAnOrientationSixPhotoUprightWithTheBadge) {
    test::TempDir dir;
    const fs::path jpeg = orientationSixJpeg(dir);
    const fs::path archive = dir / "sample.kestrum";
    test::writeFile(archive, test::livePhotoArchive(test::readFile(jpeg), "IMG_0006.JPG", "public.jpeg",
                                                    test::readFile(test::realFixture("lychee-iphone6s-jpeg/train.mov"))));
    // An empty home, cache and temporary folder show that nothing is written besides OUTPUT.
    const fs::path quiet = dir / "quiet";
    fs::create_directories(quiet);
    const fs::path output = dir / "out.png";
    test::writeFile(output, std::string("an older thumbnail"));  // thumbnail callers may hand over a file
    // These words are placed in front of the shell command, so the folder is quoted in each of
    // them. The archive, the output and the error file lie outside `quiet`, which lets the
    // emptiness check below stand for stray files alone.
    const std::string environment = "HOME=" + test::shellQuoted(quiet.string()) + " TMPDIR=" +
                                    test::shellQuoted(quiet.string()) + " XDG_CACHE_HOME=" +
                                    test::shellQuoted(quiet.string()) + " XDG_RUNTIME_DIR=" +
                                    test::shellQuoted(quiet.string());
    const test::ProgramRun run =
        test::runThumbnailer({"-s", "256", archive.string(), output.string()}, dir / "err", environment);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    EXPECT_TRUE(fs::is_empty(quiet));

    const QImage thumbnail = readPng(output);
    // Upright, the photo is 3024x4032. Fitting the longer side to 256 gives a width of 3024 * 256
    // / 4032 = 192.
    ASSERT_EQ(thumbnail.size(), QSize(192, 256));
    // Turned a quarter clockwise: the top of the stored picture is now on the right.
    EXPECT_TRUE(near(thumbnail.pixel(40, 128), Qt::blue));
    // A stored point (x, y) lands at about (3023 - y, x) / 15.75 in the thumbnail. The red rows, y
    // below 1512, therefore fill the columns from 96 to the right edge.
    EXPECT_TRUE(near(thumbnail.pixel(150, 60), Qt::red));
    EXPECT_TRUE(near(thumbnail.pixel(150, 200), Qt::red));
    // By the same mapping the yellow patch covers roughly columns 173 to 191 and rows 0 to 37, so
    // this point is inside it and the next one, at row 45, is just below it.
    EXPECT_TRUE(near(thumbnail.pixel(185, 15), Qt::yellow));  // not mirrored
    EXPECT_TRUE(near(thumbnail.pixel(185, 45), Qt::red));
    // The badge sits in the bottom right corner: white letters on a dark plate.
    int white = 0;
    int dark = 0;
    // This box lies wholly in the red half, and pure red counts as neither white nor dark, so both
    // counts come from the badge. The comparisons add 0 or 1 per pixel, and the limits are
    // minimums that do not fix the exact letter shapes.
    for (int y = 200; y < 256; ++y) {
        for (int x = 96; x < 192; ++x) {
            const QRgb p = thumbnail.pixel(x, y);
            white += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
            dark += qRed(p) < 90 && qGreen(p) < 90 && qBlue(p) < 90;
        }
    }
    EXPECT_GT(white, 100);
    EXPECT_GT(dark, 300);
    EXPECT_TRUE(near(thumbnail.pixel(20, 250), Qt::blue));  // nothing drawn on the left
}

TEST(ThumbnailerProgram, ThumbnailsRealPhonePhotos) {
    struct Case {
        const char* fixture;
        const char* name;
        const char* type;
        int size;
        QSize expected;
    };
    // The expected size fits a square of the requested size with the proportions kept: a 4:3 photo
    // at 128 becomes 128x96.
    const std::vector<Case> cases = {
        {"heic/IMG_2927.HEIC", "IMG_2927.HEIC", "public.heic", 256, QSize(192, 256)},
        // Stored 4032x3024 with a rotation in the file: shown upright, taller than wide.
        {"heic/live-image.heic", "IMG_0123.HEIC", "public.heic", 256, QSize(192, 256)},
        {"lychee-iphone6s-jpeg/train.jpg", "IMG_0042.JPG", "public.jpeg", 128, QSize(128, 96)},
        // Never enlarged.
        {"negative/Apple.jpg", "Apple.jpg", "public.jpeg", 256, QSize(8, 8)},
    };
    const Bytes video = test::readFile(test::realFixture("lychee-iphone6s-jpeg/train.mov"));
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const fs::path archive = dir / "photo.kestrum";
        // A separate output name per row, so a picture left by an earlier row cannot pass for this
        // one.
        const fs::path output = dir / (std::string(c.name) + ".png");
        test::writeFile(archive, test::livePhotoArchive(test::readFile(test::realFixture(c.fixture)), c.name, c.type, video));
        const test::ProgramRun run =
            test::runThumbnailer({"-s", std::to_string(c.size), archive.string(), output.string()}, dir / "err");
        // A failure here ends the whole test, so the remaining rows are not run.
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        const QImage thumbnail = readPng(output);
        EXPECT_EQ(thumbnail.size(), c.expected);
        // An 8x8 thumbnail would give just four samples at a step of 4, too few to judge its
        // colours.
        if (c.expected.width() < 64) {
            continue;
        }
        // A real picture, not a flat fill.
        QSet<QRgb> colours;
        for (int y = 0; y < thumbnail.height(); y += 4) {
            for (int x = 0; x < thumbnail.width(); x += 4) {
                colours.insert(thumbnail.pixel(x, y));
            }
        }
        EXPECT_GT(colours.size(), 2);
    }
}

TEST(ThumbnailerProgram, ThumbnailsPngAndAvifPhotos) {
    test::TempDir dir;
    QImage image(320, 240, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Red runs from 0 to 255 across the width and green from 0 to 255 down the height,
            // with blue constant, so the corners have different colours and a flipped result would
            // show.
            image.setPixel(x, y, qRgb(x * 255 / 319, y * 255 / 239, 128));
        }
    }
    const fs::path png = dir / "IMG_0100.PNG";
    ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
    const fs::path avif = dir / "IMG_0101.AVIF";
    int exitCode = -1;
    // The AVIF is made from the PNG just saved, so both photos share the same expected pixels. The
    // test needs a heif-enc that can encode AVIF; its output is discarded, and the exit code alone
    // tells whether it worked.
    test::runCommand("heif-enc --avif -q 60 " + test::shellQuoted(png.string()) + " -o " +
                         test::shellQuoted(avif.string()) + " >/dev/null 2>&1",
                     &exitCode);
    ASSERT_EQ(exitCode, 0);
    for (const fs::path& photo : {png, avif}) {
        SCOPED_TRACE(photo.filename().string());
        const fs::path archive = dir / "photo.kestrum";
        // A file name without an extension: the photo's own bytes tell what it is.
        test::writeFile(archive, test::livePhotoArchive(test::readFile(photo), "IMG_0100", "public.image"));
        const fs::path output = dir / "out.png";
        const test::ProgramRun run = test::runThumbnailer({"-s", "160", archive.string(), output.string()}, dir / "err");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        const QImage thumbnail = readPng(output);
        ASSERT_EQ(thumbnail.size(), QSize(160, 120));
        // Dark at the top left, red at the top right, green at the bottom left.
        EXPECT_LT(qRed(thumbnail.pixel(2, 2)), 40);
        // Column 157 of 160 corresponds to about column 314 of 320, where red is 314 * 255 / 319 =
        // 251; the limit of 215 leaves room for AVIF loss. The three points avoid the bottom right
        // corner, where the badge is drawn.
        EXPECT_GT(qRed(thumbnail.pixel(157, 2)), 215);
        EXPECT_GT(qGreen(thumbnail.pixel(2, 117)), 215);
    }
}

} // namespace
} // namespace quillfern
