/*
 * Checks how the header and the JSON manifest of an archive are written and read back, and which
 * input the decoder refuses. The decoding tests take one valid manifest text, swap a single piece
 * of it through manifestWith() and pass the bytes to decodeKestrumManifest(). Refusals arrive as a
 * QuillfernError of kind invalidManifest, with a common message prefix that the tests compare. The
 * limits on values, nesting and string length are tested on both sides of the border. The last
 * test covers the small record types and the text form of their enums.
 */
#include "quillfern/archive/error.h"
#include "quillfern/archive/manifest.h"
#include "quillfern/archive/models.h"
#include "hostile_manifests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillfern;
using namespace std::chrono;

namespace {

// The span points into s and copies nothing, so s has to outlive it. A temporary string passed as
// the argument lives until the end of the full expression, which covers the decode call around it.
std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string textOf(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

KestrumManifest sampleManifest()
{
    KestrumManifest m;
    m.format = std::string(kKestrumFormatName);
    m.version = {1, 0};
    m.asset.creationDate = KestrumDate(sys_days(2024y / May / 1) + 8h + 30min);
    // The slash in the second file name matters: it is legal in the manifest and must be written
    // without an escape. The reader refuses such a name only on extraction.
    m.asset.location = KestrumLocation{37.33182, -122.03118};
    m.resources = {
        {KestrumResourceRole::photo, "photo", "IMG_0001.HEIC", "public.heic", 0, 10, std::string(64, 'a')},
        {KestrumResourceRole::pairedVideo, "pairedVideo", "a/b.MOV", "com.apple.quicktime-movie", 10, 30,
         std::string(64, 'b')},
    };
    return m;
}

// A valid manifest text with one substitution made in it.
std::string manifestWith(const std::string& from, const std::string& to)
{
    // The digests "x" and "y" are no SHA-256 values, yet this text decodes. Decoding judges JSON
    // form and types, while the digests, offsets and lengths are judged later, when a reader opens
    // the archive.
    std::string text = R"({"format":"Quillfern Kestrum","version":{"major":1,"minor":0},"asset":{},
      "resources":[{"role":"photo","phAssetResourceType":"photo","originalFilename":"p.jpg",
      "uniformTypeIdentifier":"public.jpeg","offset":0,"length":10,"sha256":"x"},
      {"role":"pairedVideo","phAssetResourceType":"pairedVideo","originalFilename":"v.mov",
      "uniformTypeIdentifier":"com.apple.quicktime-movie","offset":10,"length":30,"sha256":"y"}]})";
    if (!from.empty()) {
        // Only the first match is replaced, so a pattern that occurs in both resources changes the
        // photo. A pattern that is not in the text is a mistake in the test case: the check names
        // it, and replace() then throws std::out_of_range because npos lies past the end.
        auto pos = text.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        text.replace(pos, from.size(), to);
    }
    return text;
}

} // namespace

TEST(KestrumHeaderTest, EncodesAndDecodesLittleEndian)
{
    // The four values differ in their bytes, so a swapped field or a wrong byte order shows up.
    // Layout: 8 bytes of signature, 2 of major, 2 of minor, 4 of flags and 8 of manifest length,
    // 24 in total. Flags 0x01020304 must therefore appear as 4, 3, 2, 1.
    const auto bytes = KestrumHeader::encoded(1, 7, 0x01020304, 0x1122334455667788ull);
    const std::uint8_t expected[24] = {'Q', 'F', 'R', 'N', 'K', 'S', 'T', 'M', 1, 0, 7, 0, 4, 3, 2, 1,
                                       0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected));
    EXPECT_EQ(KestrumHeader::decode(bytes), (KestrumHeader{1, 7, 0x01020304, 0x1122334455667788ull}));

    try {
        // One byte less than the header needs; decode() must notice this before it reads the last
        // field.
        KestrumHeader::decode(std::span(bytes).first(23));
        FAIL();
    } catch (const QuillfernError& e) {
        EXPECT_EQ(e.description(), "ARCHIVE_CORRUPTED: The fixed header is truncated.");
    }
    auto bad = bytes;
    // Changes the last signature byte from 'M' to 'm', which shows that the comparison reaches the
    // eighth byte and respects case.
    bad[7] = 'm';
    EXPECT_THROW(KestrumHeader::decode(bad), QuillfernError);
}

