/*
 * Checks how a scene snapshot and its collection routes are turned into JSON and back, which input
 * the decoder refuses and with what error, and which values the encoder will not write. Most tests
 * start from one filled-in sample snapshot. The error cases are made by swapping pieces of text in
 * its encoded form, so they depend on the encoder's compact spacing and on the sample's exact
 * values. The last test covers the object that holds a snapshot with its store and revision.
 */
#include "quillfern/workspace/scene_restoration_state.h"

#include <QVariant>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using namespace quillfern;

namespace {

// Fills the fields but leaves the map region unset, mixes routes with and without an album
// identifier, and includes quotes and non-ASCII text to exercise escaping. The decoding test
// searches the encoded text for several of these values, such as "acct-1", "newest" and version 3,
// so changing one means changing it there as well.
IOSSceneSnapshot sample()
{
    IOSSceneSnapshot s;
    s.version = 3;
    s.accountID = "acct-1";
    s.section = IOSRestorationSection::collections;
    s.collectionPath = {IOSCollectionRoute::personalAlbum("A1"), IOSCollectionRoute::recent(),
                        IOSCollectionRoute::sharedAlbum("S/2"), IOSCollectionRoute::map()};
    s.photoSort = "newest";
    s.photoFilter = "livePhotos";
    s.photoColumns = 4.5;
    s.gridAnchors = {{"library", "item-9"}};
    s.viewedItems = {{"album", "item-2"}};
    s.drafts = {{"caption", "Hello \"world\" 你好"}};
    return s;
}

// Arrays nested `levels` deep.
std::string nested(std::size_t levels)
{
    // nested(3) gives "[[[]]]".
    return std::string(levels, '[') + std::string(levels, ']');
}

// `count` zeros, separated by commas.
std::string zeros(std::size_t count)
{
    // Starts with commas only and then overwrites each even position: a count of 3 gives five
    // commas and then "0,0,0". The count must be at least 1, since 0 would wrap the unsigned
    // length to its maximum.
    std::string list(2 * count - 1, ',');
    for (std::size_t i = 0; i < list.size(); i += 2)
        list[i] = '0';
    return list;
}

// Returns the error so that callers can look at its kind and path. If decoding succeeds, the test
// is marked as failed and a placeholder is returned, which lets the remaining cases run. The text
// is cut to 300 characters because some inputs are millions long.
SceneDecodingError decodeError(const std::string& json)
{
    try {
        decodeSceneSnapshot(json);
    } catch (const SceneDecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded: " << json.substr(0, 300);
    return SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, {}, "");
}

} // namespace

TEST(SceneRestoration, SectionRawValues)
{
    EXPECT_EQ(iosRestorationSectionFromRawValue("photos"), IOSRestorationSection::photos);
    EXPECT_EQ(iosRestorationSectionFromRawValue("kestrum"), IOSRestorationSection::kestrum);
    EXPECT_EQ(iosRestorationSectionFromRawValue("collections"), IOSRestorationSection::collections);
    // Raw values are matched with regard to case, and an unknown one gives an empty optional, not
    // an exception.
    EXPECT_EQ(iosRestorationSectionFromRawValue("Photos"), std::nullopt);
}

TEST(SceneRestoration, SnapshotRoundTripsWithAndWithoutMapRegion)
{
    IOSSceneSnapshot s = sample();
    const std::string json = encodeSceneSnapshot(s);
    // An unset region is left out entirely instead of being written as null.
    EXPECT_EQ(json.find("mapRegion"), std::string::npos);
    EXPECT_LT(json.find("\"version\""), json.find("\"accountID\"")); // field order
    EXPECT_EQ(decodeSceneSnapshot(json), s);

    s.mapRegion = std::vector<double>{51.5, -0.12, 0.5, 0.25};
    const std::string withRegion = encodeSceneSnapshot(s);
    EXPECT_NE(withRegion.find("\"mapRegion\":[51.5,-0.12,0.5,0.25]"), std::string::npos) << withRegion;
    EXPECT_EQ(decodeSceneSnapshot(withRegion), s);

    // A large library: a map of 300,000 items read as quickly as any other (a map read key by key
    // against all keys before it would take an hour).
    for (int i = 0; i < 300000; ++i)
        s.viewedItems["item-" + std::to_string(i)] = "album-" + std::to_string(i % 50);
    EXPECT_EQ(decodeSceneSnapshot(encodeSceneSnapshot(s)), s);
}

