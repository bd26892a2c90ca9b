/*
 * Tests QuickTime metadata reading at two levels: raw items taken from a memory buffer, and the
 * content identifier and creation date taken from files. Movies are assembled box by box where
 * exact bytes matter, and made by ffmpeg or taken from stored fixtures where realistic files
 * matter. At the item level damage raises QuickTimeMetadataError and an undecodable value stays in
 * the list without text. At the file level the identifier passes such errors on, while the date
 * turns them into an empty result.
 */
#include "quillfern/livephoto/pairing_metadata.h"
#include "quillfern/livephoto/quicktime_metadata.h"

#include "pairing_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace quillfern {
namespace {

using namespace test;
namespace reader = FinderLivePhotoPairReader;

const std::string kIdKey(kQuickTimeContentIdentifierKey);
const std::string kDateKey(kQuickTimeCreationDateKey);

// The items of the first `size` bytes of `bytes` (all of them by default), read in place: a read
// past `size` would find the rest of `bytes` there.
std::vector<QuickTimeMetadataItem> itemsOf(const std::string& bytes, std::size_t size = std::string::npos)
{
    // The source gets a pointer into the caller's buffer and a shortened length rather than a
    // truncated copy, which is what lets the truncation test notice a read beyond the end.
    MetadataMemorySource source(reinterpret_cast<const std::uint8_t*>(bytes.data()), std::min(size, bytes.size()));
    const std::array<std::string_view, 2> keys{kQuickTimeContentIdentifierKey, kQuickTimeCreationDateKey};
    return readQuickTimeMetadataItems(source, keys);
}

std::filesystem::path write(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    const auto path = dir / name;
    writeFile(path, bytes);
    return path;
}

TEST(QuickTimeMetadata, ReadsKeysOfBothMetaPlacesInFileOrder)
{
    // moov/meta (QuickTime form), then moov/udta/meta in the ISO form with version and flags.
    const std::string moov = metaBox({"com.apple.quicktime.make", kIdKey}, {ilstItem(1, {utf8("Apple")}), ilstItem(2, {utf8("FIRST")})})
        + box("udta", metaBox({kDateKey, kIdKey}, {ilstItem(2, {utf8("SECOND")}), ilstItem(1, {utf8("2023-06-01T12:00:00Z")})}, true));
    const auto items = itemsOf(movie(moov));
    // The make key is not among those asked for, so it is left out. The second meta box lists its
    // date key first but its identifier item first, and the result follows the items.
    const std::vector<QuickTimeMetadataItem> expected{
        {kIdKey, "FIRST"}, {kIdKey, "SECOND"}, {kDateKey, "2023-06-01T12:00:00Z"}};
    EXPECT_EQ(items, expected);
}

TEST(QuickTimeMetadata, ValueKindsAndSizes)
{
    const std::string utf16("\0A\0B\xd8\x3d\xde\x00", 8); // "AB" + U+1F600
    // Each item carries a different kind of value under the same key. Values that can't be given
    // as text still yield an entry, with no string, so they differ from an empty text. Item 5 has
    // two data boxes and yields two entries, while item 9 points past the five keys and yields
    // none, which makes six in all.
    const std::string moov = metaBox(
        {kIdKey, kIdKey, kIdKey, kIdKey, kIdKey},
        {ilstItem(1, {dataBox(23, std::string("\0\0\0\1", 4))}), // a number
         ilstItem(2, {dataBox(2, utf16)}),
         ilstItem(3, {dataBox(1, std::string(70 * 1024, 'x'))}), // beyond the value cap
         ilstItem(4, {dataBox(1, "\xff\xfe")}),                   // not UTF-8
         ilstItem(5, {utf8(""), utf8("two values")}),
         ilstItem(9, {utf8("index without key")})});
    const std::vector<QuickTimeMetadataItem> expected{{kIdKey, std::nullopt}, {kIdKey, "AB\xf0\x9f\x98\x80"},
                                                      {kIdKey, std::nullopt}, {kIdKey, std::nullopt},
                                                      {kIdKey, ""},           {kIdKey, "two values"}};
    EXPECT_EQ(itemsOf(movie(moov)), expected);
}

TEST(QuickTimeMetadata, SixtyFourBitSizesAndOtherNamespaces)
{
    // The size 0x2e is 46: 8 bytes of entry header and a 38-character key. The first entry has the
    // right name in a foreign namespace; it must be ignored yet still take up index 1, so that
    // index 2 finds the mdta key.
    const std::string keys = box("keys", std::string("\0\0\0\0\0\0\0\2", 8) + std::string("\0\0\0\x2eudta", 8)
                                             + kIdKey + std::string("\0\0\0\x2emdta", 8) + kIdKey);
    // The handler box is all zeros here, so the items must be found without an mdta handler type.
    const std::string hdlr = box("hdlr", std::string(25, '\0'));
    const std::string meta = box64("meta", hdlr + keys + box64("ilst", ilstItem(1, {utf8("UDTA")}) + ilstItem(2, {utf8("MDTA")})));
    const std::string bytes = box("ftyp", "qt  \0\0\0\0") + box64("moov", meta);
    const std::vector<QuickTimeMetadataItem> expected{{kIdKey, "MDTA"}};
    EXPECT_EQ(itemsOf(bytes), expected);
}

TEST(QuickTimeMetadata, DamagedFilesThrowAndNeverReadOutOfBounds)
{
    const std::string id = "6B0D6C3D-2B67-4E6A";
    // The same movie box that movie() builds inside good, made separately so that its bytes can be
    // located there.
    const std::string moov = box("moov", metaBox({kIdKey}, {ilstItem(1, {utf8(id)})}));
    const std::string good = movie(metaBox({kIdKey}, {ilstItem(1, {utf8(id)})}));
    const std::vector<QuickTimeMetadataItem> expected{{kIdKey, id}};
    // The intact file has to read correctly first, or the truncation checks would prove nothing.
    ASSERT_EQ(itemsOf(good), expected);
    const std::size_t moovEnd = good.find(moov) + moov.size();
    const std::size_t dataEnd = good.find(utf8(id)) + utf8(id).size();
    ASSERT_LE(dataEnd, moovEnd);
    // Every truncation, read in place, either throws the metadata error or reads what is there: no
    // identifier unless its data box is whole, and the identifier once the movie box is whole.
    for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "the first " << n << " bytes of " << good.size());
        try {
            const auto items = itemsOf(good, n);
            // An identifier that appears while n is below dataEnd can only come from bytes past
            // the permitted size.
            for (const auto& item : items) {
                EXPECT_EQ(item.stringValue, id);
                EXPECT_GE(n, dataEnd);
            }
            // Together with the check in the handler this fixes the boundary exactly: each cut
            // before moovEnd must throw, and each cut at or after it, which only shortens mdat,
            // must succeed.
            EXPECT_GE(n, moovEnd) << "a cut movie box is damage";
            if (n >= moovEnd) {
                EXPECT_EQ(items, expected);
            }
        } catch (const QuickTimeMetadataError&) {
            EXPECT_LT(n, moovEnd) << "the movie box is whole";
        }
    }
    // The last three rows damage the inside of the meta box: a key count far beyond the data, a
    // key entry of size 3 that can't hold its own 8-byte header, and a data box of 3 bytes where
    // type and locale alone need 8.
    const std::string cases[] = {
        "",                                                    // empty file
        box("ftyp", "qt  ") + box("mdat", "xxxx"),            // no movie box
        box("ftyp", "qt  ") + std::string("\0\0\0\4moov", 8), // size below its header
        box("ftyp", "qt  ") + std::string("\xff\xff\xff\xffmoov", 8),
        box("moov", box("meta", box("keys", std::string("\0\0\0\0\xff\xff\xff\xff", 8)) + box("ilst", ""))),
        box("moov", box("meta", box("keys", std::string("\0\0\0\0\0\0\0\1\0\0\0\3mdta", 16)) + box("ilst", ""))),
        box("moov", box("meta", keysBox({kIdKey}) + box("ilst", ilstItem(1, {box("data", "abc")})))),
    };
    for (const auto& bytes : cases)
        EXPECT_THROW(itemsOf(bytes), QuickTimeMetadataError);
}