TEST(KestrumManifestTest, WritesSortedPrettyJsonAndRoundTrips)
{
    const KestrumManifest m = sampleManifest();
    const std::string text = textOf(encodeKestrumManifest(m));
    // Keys in ascending order, at the top and within a resource.
    std::vector<std::size_t> positions;
    // find() returns the first occurrence, so the keys inside a resource are those of the photo
    // entry. Ascending order puts "asset" before "format" and "length" before "offset", whatever
    // the order of the struct members.
    for (const char* key : {"\"asset\"", "\"format\"", "\"resources\"", "\"length\"", "\"offset\"",
                            "\"originalFilename\"", "\"phAssetResourceType\"", "\"role\"", "\"sha256\"",
                            "\"uniformTypeIdentifier\"", "\"version\""})
        positions.push_back(text.find(key));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    EXPECT_NE(text.find("\"creationDate\": \"2024-05-01T08:30:00Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("a/b.MOV"), std::string::npos) << "slash must stay unescaped";
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
    EXPECT_EQ(decodeKestrumManifest(bytesOf(text)), m);

    // Fractional seconds are dropped when written.
    KestrumManifest fractional = m;
    // With 999 ms added, rounding would give 08:30:01. Equality with m after the round trip shows
    // that the fraction is cut off instead.
    fractional.asset.creationDate = *m.asset.creationDate + 999ms;
    EXPECT_EQ(decodeKestrumManifest(encodeKestrumManifest(fractional)), m);

    // Absent metadata is omitted and decodes as absent.
    KestrumManifest bare = m;
    bare.asset = {};
    const std::string bareText = textOf(encodeKestrumManifest(bare));
    EXPECT_EQ(bareText.find("creationDate"), std::string::npos);
    EXPECT_EQ(bareText.find("location"), std::string::npos);
    EXPECT_EQ(decodeKestrumManifest(bytesOf(bareText)), bare);
}

TEST(KestrumManifestTest, RefusesToWriteNonFiniteCoordinates)
{
    // JSON has no notation for NaN or infinity, so the encoder has to throw rather than write text
    // that could not be read back as the same number.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        KestrumManifest m = sampleManifest();
        m.asset.location->longitude = bad;
        try {
            encodeKestrumManifest(m);
            FAIL();
        } catch (const QuillfernError& e) {
            EXPECT_EQ(e.kind(), QuillfernError::Kind::invalidManifest);
            // rfind() with position 0 can match only at the very start, so this tests for a prefix
            // without fixing the detail that follows it.
            EXPECT_EQ(e.text().rfind("The manifest could not be encoded: ", 0), 0u) << e.text();
        }
    }
}

TEST(KestrumManifestTest, DecodingAcceptsLayoutsAndNulls)
{
    const auto plain = decodeKestrumManifest(bytesOf(manifestWith("", "")));
    EXPECT_FALSE(plain.asset.creationDate);
    EXPECT_EQ(plain.resources.size(), 2u);
    EXPECT_EQ(plain.resources[1].offset, 10u);
    // An explicit null counts as absent, and a member the decoder does not know is skipped.
    const auto nulls = decodeKestrumManifest(
        bytesOf(manifestWith("\"asset\":{}", "\"asset\":{\"creationDate\":null,\"location\":null,\"extra\":[1]}")));
    EXPECT_EQ(nulls.asset, KestrumAssetMetadata{});
    // 10:30 at an offset of two hours is 08:30 UTC. The offset is applied on reading and is not
    // kept.
    const auto offsetDate = decodeKestrumManifest(
        bytesOf(manifestWith("\"asset\":{}", "\"asset\":{\"creationDate\":\"2024-05-01T10:30:00+02:00\"}")));
    EXPECT_EQ(offsetDate.asset.creationDate, KestrumDate(sys_days(2024y / May / 1) + 8h + 30min));
    // This is 2^64 - 1, the largest length that fits. It would lose digits if the number passed
    // through a double on the way.
    const auto big = decodeKestrumManifest(bytesOf(manifestWith("\"length\":30", "\"length\":18446744073709551615")));
    EXPECT_EQ(big.resources[1].length, std::numeric_limits<std::uint64_t>::max());
    // Dates far from now keep their value (no tick overflow) and are written back the same.
    for (const std::string date : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "1969-12-31T23:59:59Z"}) {
        const auto far = decodeKestrumManifest(
            bytesOf(manifestWith("\"asset\":{}", "\"asset\":{\"creationDate\":\"" + date + "\"}")));
        ASSERT_TRUE(far.asset.creationDate) << date;
        EXPECT_EQ(formatKestrumDate(*far.asset.creationDate), date);
    }
    // A number written with a fraction part is accepted when its value is whole; 20.5 is refused
    // in the test below.
    const auto whole = decodeKestrumManifest(bytesOf(manifestWith("\"major\":1", "\"major\":1.0")));
    EXPECT_EQ(whole.version.major, 1);
}