TEST(SceneRestoration, RouteJsonForms)
{
    // The route's case name is the single key, and an album's identifier sits under "_0" inside
    // it. A case without a payload gets an empty object.
    EXPECT_EQ(encodeCollectionRoute(IOSCollectionRoute::personalAlbum("A1")), R"({"personalAlbum":{"_0":"A1"}})");
    EXPECT_EQ(encodeCollectionRoute(IOSCollectionRoute::people()), R"({"people":{}})");

    EXPECT_EQ(decodeCollectionRoute(R"({"personalAlbum": {"_0": "A1"}})"), IOSCollectionRoute::personalAlbum("A1"));
    EXPECT_EQ(decodeCollectionRoute(R"({"recent": {}})"), IOSCollectionRoute::recent());
    // A further key that names no case is ignored; the contents of a payload-free case are not read.
    EXPECT_EQ(decodeCollectionRoute(R"({"recent": {}, "extra": 1})"), IOSCollectionRoute::recent());
    EXPECT_EQ(decodeCollectionRoute(R"({"links": {"_0": 5}})"), IOSCollectionRoute::links());

    // No known key and two known keys are the same error. Keys that name no case are not counted,
    // which is why "extra" above did no harm.
    for (const char* bad : {"{}", R"({"recent": {}, "map": {}})"}) {
        try {
            decodeCollectionRoute(bad);
            ADD_FAILURE() << bad;
        } catch (const SceneDecodingError& e) {
            EXPECT_EQ(e.kind(), SceneDecodingError::Kind::typeMismatch);
            EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.");
        }
    }
    // The case's value must be an object; an album needs its string payload.
    EXPECT_THROW(decodeCollectionRoute(R"({"recent": 1})"), SceneDecodingError);
    EXPECT_THROW(decodeCollectionRoute(R"({"sharedAlbum": {}})"), SceneDecodingError);
    EXPECT_THROW(decodeCollectionRoute(R"({"sharedAlbum": {"_0": 7}})"), SceneDecodingError);
}

