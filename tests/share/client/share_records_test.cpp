// The service records, their strict decoders, the share error texts and the download-link key store.
// The secure generator is replaced through RAND_set_rand_method, the one hook that makes RAND_bytes fail.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quillfern/share/download_link_store.h"
#include "quillfern/share/random_key.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_json.h"
#include "quillfern/share/strict_json.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <functional>
#include <numeric>

using namespace quillfern;
namespace cj = quillfern::corvel_json;

namespace {

// Runs a decoder that must fail with invalidResponse and returns the error's payload for a closer
// look. Callers may ignore the result, since a decoder that succeeds is recorded as a failure in
// here. Other exception types are not caught and end the calling test.
template <typename F>
std::string invalidDetail(F&& decode)
{
    try {
        decode();
    } catch (const CorvelShareError& e) {
        EXPECT_EQ(e.errorCase(), CorvelShareError::Case::invalidResponse);
        return e.payload();
    }
    ADD_FAILURE() << "decoding succeeded";
    return {};
}

// Wraps one item's JSON in a listing, so single items go through the same decoder as whole
// replies.
CorvelShareItem oneItem(const std::string& itemJson)
{
    auto items = cj::decodeItemsEnvelope("{\"items\":[" + itemJson + "]}");
    EXPECT_EQ(items.size(), 1u);
    return items.at(0);
}

} // namespace

// Checks the text shown for the errors. Some cases put a fixed prefix before their message, others
// pass the message through untouched, and the last three in the table have a fixed text.
TEST(ShareError, DescriptionsOfEveryCase)
{
    // An empty message leaves the prefix with its trailing space, and " as is " keeps its outer
    // spaces, so nothing is trimmed.
    struct Row {
        CorvelShareError error;
        std::string text;
    } rows[] = {
        {CorvelShareError::badResponse(503, "busy"), "Corvel Share returned HTTP 503: busy"},
        {CorvelShareError::badResponse(0, ""), "Corvel Share returned HTTP 0: "},
        {CorvelShareError::invalidResponse(""), "Corvel Share response is invalid: "},
        {CorvelShareError::invalidResponse("x"), "Corvel Share response is invalid: x"},
        {CorvelShareError::integrity(""), "Integrity check failed: "},
        {CorvelShareError::server(" as is "), " as is "},
        {CorvelShareError::outcomeUnknown(kOutcomeUnknownMessage), kOutcomeUnknownMessage},
        {CorvelShareError::uploadPending("p"), "p"},
        {CorvelShareError::sourceUnavailable("s"), "s"},
        {CorvelShareError::notAuthenticated(), "Corvel Share session is not signed in."},
        {CorvelShareError::csrfMissing(), "Corvel Share did not expose a CSRF token for this session."},
        {CorvelShareError::unsupportedFile(), "The selected item is not a regular file."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.errorDescription(), row.text);
        // The exception text must equal the description, so a handler that only knows
        // std::exception shows the same words.
        EXPECT_STREQ(row.error.what(), row.text.c_str());
    }
    EXPECT_EQ(CorvelShareError::badResponse(409, "m").status(), 409);
}