TEST(KestrumManifestTest, UndecodableManifests)
{
    // The values sit just outside their ranges. 65537 would turn into 1, a supported major
    // version, if it were cut to 16 bits, so the range must be checked before narrowing.
    // 18446744073709551616 is 2^64, and 1e400 is beyond the largest double. 30 February is well
    // formed but is no date, and a date with fractional seconds is refused although the encoder
    // accepts such a value and drops the fraction.
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"\"major\":1", "\"major\":65536"},
        {"\"major\":1", "\"major\":65537"},
        {"\"minor\":0", "\"minor\":-1"},
        {"\"offset\":0", "\"offset\":-1"},
        {"\"length\":10", "\"length\":20.5"},
        {"\"length\":30", "\"length\":18446744073709551616"},
        {"\"length\":30", "\"length\":1e300"},
        {"\"asset\":{}", "\"asset\":{\"location\":{\"latitude\":1e400,\"longitude\":0}}"},
        {"\"length\":30", "\"length\":\"30\""},
        {"\"role\":\"pairedVideo\"", "\"role\":\"video\""},
        {"\"asset\":{}", "\"asset\":{\"creationDate\":\"2024-05-01T08:30:00.5Z\"}"},
        {"\"asset\":{}", "\"asset\":{\"creationDate\":\"2024-02-30T08:30:00Z\"}"},
        {"\"asset\":{}", "\"asset\":{\"creationDate\":\"yesterday\"}"},
        {"\"asset\":{}", "\"asset\":{\"location\":{\"latitude\":1}}"},
        {"\"asset\":{}", "\"asset\":[]"},
        {"\"asset\":{},", ""},
        {"\"format\":\"Quillfern Kestrum\"", "\"format\":7"},
        {"\"resources\":[", "\"resources\":{\"x\":["},
        {"{\"format\"", "[{\"format\""},
    };
    for (const auto& c : cases) {
        std::string text = manifestWith(c.from, c.to);
        if (std::string(c.from) == "\"resources\":[")
            text.back() = ']', text += "}";
        // The bracket placed in front needs its partner at the end. The text is then valid JSON
        // whose top level is an array, and it fails for that reason alone.
        if (std::string(c.from) == "{\"format\"")
            text += "]";
        try {
            decodeKestrumManifest(bytesOf(text));
            ADD_FAILURE() << "decoded: " << c.to;
        } catch (const QuillfernError& e) {
            EXPECT_EQ(e.kind(), QuillfernError::Kind::invalidManifest) << c.to;
            // Syntax errors and values of the wrong type or range share this prefix; only the part
            // after it differs.
            EXPECT_EQ(e.text().rfind("The manifest JSON is invalid: ", 0), 0u) << e.text();
        }
    }
    // Nesting deeper than 512 levels is refused before the JSON library builds it.
    const std::string deep = manifestWith("\"asset\":{}", "\"asset\":{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}");
    try {
        decodeKestrumManifest(bytesOf(deep));
        ADD_FAILURE();
    } catch (const QuillfernError& e) {
        EXPECT_EQ(e.description(), "INVALID_MANIFEST: The manifest JSON is invalid: the data is nested too deeply.");
    }
    const std::string nested = manifestWith("\"asset\":{}", "\"asset\":{\"x\":[\"[[[[\"," + std::string(400, '[') + std::string(400, ']') + "]}");
    EXPECT_NO_THROW(decodeKestrumManifest(bytesOf(nested))) << "brackets in strings do not count";
    // Covers empty input, text that is not JSON, JSON that stops in the middle, and bytes that
    // cannot begin a UTF-8 character.
    for (const std::string junk : {"", "plain text", "{\"format\":", "\xff\xfe"}) {
        EXPECT_THROW(decodeKestrumManifest(bytesOf(junk)), QuillfernError) << junk;
    }
}