TEST(SceneRestoration, RouteEqualityAndHash)
{
    EXPECT_EQ(IOSCollectionRoute::sharedAlbum("x"), IOSCollectionRoute::sharedAlbum("x"));
    EXPECT_NE(IOSCollectionRoute::sharedAlbum("x"), IOSCollectionRoute::personalAlbum("x"));
    EXPECT_NE(IOSCollectionRoute::sharedAlbum("x"), IOSCollectionRoute::sharedAlbum("y"));
    // The duplicate map() collapses, leaving two entries, which needs equal routes to have equal
    // hashes.
    std::unordered_set<IOSCollectionRoute> set{IOSCollectionRoute::map(), IOSCollectionRoute::map(),
                                               IOSCollectionRoute::personalAlbum("a")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SceneRestoration, DecodingErrorsNameKindAndPath)
{
    const std::string good = encodeSceneSnapshot(sample());
    // Replaces the first occurrence in a copy of the valid JSON. If the text is not found,
    // replace() throws std::out_of_range, so an outdated search string cannot pass unnoticed.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    using K = SceneDecodingError::Kind;
    struct Case {
        const char* name;
        std::string json;
        K kind;
        std::vector<SceneDecodingError::PathElement> path;
    };
    // The path leads to the offending value, but a missing key is reported at the object that
    // lacks it, hence the empty path. In "bad route in path" the index is 1 because recent() is
    // the second route of the sample. 9223372036854775808 is 2^63, one more than a signed 64-bit
    // integer can hold. For nesting, the snapshot object counts as a level: 1 + 512 = 513 is
    // refused, while 1 + 511 = 512 is accepted below.
    const std::vector<Case> cases{
        {"section with capital letter", replaced("\"collections\"", "\"Photos\""), K::dataCorrupted, {"section"}},
        {"missing key", replaced("\"photoSort\":\"newest\",", ""), K::keyNotFound, {}},
        {"wrong type", replaced("\"acct-1\"", "12"), K::typeMismatch, {"accountID"}},
        {"null required", replaced("\"acct-1\"", "null"), K::valueNotFound, {"accountID"}},
        {"fractional version", replaced("\"version\":3", "\"version\":3.5"), K::dataCorrupted, {"version"}},
        {"version too large", replaced("\"version\":3", "\"version\":9223372036854775808"), K::dataCorrupted, {"version"}},
        {"bad route in path", replaced("{\"recent\":{}}", "{}"), K::typeMismatch, {"collectionPath", std::size_t{1}}},
        {"non-string draft", replaced("\"caption\":", "\"n\":1,\"caption\":"), K::typeMismatch, {"drafts", "n"}},
        {"not json", "{\"version\":", K::dataCorrupted, {}},
        {"not an object", "[]", K::typeMismatch, {}},
        // Refused before a document is built: nesting deeper than 512 levels, more than a million values.
        {"513 levels under an unknown key", replaced("\"version\":3", "\"version\":3,\"future\":" + nested(512)),
         K::dataCorrupted, {}},
        {"arrays nested a million deep", nested(1000000), K::dataCorrupted, {}},
        {"a million values under an unknown key", replaced("\"version\":3", "\"version\":3,\"future\":[" + zeros(1000000) + "]"),
         K::dataCorrupted, {}},
    };
    for (const auto& c : cases) {
        const SceneDecodingError e = decodeError(c.json);
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.codingPath(), c.path) << c.name;
    }
    // Unknown keys are ignored, up to 512 levels deep; a null map region counts as absent.
    EXPECT_EQ(decodeSceneSnapshot(replaced("\"version\":3", "\"version\":3,\"future\":[1]")), sample());
    EXPECT_EQ(decodeSceneSnapshot(replaced("\"version\":3", "\"version\":3,\"future\":" + nested(511))), sample());
    EXPECT_FALSE(decodeSceneSnapshot(replaced("\"version\":3", "\"version\":3,\"mapRegion\":null")).mapRegion);
}

TEST(SceneRestoration, EqualityTreatsNaNAsUnequal)
{
    IOSSceneSnapshot a = sample();
    IOSSceneSnapshot b = sample();
    EXPECT_EQ(a, b);
    // NaN differs even from itself, so two snapshots with the same NaN compare unequal. Both are
    // reset afterwards so that the region is the sole difference in the next check.
    a.photoColumns = b.photoColumns = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(a, b);
    a = b = sample();
    a.mapRegion = std::vector<double>{};
    EXPECT_NE(a, b); // present but empty differs from absent
}

TEST(SceneRestoration, EncodingRefusesValuesJsonCannotCarry)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    IOSSceneSnapshot s = sample();
    // JSON has no notation for NaN or infinity, so encoding throws instead of writing something
    // the decoder could not read. Each case begins from a fresh sample, leaving one bad value at a
    // time.
    s.photoColumns = nan;
    EXPECT_THROW(encodeSceneSnapshot(s), SceneEncodingError);
    s = sample();
    // One infinite element among finite ones is enough to refuse the whole snapshot.
    s.mapRegion = std::vector<double>{1, -inf};
    EXPECT_THROW(encodeSceneSnapshot(s), SceneEncodingError);
    s = sample();
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so this string has no valid JSON form.
    s.accountID = "\xff\xfe";
    EXPECT_THROW(encodeSceneSnapshot(s), SceneEncodingError);
}

TEST(SceneRestoration, RestorationObjectHoldsItsState)
{
    IOSSceneRestoration restoration(IOSSceneSnapshotStore{"/tmp/scenes"}, sample());
    EXPECT_EQ(restoration.snapshot(), sample());
    EXPECT_EQ(restoration.presentationRevision(), 0u);
    // A snapshot handed to the constructor does not count as restored from disk, and the revision
    // begins at zero.
    EXPECT_FALSE(restoration.restoredFromDisk);
    EXPECT_EQ(restoration.store().directory, "/tmp/scenes");
    restoration.setPresentationRevision(2);
    // Reads the revision by name through Qt's property system, which checks that the property is
    // registered and agrees with the setter.
    EXPECT_EQ(restoration.property("presentationRevision").toULongLong(), 2u);
}