// Only id and kind are required. Optional fields may be missing or null, but a value of the wrong
// type is an error and is never converted or ignored.
TEST(ShareJson, ItemFieldsAndStrictTypes)
{
    CorvelShareItem minimal = oneItem(R"({"id":"a","kind":"file"})");
    EXPECT_EQ(minimal.id, "a");
    EXPECT_FALSE(minimal.name || minimal.size || minimal.previewURL || minimal.viewable);

    // Mixes number forms on purpose: capture_time 1.0 must decode as the integer 1, longitude 10
    // as a floating-point value, and negative times are allowed. The unknown key "extra" is
    // skipped.
    CorvelShareItem full = oneItem(R"({"id":"i","kind":"file","name":"n","original_name":"o.HEIC","mime":"image/heic",
        "size":12,"viewable":true,"browser_mtime":1700000000000,"capture_time":1.0,"capture_timezone":"Europe/Oslo",
        "created_at":-5,"preview_url":"/p/1.jpg","space_id":"s","uploader_id":"u","preview_revision":3,
        "latitude":59.9,"longitude":10,"altitude":-1.5,"media_type":"photo","space_name":"S","role":"owner","extra":[1]})");
    EXPECT_EQ(full.originalName, "o.HEIC");
    EXPECT_EQ(full.size, 12);
    EXPECT_EQ(full.captureTime, 1);
    EXPECT_EQ(full.createdAt, -5);
    EXPECT_EQ(full.previewURL, "/p/1.jpg");
    EXPECT_EQ(full.longitude, 10.0);
    EXPECT_EQ(full.role, "owner");
    // An explicit null for an optional field reads the same as a missing key.
    EXPECT_EQ(oneItem(R"({"id":"a","kind":"f","size":null})").size, std::nullopt);

    // Each entry breaks one rule. The URL cases cover an empty text, one with a space and one
    // whose scheme starts with a digit.
    const char* bad[] = {
        R"({"id":"a"})",                                   // no kind
        R"({"id":"a","kind":null})",                       // null kind
        R"({"id":1,"kind":"f"})",                          // id not text
        R"({"id":"a","kind":"f","size":"12"})",            // size as text
        R"({"id":"a","kind":"f","size":1.5})",             // fractional integer
        R"({"id":"a","kind":"f","size":9223372036854775808})", // beyond 64 bits
        R"({"id":"a","kind":"f","viewable":1})",           // number for a Boolean
        R"({"id":"a","kind":"f","preview_url":""})",       // empty URL
        R"({"id":"a","kind":"f","preview_url":"has space"})",
        R"({"id":"a","kind":"f","preview_url":"1http://x"})",
        R"({"id":"a","kind":"f","latitude":"59"})",
        R"("not an object")",
    };
    for (const char* item : bad) {
        // The bad item follows a good one, so one faulty element must fail the whole listing
        // instead of being dropped from it.
        std::string body = std::string("{\"items\":[{\"id\":\"ok\",\"kind\":\"f\"},") + item + "]}";
        std::string detail = invalidDetail([&] { cj::decodeItemsEnvelope(body); });
        // Only the mention of the list is checked here; the exact wording is covered by the
        // listing test.
        EXPECT_NE(detail.find("items"), std::string::npos) << item << " -> " << detail;
    }
    // The smallest 64-bit integer is accepted while 9223372036854775808, one above the largest, is
    // refused in the table, so the limits are those of the type.
    EXPECT_EQ(oneItem(R"({"id":"a","kind":"f","size":-9223372036854775808})").size, INT64_MIN);
}

// Checks what each envelope demands of its reply and which parts may be left out.
TEST(ShareJson, EnvelopesRejectWrongShapes)
{
    EXPECT_TRUE(cj::decodeSpacesEnvelope(R"({"spaces":[]})").empty());
    // Covers a missing key, an empty body, wrong top-level types, wrong value types, a text that
    // breaks off and a byte that is not valid UTF-8. None of them may pass as an empty listing.
    const char* badSpaces[] = {"{}", "", "[]", "null", R"({"spaces":null})", R"({"spaces":{}})", "{\"spaces\":[", "\xff"};
    for (const char* body : badSpaces)
        invalidDetail([&] { cj::decodeSpacesEnvelope(body); });

    EXPECT_EQ(cj::decodeFavoriteIDsEnvelope(R"({"item_ids":["a","b"]})"), (std::vector<std::string>{"a", "b"}));
    // One element of the wrong type fails the list; the good id before it is not returned.
    invalidDetail([] { cj::decodeFavoriteIDsEnvelope(R"({"item_ids":["a",2]})"); });
    EXPECT_EQ(cj::decodeMeEnvelope(R"({"id":"acct"})"), "acct");
    invalidDetail([] { cj::decodeMeEnvelope(R"({"id":7})"); });

    // Unlike a listing, a cover may be missing or null, and both mean that the space has none.
    EXPECT_FALSE(cj::decodeCoverEnvelope("{}"));
    EXPECT_FALSE(cj::decodeCoverEnvelope(R"({"cover":null})"));
    EXPECT_EQ(cj::decodeCoverEnvelope(R"({"cover":{"id":"c","kind":"file"}})")->id, "c");
    // A cover that is present must be a complete item, so a missing kind is an error and not "no
    // cover".
    invalidDetail([] { cj::decodeCoverEnvelope(R"({"cover":{"id":"c"}})"); });

    auto copy = cj::decodeCopyToSpaceResponse(R"({"item_id":"n","reused":true})");
    EXPECT_EQ(copy.itemID, "n");
    EXPECT_TRUE(copy.reused);
    // Both keys are required; each of the two calls leaves out one of them.
    invalidDetail([] { cj::decodeCopyToSpaceResponse(R"({"item_id":"n"})"); });
    invalidDetail([] { cj::decodeCopyToSpaceResponse(R"({"reused":false})"); });

    auto album = cj::decodeAlbumEnvelope(R"({"album":{"id":"al","name":"Trip","item_count":0,"updated_at":9}})");
    // The fourth field stays empty because the reply gives no value for it, and that does not stop
    // the album from decoding.
    EXPECT_EQ(album, (CorvelPersonalAlbum{"al", "Trip", 0, std::nullopt, 9}));
    invalidDetail([] { cj::decodeAlbumEnvelope(R"({"album":{"id":"al","name":"Trip"}})"); });
}