// Every refusal of the limits comes before a document is built; the benchmark shows the cost.
TEST(KestrumManifestTest, HostileManifestsAreRefusedWithinTheLimits)
{
    const std::string prefix = "INVALID_MANIFEST: The manifest JSON is invalid: ";
    // Turns both outcomes into a string, so one comparison covers acceptance and the exact
    // refusal, and an unexpected "decoded" is visible in the failure output.
    const auto refusal = [](const std::string& text) {
        try {
            decodeKestrumManifest(bytesOf(text));
        } catch (const QuillfernError& e) {
            return e.description();
        }
        return std::string("decoded");
    };
    EXPECT_EQ(refusal(test::manyEmptyObjectsManifest()), prefix + "the data holds too many values.");
    EXPECT_EQ(refusal(test::deeplyNestedManifest()), prefix + "the data is nested too deeply.");

    // 10,000 values pass, one more does not: the sample manifest holds 23 values, the extra array is
    // one more, which leaves room for 9,976 in it.
    const auto padded = [](std::size_t count) {
        std::string list;
        for (std::size_t i = 0; i < count; ++i)
            list += i == 0 ? "0" : ",0";
        // Objects, arrays and plain values each count as one, keys do not. The sample has the
        // root, the format, three for the version, the asset, the resource array and twice 8 for
        // the resources: 23. With the array x and 9,976 zeros that makes 10,000.
        return manifestWith("\"asset\":{}", "\"asset\":{\"x\":[" + list + "]}");
    };
    EXPECT_EQ(refusal(padded(9976)), "decoded");
    EXPECT_EQ(refusal(padded(9977)), prefix + "the data holds too many values.");
    // 512 levels pass, 513 do not.
    const auto nested = [](std::size_t levels) {
        // The root object and the asset object already take two levels, so 510 brackets reach
        // level 512.
        return manifestWith("\"asset\":{}", "\"asset\":{\"x\":" + std::string(levels - 2, '[')
                                                  + std::string(levels - 2, ']') + "}");
    };
    EXPECT_EQ(refusal(nested(512)), "decoded");
    EXPECT_EQ(refusal(nested(513)), prefix + "the data is nested too deeply.");

    // A string (a key too) of more than 4,096 bytes as written is refused before the JSON library
    // lexes it; a file name of 255 bytes each written as an escape fits well within that.
    const std::string tooLong = prefix + "the data holds a string longer than 4096 bytes.";
    // Each escape takes six bytes in the text, so 255 of them make 1,530.
    std::string escapedName;
    for (int i = 0; i < 255; ++i)
        escapedName += "\\u00e9";
    // The limit applies to the bytes between the quotes before escapes are resolved. An escaped
    // quote counts as two: 4,094 letters plus one make 4,096 and pass, while 4,095 plus one make
    // 4,097 and fail, although the decoded string would have only 4,096 characters.
    const std::pair<std::string, std::string> strings[] = {
        {test::withLongString(manifestWith("", "")), tooLong},
        {manifestWith("\"p.jpg\"", "\"" + std::string(4096, 'p') + "\""), "decoded"},
        {manifestWith("\"p.jpg\"", "\"" + std::string(4097, 'p') + "\""), tooLong},
        {manifestWith("\"p.jpg\"", "\"" + escapedName + "\""), "decoded"},
        {manifestWith("\"p.jpg\"", "\"" + std::string(4094, 'p') + "\\\"\""), "decoded"},
        {manifestWith("\"p.jpg\"", "\"" + std::string(4095, 'p') + "\\\"\""), tooLong},
        {manifestWith("\"asset\":{}", "\"asset\":{\"" + std::string(4097, 'k') + "\":0}"), tooLong},
    };
    for (const auto& [text, outcome] : strings)
        EXPECT_EQ(refusal(text), outcome) << text.substr(0, 200);
}

// The whole manifest region is the JSON text: a NUL byte does not end it early.
TEST(KestrumManifestTest, ANulByteAfterTheJsonIsInvalid)
{
    const std::string valid = manifestWith("", "");
    // The lengths are given explicitly because a string built from a plain literal would end at
    // its first NUL. In the third tail two spaces come first, which are legal after the JSON.
    for (const std::string& tail : {std::string(1, '\0'), std::string("\0garbage", 8), std::string("  \0\0\0", 5)}) {
        const std::string text = valid + tail;
        try {
            decodeKestrumManifest(bytesOf(text));
            ADD_FAILURE() << "decoded with a NUL at " << valid.size();
        } catch (const QuillfernError& e) {
            // The reported position counts from 1 and names the first NUL, hence the search result
            // plus one.
            EXPECT_EQ(e.description(), "INVALID_MANIFEST: The manifest JSON is invalid: the data is not valid JSON (byte "
                                           + std::to_string(text.find('\0') + 1) + ").");
        }
    }
}

TEST(LivePhotoRecordsTest, DisplayNameAndModes)
{
    // With no photo among the resources, the fixed name is used; the video's file name is not a
    // substitute.
    LivePhotoAsset asset{"id", std::nullopt, std::nullopt,
                         {{"r1", KestrumResourceRole::pairedVideo, "v.mov", "com.apple.quicktime-movie"}}};
    EXPECT_EQ(asset.displayName(), "Live Photo");
    asset.resources.push_back({"r2", KestrumResourceRole::photo, "", "public.jpeg"});
    asset.resources.push_back({"r3", KestrumResourceRole::photo, "second.jpg", "public.jpeg"});
    // The first photo decides, even when its name is empty. Neither the later "second.jpg" nor the
    // fixed name takes its place.
    EXPECT_EQ(asset.displayName(), "");
    EXPECT_EQ(finderPairingModeFromRawValue("filename"), FinderPairingMode::filename);
    // The text form is compared with case, so "Metadata" gives no mode.
    EXPECT_FALSE(finderPairingModeFromRawValue("Metadata"));
    EXPECT_EQ(rawValue(FinderPairingMode::metadata), "metadata");
    EXPECT_FALSE(kestrumResourceRoleFromRawValue("video"));
    EXPECT_EQ(rawValue(KestrumResourceRole::pairedVideo), "pairedVideo");
}