TEST(QuickTimeMetadata, ContentIdentifierIsTheFirstNonEmptyValueAsExiftoolPrints)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"duplicate keys, first empty",
         movie(metaBox({kIdKey, kIdKey}, {ilstItem(1, {utf8("")}), ilstItem(2, {utf8("SECOND-ID")})})), "SECOND-ID"},
        {"duplicate keys, both set",
         movie(metaBox({kIdKey, kIdKey}, {ilstItem(1, {utf8("FIRST-ID")}), ilstItem(2, {utf8("SECOND-ID")})})),
         "FIRST-ID"},
        {"only empty", movie(metaBox({kIdKey}, {ilstItem(1, {utf8("")})})), std::nullopt},
        {"udta meta with version", movie(box("udta", metaBox({kIdKey}, {ilstItem(1, {utf8("UDTA-ID")})}, true))),
         "UDTA-ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write(dir, std::string(c.name) + ".mov", c.bytes);
        EXPECT_EQ(reader::quickTimeContentIdentifier(path), c.expected);
        std::optional<std::string> exiftool;
        // Takes the first non-empty value exiftool lists, the same rule the reader follows, so
        // both are held to one expectation.
        for (const auto& v : exiftoolMovieIdentifiers(path))
            if (!v.empty() && !exiftool)
                exiftool = v;
        EXPECT_EQ(exiftool, c.expected);
    }
}