// Listings are read one element at a time, never as a whole document; the results and the first
// problem must be those of the document: keys given twice count as their last value, other keys and
// nested values are skipped whole, and a broken text is broken whatever came before.
TEST(ShareJson, ListingsReadElementByElementAnswerAsTheDocumentWould)
{
    // A row with an empty problem must decode, so empty ids there mean an empty listing. In the
    // rows with two "items" keys the last one decides: a faulty first list is forgotten, and a
    // good one does not rescue a null that follows. With several faults the earliest is named, so
    // "items"[1] is reported before the numeric id at index 2. A text that breaks off is reported
    // as invalid JSON even though its first item already lacks an id.
    struct Row {
        std::string body;
        std::vector<std::string> ids; // when it decodes
        std::string problem;          // when it does not
    } rows[] = {
        {R"({"items":[]})", {}, ""},
        {R"({"next":{"items":[{"id":"z"}]},"items":[{"id":"a","kind":"f","extra":{"x":[1,{"y":[]}]}},{"id":"b","kind":"folder"}],"more":[[{}]]})",
         {"a", "b"}, ""},
        {R"({"items":[{"id":"bad"}],"items":[{"id":"c","kind":"f"}]})", {"c"}, ""},
        {R"({"items":{"id":"x"},"items":[{"id":"c","kind":"f"}]})", {"c"}, ""},
        {R"({"items":[{"id":"a","kind":"f","size":"x","size":5}]})", {"a"}, ""},
        {R"({"items":[{"id":"bad"}],"items":[]})", {}, ""},
        {R"({"items":[{"id":"a","kind":"f"}],"x":{"items":[{"id":"z"}]},"items":[{"id":"b","kind":"f"},{"id":"c","kind":"f"}]})", {"b", "c"}, ""},
        {R"({"items":[{"id":"c","kind":"f"}],"items":null})", {}, "\"items\": null where a value is required"},
        {R"({"items":[{"id":"c","kind":"f"}],"items":{}})", {}, "\"items\": expected an array"},
        {R"({"item":[]})", {}, "\"items\": required key is missing"},
        {R"({"items":[{"id":"a","kind":"f"},{"kind":"f"},{"id":3}]})", {}, "\"items\"[1].\"id\": required key is missing"},
        {R"({"items":[1]})", {}, "\"items\"[0]: expected an object"},
        {R"({"items":[{"kind":"f"}],)", {}, "the reply is not valid JSON"},
        {R"([{"items":[]}])", {}, "reply: expected an object"},
        {R"("items")", {}, "reply: expected an object"},
        {"{\"items\":[" + std::string(600, '[') + std::string(600, ']') + "]}", {}, "the reply is nested more than 512 levels deep"},
    };
    // Reduces a listing to its ids, which are enough to show which elements were kept and in what
    // order.
    auto idsOf = [](const std::vector<CorvelShareItem>& items) {
        std::vector<std::string> ids;
        for (const CorvelShareItem& item : items)
            ids.push_back(item.id);
        return ids;
    };
    for (const Row& row : rows) {
        if (row.problem.empty()) {
            EXPECT_EQ(idsOf(cj::decodeItemsEnvelope(row.body)), row.ids) << row.body;
        } else {
            EXPECT_EQ(invalidDetail([&] { cj::decodeItemsEnvelope(row.body); }), row.problem) << row.body;
        }
        // A body that arrived in pieces reads as the whole text would, wherever it was cut, empty
        // pieces included.
        const std::string_view text = row.body;
        // Cuts the text at every byte, including both ends, so that a cut falls inside keys,
        // strings and numbers.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // A second cut comes seven bytes later, limited to the end. For the 12 bytes of the
            // first row, cut 8 gives pieces of 8 and 4 bytes and an empty rest; the two fixed
            // empty pieces make five in all.
            const std::size_t second = std::min(text.size(), cut + 7);
            const cj::CorvelTextPieces pieces{text.substr(0, cut), {}, text.substr(cut, second - cut), text.substr(second), {}};
            // ...and so does the same text read once as it arrives.
            std::size_t given = 0;
            // Hands out each piece once and then reports the end. The counter belongs to this cut
            // and a source cannot be rewound, so each branch below may decode from it only once.
            const cj::CorvelPieceSource next = [&]() -> std::optional<std::string_view> {
                if (given == pieces.size())
                    return std::nullopt;
                return pieces[given++];
            };
            if (row.problem.empty()) {
                EXPECT_EQ(idsOf(cj::decodeItemsEnvelope(pieces)), row.ids) << row.body << " cut at " << cut;
                EXPECT_EQ(idsOf(cj::decodeStreamedItemsEnvelope(next)), row.ids) << row.body << " cut at " << cut;
            } else {
                EXPECT_EQ(invalidDetail([&] { cj::decodeItemsEnvelope(pieces); }), row.problem) << row.body << " cut at " << cut;
                EXPECT_EQ(invalidDetail([&] { cj::decodeStreamedItemsEnvelope(next); }), row.problem) << row.body << " cut at " << cut;
            }
        }
    }
    // No pieces at all count as an empty text, which is not valid JSON.
    EXPECT_EQ(invalidDetail([] { cj::decodeItemsEnvelope(cj::CorvelTextPieces{}); }), "the reply is not valid JSON");

    // A piece reported as passed is never read again: scribbled over at once, the listing still
    // reads right, and every piece is reported once, in order.
    const std::string listing = R"({"items":[{"id":"a","kind":"f"},{"id":"b","kind":"f"},{"id":"c","kind":"f"}]})";
    // The listing is 77 bytes long, so width 1 gives 77 pieces and width 1000 gives a single one,
    // before the empty piece is added.
    for (std::size_t width : {1, 5, 16, 1000}) {
        std::vector<std::string> owned;
        for (std::size_t at = 0; at < listing.size(); at += width)
            owned.push_back(listing.substr(at, width));
        owned.insert(owned.begin() + 1, std::string()); // an empty piece is passed too
        // The views are taken only after the insertion above, because inserting moves the strings
        // and would leave earlier views dangling. The vector must not grow from here on.
        cj::CorvelTextPieces pieces(owned.begin(), owned.end());
        std::vector<std::size_t> passed;
        // Notes the index and overwrites the piece in place. The length stays the same, so the
        // views remain valid, but a decoder that went back to a passed piece would read closing
        // braces instead of its text.
        const cj::CorvelPiecePassed scribble = [&](std::size_t piece) {
            passed.push_back(piece);
            std::fill(owned[piece].begin(), owned[piece].end(), '}');
        };
        EXPECT_EQ(idsOf(cj::decodeItemsEnvelope(pieces, scribble)), (std::vector<std::string>{"a", "b", "c"})) << width;
        std::vector<std::size_t> each(owned.size());
        // Builds 0, 1, 2 and so on up to the last piece, the order in which the pieces must have
        // been reported. The final piece and the empty one are included.
        std::iota(each.begin(), each.end(), 0);
        EXPECT_EQ(passed, each) << width;
    }
    // A kept listing drops what `keep` refuses, and still reports the first item that does not decode.
    const CorvelItemKeep onlyB = [](const CorvelShareItem& item) { return item.id == "b"; };
    // Makes a source that yields the whole text on the first call and the end on the next. It
    // holds only a view, so the text must outlive it, and each decode needs a source of its own.
    auto whole = [](std::string_view text) {
        return [text, given = false]() mutable -> std::optional<std::string_view> {
            if (std::exchange(given, true))
                return std::nullopt;
            return text;
        };
    };
    EXPECT_EQ(idsOf(cj::decodeStreamedItemsEnvelope(whole(listing), onlyB)), std::vector<std::string>{"b"});
    // The filter would drop item "c" anyway, but an item is decoded before it is offered to the
    // filter, so its missing kind still fails the listing.
    EXPECT_EQ(invalidDetail([&] { cj::decodeStreamedItemsEnvelope(whole(R"({"items":[{"id":"b","kind":"f"},{"id":"c"}]})"), onlyB); }),
              "\"items\"[1].\"kind\": required key is missing");
    // Within an item, too, the last value of a repeated key counts: the text "x" is replaced by 5
    // and raises no type error.
    EXPECT_EQ(cj::decodeItemsEnvelope(R"({"items":[{"id":"a","kind":"f","size":"x","size":5}]})").at(0).size, 5);
    // The second list replaces the first instead of adding to it, so "a" is gone.
    EXPECT_EQ(cj::decodeFavoriteIDsEnvelope(R"({"item_ids":["a"],"item_ids":["b",)" "\"c\"]}"),
              (std::vector<std::string>{"b", "c"}));
}

// The kind is taken from "kind", then "type", then "space_type", and is "gallery" when none of
// them gives a value.
TEST(ShareJson, SpaceKindFallsBackThroughThreeKeys)
{
    // Pasted straight after the role, so a non-empty text must start with a comma. A null moves on
    // to the next key, while an empty text is a value and stops the search. Once "kind" has
    // answered, wrong types under the other two keys are not looked at.
    struct Row {
        const char* extra;
        const char* kind;
    } rows[] = {
        {"", "gallery"},
        {R"(,"kind":null,"type":"album")", "album"},
        {R"(,"kind":"")", ""},
        {R"(,"kind":"drive","type":5,"space_type":[])", "drive"},
        {R"(,"space_type":"photos")", "photos"},
    };
    for (const auto& row : rows) {
        auto spaces = cj::decodeSpacesEnvelope(std::string(R"({"spaces":[{"id":"s","name":"N","role":"owner")") + row.extra + "}]}");
        EXPECT_EQ(spaces.at(0).kind, row.kind) << row.extra;
    }
    // The role has no fallback; without it the space is refused.
    invalidDetail([] { cj::decodeSpacesEnvelope(R"({"spaces":[{"id":"s","name":"N"}]})"); });
    // A kind of the wrong type is an error and does not move on to the next key as null does.
    invalidDetail([] { cj::decodeSpacesEnvelope(R"({"spaces":[{"id":"s","name":"N","role":"r","kind":3}]})"); });
}