TEST(QuickTimeMetadata, MoviesWrittenByFfmpegAndByPhones)
{
    TempDir dir;
    makeMovie(dir / "made.mov", "6B0D6C3D-2B67-4E6A-8B5C-1F1E2D3C4B5A", "2023-06-01T12:00:00+0200");
    EXPECT_EQ(reader::quickTimeContentIdentifier(dir / "made.mov"), "6B0D6C3D-2B67-4E6A-8B5C-1F1E2D3C4B5A");
    EXPECT_EQ(exiftoolMovieIdentifiers(dir / "made.mov"),
              std::vector<std::string>{"6B0D6C3D-2B67-4E6A-8B5C-1F1E2D3C4B5A"});
    makeMovie(dir / "plain.mov", std::nullopt);
    EXPECT_EQ(reader::quickTimeContentIdentifier(dir / "plain.mov"), std::nullopt);

    EXPECT_EQ(reader::quickTimeContentIdentifier(realFixture("lychee-iphone6s-jpeg/train.mov")),
              "E905E6C6-C747-4805-942F-9904A0281F02");
    EXPECT_EQ(reader::quickTimeContentIdentifier(realFixture("negative/meta.mov")), std::nullopt);
}

TEST(QuickTimeMetadata, CreationDateIsTheFirstValueThatParses)
{
    TempDir dir;
    // The first date is empty and the second has a leading blank, which the parser refuses, so the
    // third is used: 12:00 at +02:00 is 10:00 UTC.
    const auto path = write(dir, "dates.mov",
                            movie(metaBox({kDateKey, kDateKey, kDateKey},
                                          {ilstItem(1, {utf8("")}), ilstItem(2, {utf8(" 2020-01-01T00:00:00Z")}),
                                           ilstItem(3, {utf8("2023-06-01T12:00:00+0200")})})));
    EXPECT_EQ(reader::quickTimeCreationDate(path),
              KestrumDate(std::chrono::sys_days{std::chrono::year(2023) / 6 / 1} + std::chrono::hours(10)));
}

TEST(QuickTimeMetadata, UnreadableMoviesThrowForTheIdentifierButGiveNoDate)
{
    TempDir dir;
    // Read as a box header, the first four letters give a size of 0x74686973, far more than the
    // file holds.
    const auto text = write(dir, "notes.mov", "this is no movie at all");
    const auto pipe = dir / "pipe.mov";
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // reader that simply opened this path would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::filesystem::path paths[] = {dir / "missing.mov", text, dir.path(), pipe};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.string());
        EXPECT_THROW(reader::quickTimeContentIdentifier(path), QuickTimeMetadataError);
        EXPECT_EQ(reader::quickTimeCreationDate(path), std::nullopt);
    }
}

} // namespace
} // namespace quillfern