// Checks the remaining replies, each in a good form and in forms with one thing missing or of the
// wrong type.
TEST(ShareJson, PeopleLinksMapAndBootstrap)
{
    auto people = cj::decodePeopleResponse(R"({"enabled":true,"people":[{"id":"p","pinned":1,"face_count":4,
        "cover_item":{"id":"c","kind":"file"},"cover_face":{"x":0.1,"y":0.2,"width":0.3,"height":0.4}}]})");
    EXPECT_TRUE(people.enabled);
    EXPECT_EQ(people.people.at(0).coverFace->height, 0.4);
    invalidDetail([] { cj::decodePeopleResponse(R"({"people":[]})"); });
    // The pinned flag of a person is a number, so a Boolean is refused, whereas "enabled" above is
    // a real Boolean.
    invalidDetail([] { cj::decodePeopleResponse(R"({"enabled":true,"people":[{"id":"p","pinned":true,"face_count":1}]})"); });
    // The face rectangle may be left out, but one that is given needs all its sides.
    invalidDetail([] { cj::decodePeopleResponse(R"({"enabled":true,"people":[{"id":"p","pinned":0,"face_count":1,"cover_face":{"x":1}}]})"); });

    auto links = cj::decodeLinksEnvelope(R"({"links":[{"id":"l","revoked":0,"created_at":1,"expires_at":2,
        "download_count":0,"item_count":1,"label":"","first_name":"a.jpg"}]})");
    // The label is empty, so the title falls back to the name of the first file.
    EXPECT_EQ(links.at(0).title(), "a.jpg");
    invalidDetail([] { cj::decodeLinksEnvelope(R"({"links":[{"id":"l","revoked":0,"created_at":1,"expires_at":2,"download_count":0}]})"); });

    auto clusters = cj::decodeMapEnvelope(R"({"clusters":[{"id":"m","latitude":1,"longitude":2.5,"count":3,"item":{"id":"i","kind":"file"}}]})");
    EXPECT_EQ(clusters.at(0).count, 3);
    invalidDetail([] { cj::decodeMapEnvelope(R"({"clusters":[{"id":"m","latitude":1,"longitude":2.5,"count":3}]})"); });

    auto boot = cj::decodeLibraryBootstrap(R"({"personal_vault_space_id":"v","default_personal_album_id":"d",
        "preferences":{"photos_sort":"weird","photos_filter":"video","people_enabled":false},"personal_albums":[]})");
    // An unknown sort is kept as text, so a value this client does not know does not stop the
    // library from loading.
    EXPECT_EQ(boot.preferences.photosSort, "weird");
    // The number 0 is not taken for false.
    invalidDetail([] { cj::decodeLibraryBootstrap(R"({"personal_vault_space_id":"v","default_personal_album_id":"d",
        "preferences":{"photos_sort":"s","photos_filter":"f","people_enabled":0},"personal_albums":[]})"); });

    auto created = cj::decodeCreatedDownloadLink(R"({"id":"l","url":"https://h/d/x","expires_at":5,"item_count":1,"label":""})");
    EXPECT_EQ(created.url, "https://h/d/x");
    // The label may be empty, as in the accepted reply above, but the key itself must be there.
    invalidDetail([] { cj::decodeCreatedDownloadLink(R"({"id":"l","url":"https://h/d/x","expires_at":5,"item_count":1})"); });
}

// Checks the values that the models derive from their fields: display names, media kinds, link
// titles and equality.
TEST(ShareModels, NamesAndMediaKinds)
{
    auto item = [](std::optional<std::string> original, std::optional<std::string> name, std::string kind,
                   std::optional<std::string> mime) {
        CorvelShareItem i;
        i.id = "x";
        i.kind = std::move(kind);
        i.originalName = std::move(original);
        i.name = std::move(name);
        i.mime = std::move(mime);
        return i;
    };
    EXPECT_EQ(item("o", "n", "file", {}).displayName(), "o");
    // Only the exact lower-case kind "folder" gets the folder name; "Folder" in the next check
    // counts as a file.
    EXPECT_EQ(item({}, {}, "folder", {}).displayName(), "Folder");
    EXPECT_EQ(item({}, {}, "Folder", {}).displayName(), "File");
    // An original name that is present but empty is used as it is; only a missing one gives way to
    // the next name.
    EXPECT_EQ(item("", "n", "file", {}).displayName(), "");

    // The MIME type and the file extension each suffice, without regard to case, so still.jpg with
    // a video type is both video and image. An SVG is not an image by its type, but pic.png with
    // that type still is by its extension. In "dir/.mov" the dot starts the file name, so there is
    // no extension.
    struct Row {
        std::optional<std::string> name;
        std::optional<std::string> mime;
        bool video;
        bool image;
    } rows[] = {
        {"a", "VIDEO/MP4", true, false},
        {"clip.MOV", {}, true, false},
        {"x.webm", "application/octet-stream", true, false},
        {"noext", {}, false, false},
        {"pic.svg", "image/svg+xml", false, false},
        {"pic.png", "image/svg+xml", false, true},
        {"a", "IMAGE/JPEG", false, true},
        {"still.jpg", "video/quicktime", true, true},
        {"dir/.mov", {}, false, false},
    };
    for (const auto& row : rows) {
        auto i = item(row.name, {}, "file", row.mime);
        EXPECT_EQ(i.isVideo(), row.video) << *row.name;
        EXPECT_EQ(i.isImage(), row.image) << *row.name;
    }

    // A link's title is its label, then the first file's name, then a fixed text. Empty values are
    // passed over just like missing ones.
    CorvelShareDownloadLink link;
    EXPECT_EQ(link.title(), "Download Link");
    link.label = "";
    link.firstName = "";
    EXPECT_EQ(link.title(), "Download Link");
    link.label = "Trip";
    EXPECT_EQ(link.title(), "Trip");

    EXPECT_EQ(libraryMediaFilterFromRawValue("kestrum"), CorvelLibraryMediaFilter::kestrum);
    // Raw values must match exactly, including case; anything else gives no filter instead of a
    // default.
    EXPECT_EQ(libraryMediaFilterFromRawValue("KESTRUM"), std::nullopt);
    EXPECT_EQ(librarySortFromRawValue("saved"), CorvelLibrarySort::saved);

    // The two items differ only in one flag, so equality must take in more than the id.
    auto a = oneItem(R"({"id":"a","kind":"f","viewable":true})");
    auto b = oneItem(R"({"id":"a","kind":"f","viewable":false})");
    EXPECT_NE(a, b);
}

// The message is sought in detail.message, then detail.code, then the top-level message. A detail
// that is plain text, or a message that is not text, is passed over, and a body without a usable
// text gives no message instead of an error.
TEST(ShareJson, ServerErrorMessage)
{
    struct Row {
        const char* body;
        std::optional<std::string> message;
    } rows[] = {
        {R"({"detail":{"message":"m","code":"c"},"message":"top"})", "m"},
        {R"({"detail":{"code":"c"}})", "c"},
        {R"({"detail":"text","message":"top"})", "top"},
        {R"({"detail":{"message":5},"message":"top"})", "top"},
        {R"({"detail":{"message":5}})", std::nullopt},
        {"[]", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cj::serverErrorMessage(row.body), row.message) << row.body;
}

// The store holds one record, a fingerprint with its key. The same fingerprint gets the same key
// back, also from a new store on the same directory, and another fingerprint replaces the record.
TEST(DownloadLinkStore, KeepsOneKeyPerFingerprintAcrossInstances)
{
    test::TempDir dir;
    auto fpA = std::string(64, 'a');
    auto fpB = std::string(64, 'b');
    std::string key;
    {
        // Neither directory exists yet, so the store has to create the whole path itself.
        CorvelDownloadLinkCreateStore store(dir / "nested" / "state");
        key = store.clientKey(fpA);
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(store.clientKey(fpA), key);
    }
    CorvelDownloadLinkCreateStore store(dir / "nested" / "state"); // a restart
    EXPECT_EQ(store.clientKey(fpA), key);
    store.clear(fpB); // another creation's outcome leaves the record alone
    EXPECT_EQ(store.clientKey(fpA), key);
    std::string keyB = store.clientKey(fpB);
    EXPECT_NE(keyB, key);
    EXPECT_NE(store.clientKey(fpA), key); // replaced by B, so A mints anew
    // Takes effect because the call just above made A the current record again.
    store.clear(fpA);
    EXPECT_FALSE(std::filesystem::exists(store.url()));
    store.clearAll(); // no file: nothing to do
    // Called only to create a record, so that the next call has a file to remove.
    store.clientKey(fpA);
    store.clearAll();
    EXPECT_FALSE(std::filesystem::exists(store.url()));
}

// A stored record is used only if it can be read and its key is exactly 32 characters long;
// otherwise a new key takes its place.
TEST(DownloadLinkStore, RejectsDamagedRecords)
{
    test::TempDir dir;
    CorvelDownloadLinkCreateStore store(dir.path());
    auto fp = std::string(64, 'c');
    // One character short and one too long, with the right fingerprint, so the length alone is
    // what rules the record out.
    for (std::string stored : {std::string(31, 'k'), std::string(33, 'k')}) {
        test::writeFile(store.url(), R"({"fingerprint":")" + fp + R"(","clientKey":")" + stored + R"("})");
        std::string key = store.clientKey(fp);
        EXPECT_NE(key, stored);
        EXPECT_EQ(key.size(), 32u);
    }
    test::writeFile(store.url(), "not json");
    std::string key = store.clientKey(fp);
    // The new key must also have been saved over the unreadable text, or the second call would
    // mint another.
    EXPECT_EQ(store.clientKey(fp), key);
    // 32 characters count as characters, not bytes.
    std::string wide;
    // Each é takes two bytes, so the key is 64 bytes long but 32 characters. The same store
    // returns it after the file was rewritten, so the file is read again and not answered from
    // memory.
    for (int i = 0; i < 32; ++i)
        wide += "\xc3\xa9";
    test::writeFile(store.url(), R"({"fingerprint":")" + fp + R"(","clientKey":")" + wide + R"("})");
    EXPECT_EQ(store.clientKey(fp), wide);
    // No temporary files are left behind.
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

// OpenSSL's generator replaced by one that always fails, for the length of a scope.
class FailingRandomSource {
public:
    // Remembers the current method before replacing it, so that the destructor can put it back
    // even when a fatal assertion leaves the scope early.
    FailingRandomSource() : previous_(RAND_get_rand_method())
    {
        // RAND_bytes reports success with 1, so returning 0 makes every request fail and leaves
        // the buffer untouched.
        method_.bytes = [](unsigned char*, int) { return 0; };
        method_.status = [] { return 0; };
        // OpenSSL keeps the pointer and makes no copy, so the method table must live as long as it
        // is installed.
        RAND_set_rand_method(&method_);
    }
    ~FailingRandomSource() { RAND_set_rand_method(previous_); }
    // A copy would restore the old method a second time, possibly while the other object is still
    // meant to be in force.
    FailingRandomSource(const FailingRandomSource&) = delete;
    FailingRandomSource& operator=(const FailingRandomSource&) = delete;

private:
    // Zeroed first, so the hooks that are not set are null instead of garbage.
    RAND_METHOD method_{};
    const RAND_METHOD* previous_;
};

TEST(DownloadLinkStore, KeysStayHexadecimalWhenTheSecureGeneratorFails)
{
    test::TempDir dir;
    CorvelDownloadLinkCreateStore store(dir.path());
    std::string first;
    std::string second;
    {
        FailingRandomSource failing;
        unsigned char probe[4];
        // Proves that the replacement is in force; without this the test could pass on the real
        // generator.
        ASSERT_NE(RAND_bytes(probe, sizeof probe), 1);
        EXPECT_NO_THROW(first = store.clientKey(std::string(64, 'd')));
        // 16 bytes make 32 hexadecimal digits, the same length as the store's keys.
        EXPECT_NO_THROW(second = randomHexKey(16));
    }
    for (const std::string& key : {first, second}) {
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    }
    // The fallback must not be a constant: two keys made one after the other have to differ.
    EXPECT_NE(first, second);
    // The real generator is back by now, yet the key made without it is returned, so it was saved
    // like any other.
    EXPECT_EQ(store.clientKey(std::string(64, 'd')), first); // kept for the same creation
}

// Very deep or very wide texts must be turned away by a check of the text itself, and every
// decoder has to go through that check.
TEST(ShareJson, HostileTextsAreRefusedBeforeAnyDocument)
{
    const std::size_t sixteenMiB = std::size_t(16) << 20;
    // About eight million levels, properly closed, so the depth is the only thing wrong with it.
    std::string deep = std::string(sixteenMiB / 2, '[') + std::string(sixteenMiB / 2, ']');
    std::string wideArrays = "{\"items\":[";
    while (wideArrays.size() < sixteenMiB)
        wideArrays += "[],";
    // The last element has no comma, which keeps the text valid JSON. At three bytes for each
    // "[]," it holds over five million values, and the count alone rules it out.
    wideArrays += "[]]}";
    std::string wideObjects = "[";
    while (wideObjects.size() < sixteenMiB)
        wideObjects += "{},";
    wideObjects += "{}]";
    EXPECT_EQ(cj::checkJsonText(deep), cj::JsonTextCheck::tooDeep);
    EXPECT_EQ(cj::checkJsonText(wideArrays), cj::JsonTextCheck::tooManyValues);
    EXPECT_EQ(cj::checkJsonText(wideObjects), cj::JsonTextCheck::tooManyValues);
    EXPECT_EQ(invalidDetail([&] { cj::decodeItemsEnvelope(deep); }), "the reply is nested more than 512 levels deep");
    // These three report a text they cannot use as an empty result, where the reply decoders
    // throw.
    EXPECT_FALSE(cj::serverErrorMessage(deep));
    EXPECT_FALSE(cj::decodePendingLinkRecord(deep));
    EXPECT_FALSE(cj::decodeSessionVaultRecord(deep));

    // The limits themselves: 512 levels pass, 513 do not; one value more than the limit is refused
    // (a listing of 50,000 photos, about a million values, loads: see the client tests).
    auto nested = [](std::size_t levels) {
        // The object is one level and the arrays are the rest: nested(3) gives {"item_ids":[[]]}.
        return "{\"item_ids\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // 512 levels pass the depth check, so the failure comes later and for another reason: the
    // first element is an array where a string belongs.
    EXPECT_EQ(invalidDetail([&] { cj::decodeFavoriteIDsEnvelope(nested(512)); }), "\"item_ids\"[0]: expected a string");
    EXPECT_EQ(invalidDetail([&] { cj::decodeFavoriteIDsEnvelope(nested(513)); }), "the reply is nested more than 512 levels deep");
    std::string numbers = "{\"item_ids\":["; // the object, the array and limit - 1 numbers: one value over
    // Starts at 2 because the object and the array are already two values. The last number gets no
    // comma.
    for (std::size_t i = 2; i <= cj::kMaxJsonValues; ++i)
        numbers += i < cj::kMaxJsonValues ? "0," : "0";
    numbers += "]}";
    EXPECT_EQ(cj::checkJsonText(numbers), cj::JsonTextCheck::tooManyValues);
    // The text ends in ",0]}", so the two characters starting four from the end are the last comma
    // and number. The count is then exactly the limit, which is still allowed.
    numbers.replace(numbers.size() - 4, 2, ""); // one number fewer
    EXPECT_EQ(cj::checkJsonText(numbers), cj::JsonTextCheck::ok);
}

// The two records that the application writes for itself give an empty result when damaged, so a
// bad file or keychain entry reads as no record instead of raising an error.
TEST(ShareJson, OwnRecordsKeepTheirShapes)
{
    auto pending = cj::decodePendingLinkRecord(R"({"fingerprint":"f","clientKey":"k","extra":[1]})");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->fingerprint, "f");
    EXPECT_EQ(pending->clientKey, "k");
    for (const char* bad : {R"({"fingerprint":"f"})", R"({"fingerprint":1,"clientKey":"k"})", "[]", "", "{"})
        EXPECT_FALSE(cj::decodePendingLinkRecord(bad)) << bad;

    auto session = cj::decodeSessionVaultRecord(R"({"value":"v","expiresAt":1700000000.5})");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->value, "v");
    EXPECT_EQ(session->expiresAt, 1700000000.5);
    // A null expiry is a valid record without an end time.
    session = cj::decodeSessionVaultRecord(R"({"value":"v","expiresAt":null})");
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->expiresAt);
    EXPECT_EQ(cj::decodeSessionVaultRecord(R"({"value":"v","expiresAt":17})")->expiresAt, 17.0);
    // An expiry of the wrong type discards the whole record; it is not read as a missing one,
    // which would turn it into a session with no end time.
    for (const char* bad : {R"({"value":1})", R"({"value":"v","expiresAt":"soon"})", R"({"expiresAt":1})", "not json"})
        EXPECT_FALSE(cj::decodeSessionVaultRecord(bad)) << bad;
}
