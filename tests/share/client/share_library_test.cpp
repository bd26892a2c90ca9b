// Every library and space call sends the request the service expects and decodes its reply; the
// download-link creation keeps its client key until the outcome is known.
#include "share_client_fixture.h"

#include "quillfern/share/download_link_store.h"

using namespace quillfern;
using namespace quillfern::test;

namespace {
// Gives the logged body as a JSON value, or a null value when the text does not parse or its top
// level is not an object. An empty body therefore never compares equal to the empty object that
// the "{}" rows expect.
QJsonValue bodyJson(const QJsonObject& entry)
{
    QJsonDocument doc = QJsonDocument::fromJson(entry.value("body").toString().toUtf8());
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue();
}
} // namespace

TEST_F(ShareClientTest, EveryCallSendsItsRequest)
{
    CorvelShareClient client = connectedClient();
    // The session is already open, so the token can be read once and compared with the header of
    // every changing call.
    const QString csrf = *client.csrfToken();
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* method;
        const char* path;
        const char* query;
        // True for the calls that must carry the CSRF token; the other rows must not send the
        // header at all.
        bool changing;
        const char* body; // compact JSON expected (compared as JSON), "" for none
    };
    // Order matters. The cover row expects no cover and so must come before "set cover"; the first
    // copy of it-1 to sp-drive returns false and the same copy again returns true; the links row
    // expects an empty list, so links are created only after the loop. A missing folder id sends
    // no query, while an empty one still sends "parent_id=".
    std::vector<Row> rows = {
        {"spaces", [&] { EXPECT_EQ(run(client.fetchSpaces()).at(0).id, "sp-gallery"); }, "GET", "/api/spaces", "", false, ""},
        {"space items", [&] { EXPECT_EQ(run(client.fetchSpaceItems("sp-gallery", std::nullopt)).size(), 2u); },
         "GET", "/api/spaces/sp-gallery/items", "", false, ""},
        {"folder items", [&] { EXPECT_EQ(run(client.fetchSpaceItems("sp-gallery", "it-folder")).at(0).id, "it-2"); },
         "GET", "/api/spaces/sp-gallery/items", "parent_id=it-folder", false, ""},
        {"empty folder id", [&] { run(client.fetchSpaceItems("sp-gallery", std::string())); },
         "GET", "/api/spaces/sp-gallery/items", "parent_id=", false, ""},
        {"cover", [&] { EXPECT_FALSE(run(client.fetchSpaceCover("sp-gallery"))); }, "GET", "/api/spaces/sp-gallery/cover", "", false, ""},
        {"bootstrap", [&] { EXPECT_EQ(run(client.fetchLibraryBootstrap()).defaultPersonalAlbumID, "al-default"); },
         "GET", "/api/library/bootstrap", "", false, ""},
        {"photos", [&] { EXPECT_EQ(run(client.fetchLibraryPhotos(CorvelLibrarySort::saved, CorvelLibraryMediaFilter::video)).size(), 1u); },
         "GET", "/api/library/photos", "sort=saved&type=video", false, ""},
        {"album items", [&] { EXPECT_EQ(run(client.fetchPersonalAlbumItems("al-default")).size(), 1u); },
         "GET", "/api/library/personal-albums/al-default/items", "", false, ""},
        {"person items", [&] { run(client.fetchPersonItems("pe-1")); }, "GET", "/api/library/people/pe-1/items", "", false, ""},
        {"recent", [&] { run(client.fetchRecentUploads()); }, "GET", "/api/library/recent-uploads", "limit=120", false, ""},
        {"favourites", [&] { EXPECT_EQ(run(client.fetchFavoriteIDs()), std::vector<std::string>{"it-1"}); },
         "GET", "/api/library/favorites", "", false, ""},
        {"people", [&] { EXPECT_EQ(run(client.fetchPeople()).people.at(0).coverFace->width, 0.3); },
         "GET", "/api/library/people", "", false, ""},
        {"links", [&] { EXPECT_TRUE(run(client.fetchDownloadLinks()).empty()); }, "GET", "/api/library/download-links", "", false, ""},
        {"map", [&] { EXPECT_EQ(run(client.fetchLibraryMap(90, -90, 180, -180, 3)).at(0).item.id, "it-1"); },
         "GET", "/api/library/map", "north=90.0&south=-90.0&east=180.0&west=-180.0&zoom=3.0", false, ""},
        {"preferences, none given", [&] { run(client.updateLibraryPreferences({}, {}, {}, {})); },
         "PUT", "/api/library/preferences", "", true, "{}"},
        {"preferences", [&] { run(client.updateLibraryPreferences(CorvelLibrarySort::saved, CorvelLibraryMediaFilter::kestrum, false, "manual")); },
         "PUT", "/api/library/preferences", "", true,
         R"({"photos_sort":"saved","photos_filter":"kestrum","people_enabled":false,"people_mode":"manual"})"},
        {"person, none given", [&] { run(client.updatePerson("pe-1", std::nullopt, std::nullopt)); },
         "PATCH", "/api/library/people/pe-1", "", true, "{}"},
        {"person", [&] { run(client.updatePerson("pe-1", "Ada L", true)); }, "PATCH", "/api/library/people/pe-1", "", true,
         R"({"name":"Ada L","pinned":true})"},
        {"reindex", [&] { run(client.reindexPeople()); }, "POST", "/api/library/people/reindex", "", true, "{}"},
        {"create album", [&] { EXPECT_EQ(run(client.createPersonalAlbum("Trip")).name, "Trip"); },
         "POST", "/api/library/personal-albums", "", true, R"({"name":"Trip"})"},
        {"add to album", [&] { run(client.addItemToPersonalAlbum("it-2", "al-default")); },
         "POST", "/api/library/personal-albums/al-default/items", "", true, R"({"item_id":"it-2"})"},
        {"favourite", [&] { run(client.setFavorite("it-2", true)); }, "PUT", "/api/library/items/it-2/favorite", "", true, ""},
        {"unfavourite", [&] { run(client.setFavorite("it-2", false)); }, "DELETE", "/api/library/items/it-2/favorite", "", true, ""},
        {"set cover", [&] { EXPECT_EQ(run(client.setSpaceCover("sp-gallery", "it-1")).id, "it-1"); },
         "PUT", "/api/spaces/sp-gallery/cover", "", true, R"({"item_id":"it-1"})"},
        {"copy", [&] { EXPECT_FALSE(run(client.copyItemToSpace("it-1", "sp-drive"))); },
         "POST", "/api/items/it-1/copy-to-space", "", true, R"({"destination_space_id":"sp-drive"})"},
        {"copy again", [&] { EXPECT_TRUE(run(client.copyItemToSpace("it-1", "sp-drive"))); },
         "POST", "/api/items/it-1/copy-to-space", "", true, R"({"destination_space_id":"sp-drive"})"},
        {"delete", [&] { run(client.deleteItem("it-2")); }, "DELETE", "/api/items/it-2", "", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int before = standin().log().size();
        row.call();
        QJsonArray log = standin().log();
        // Exactly one new entry: a retry or a helper request would add a second, and the checks
        // below would then read the wrong one. The assertion is fatal because an empty log has no
        // last entry.
        ASSERT_EQ(log.size(), before + 1);
        QJsonObject entry = log.last().toObject();
        QJsonObject headers = entry.value("headers").toObject();
        EXPECT_EQ(entry.value("method").toString(), row.method);
        EXPECT_EQ(entry.value("path").toString(), row.path);
        EXPECT_EQ(entry.value("query").toString(), row.query);
        EXPECT_EQ(headers.value("x-csrf-token").toString(), row.changing ? csrf : QString());
        // A missing header reads as an empty string, so the comparison above cannot tell an absent
        // token from an empty one. This check can.
        EXPECT_EQ(headers.contains("x-csrf-token"), row.changing);
        // The first character decides whether a body is expected. "{}" counts as a body and needs
        // the content type, while the favourite calls change data with no body and no content
        // type.
        EXPECT_EQ(headers.value("content-type").toString(), *row.body ? "application/json" : "");
        if (*row.body) {
            // Compared as objects, so the order of the keys is free.
            EXPECT_EQ(bodyJson(entry), QJsonDocument::fromJson(row.body).object());
            // A space may appear only where the expected text has one, as in "Ada L"; padding
            // after a colon or comma would fail the other rows.
            EXPECT_EQ(entry.value("body").toString().contains(' '), QString(row.body).contains(' ')); // compact
        } else {
            EXPECT_EQ(entry.value("body_length").toInt(), 0);
        }
        EXPECT_FALSE(headers.value("cookie").toString().isEmpty());
    }

    // The share URL of an existing link and its revocation.
    CorvelShareCreatedDownloadLink created = run(client.createLibraryDownloadLink({"it-1"}, "", 604800));
    // Asks again for the URL of a link that already exists; it must match the one handed out at
    // creation.
    CorvelShareCreatedDownloadLink again = run(client.fetchDownloadLinkShareURL(created.id));
    EXPECT_EQ(again.url, created.url);
    run(client.revokeDownloadLink(created.id));
    // Read before the next call, since fetching the list below adds its own entry to the log.
    QJsonObject revoke = standin().log().last().toObject();
    EXPECT_EQ(revoke.value("method").toString(), "DELETE");
    EXPECT_EQ(revoke.value("path").toString(), "/api/download-links/" + QString::fromStdString(created.id));
    // A revoked link stays in the listing with its flag set to 1 instead of disappearing.
    EXPECT_EQ(run(client.fetchDownloadLinks()).at(0).revoked, 1);
}

// An identifier must stay a single segment of the request path whatever characters it holds, and
// one that cannot do so is refused before a request is made.
TEST_F(ShareClientTest, IdentifiersAreOnePathSegment)
{
    CorvelShareClient client = connectedClient();
    QJsonObject state = standin().state();
    QJsonObject albumItems = state.value("album_items").toObject();
    // Each special character would change the request if sent raw: the slash adds a segment, the
    // question mark starts a query, the hash starts a fragment and the percent sign starts an
    // escape. The existing map is extended and sent back whole, so the other albums stay in it.
    albumItems.insert("a/b ?#%é", QJsonArray{"it-1"});
    standin().setState({{"album_items", albumItems}});
    EXPECT_EQ(run(client.fetchPersonalAlbumItems("a/b ?#%é")).size(), 1u);
    // The target shows the escapes as they were sent. The slash becomes %2F, and é becomes %C3%A9,
    // its two UTF-8 bytes.
    EXPECT_EQ(standin().log().last().toObject().value("target").toString(),
              "/api/library/personal-albums/a%2Fb%20%3F%23%25%C3%A9/items");

    int before = standin().log().size();
    // Escaping does not help with these. An empty id leaves an empty segment, and dots are
    // unreserved characters that path normalisation removes: "personal-albums/../items" would turn
    // into "items" one level up. Both a read and a change are tried.
    for (const char* id : {"", ".", ".."}) {
        auto error = shareErrorOf(client.fetchPersonalAlbumItems(id));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), CorvelShareError::Case::invalidResponse);
        auto change = shareErrorOf(client.deleteItem(id));
        ASSERT_TRUE(change);
        EXPECT_EQ(change->errorCase(), CorvelShareError::Case::invalidResponse);
    }
    // Eight requests would have been logged otherwise, two for each id plus any retries, so an
    // unchanged count shows that the refusal is local.
    EXPECT_EQ(standin().log().size(), before);
}

// Replies with status 200 but the wrong content must fail as invalid, unless the call returns
// nothing and has no use for the body.
TEST_F(ShareClientTest, RepliesAreDecodedStrictly)
{
    CorvelShareClient client = connectedClient();
    struct Row {
        const char* name;
        const char* path;
        const char* method;
        QString body;
        std::function<void()> call;
        // Whether the call must throw; the false rows must return normally.
        bool fails;
    };
    // The empty body appears twice on purpose: a call that returns favourites fails on it, while
    // the reindex call, which has no result to decode, accepts it. The HTML reply to setFavorite
    // passes for the same reason.
    std::vector<Row> rows = {
        {"item size as text", "/api/library/photos", "GET", R"({"items":[{"id":"a","kind":"file","size":"12"}]})",
         [&] { run(client.fetchLibraryPhotos(CorvelLibrarySort::capture, CorvelLibraryMediaFilter::all)); }, true},
        {"spaces as empty object", "/api/spaces", "GET", "{}", [&] { run(client.fetchSpaces()); }, true},
        {"empty body to a typed call", "/api/library/favorites", "GET", "", [&] { run(client.fetchFavoriteIDs()); }, true},
        {"cover absent on set", "/api/spaces/sp-gallery/cover", "PUT", R"({"cover":null})",
         [&] { run(client.setSpaceCover("sp-gallery", "it-1")); }, true},
        {"copy without reused", "/api/items/it-1/copy-to-space", "POST", R"({"item_id":"x"})",
         [&] { run(client.copyItemToSpace("it-1", "sp-drive")); }, true},
        {"people without enabled", "/api/library/people", "GET", R"({"people":[]})", [&] { run(client.fetchPeople()); }, true},
        {"unread reply that is not JSON", "/api/library/items/it-1/favorite", "PUT", "<html>ok</html>",
         [&] { run(client.setFavorite("it-1", true)); }, false},
        {"unread empty reply", "/api/library/people/reindex", "POST", "", [&] { run(client.reindexPeople()); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The status is 200, so the call gets past any status check and the body alone decides the
        // outcome.
        standin().addFault({{"method", row.method}, {"path", row.path}, {"status", 200}, {"body", row.body}});
        int before = standin().log().size();
        try {
            row.call();
            // Reached only when the call did not throw, so a row that should fail is caught here.
            EXPECT_FALSE(row.fails);
        } catch (const CorvelShareError& e) {
            EXPECT_TRUE(row.fails) << e.what();
            EXPECT_EQ(e.errorCase(), CorvelShareError::Case::invalidResponse);
            // The row is picked by the text of its name, so the name in the table and the one here
            // must change together or this check no longer runs.
            if (std::string(row.name) == "cover absent on set") {
                EXPECT_EQ(e.payload(), "server did not return the selected Album cover");
            }
        }
        EXPECT_EQ(standin().log().size(), before + 1); // decoding failures are not retried
    }
}

// Follows the client key of a link creation through each kind of outcome. An unknown outcome or a
// lost session keeps the stored key, so a repeat can be recognised as the same creation; success,
// a definite refusal and sign-out remove it.
TEST_F(ShareClientTest, DownloadLinkKeysSurviveUnknownOutcomesAndRestarts)
{
    CorvelShareClient client = connectedClient();
    // Reads the newest log entry, so it must be called before another request is made.
    auto lastBody = [&] { return bodyJson(standin().log().last().toObject()).toObject(); };

    // An empty selection fails before anything is stored or sent.
    int before = standin().log().size();
    // The two creation calls have different texts for an empty selection, items for the library
    // and files for a space.
    auto empty = shareErrorOf(client.createLibraryDownloadLink({}, "", 604800));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->errorDescription(), "Select at least one item.");
    auto emptySpace = shareErrorOf(client.createSpaceDownloadLink("sp-gallery", {}, "", 60));
    ASSERT_TRUE(emptySpace);
    EXPECT_EQ(emptySpace->errorDescription(), "Select at least one file.");
    EXPECT_EQ(standin().log().size(), before);
    EXPECT_FALSE(std::filesystem::exists(client.downloadLinkCreateStore().url()));

    // The answer is lost: outcome unknown, and the key stays.
    standin().addFault({{"method", "POST"}, {"path", "/api/library/download-links"}, {"status", 503}});
    // The repeated it-1 is deliberate: the request must carry each id once, in the order of first
    // appearance. The 503 leaves open whether the service made the link, hence the unknown
    // outcome.
    auto lost = shareErrorOf(client.createLibraryDownloadLink({"it-1", "it-2", "it-1"}, "Trip", 604800));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->errorCase(), CorvelShareError::Case::outcomeUnknown);
    QJsonObject first = lastBody();
    EXPECT_EQ(first.value("item_ids").toArray(), (QJsonArray{"it-1", "it-2"}));
    EXPECT_EQ(first.value("label").toString(), "Trip");
    EXPECT_EQ(first.value("expires_in").toInt(), 604800);
    QString key = first.value("client_key").toString();
    EXPECT_EQ(key.size(), 32);
    // The file is what carries the key over to the next client, which shares the state directory.
    EXPECT_TRUE(std::filesystem::exists(client.downloadLinkCreateStore().url()));

    // After a restart the same creation sends the same key, and success clears it.
    CorvelShareClient restarted = connectedClient();
    // The ids come without the duplicate this time and still find the stored key, so the creation
    // is identified by its cleaned-up list, not by the list as passed in. The session is new as
    // well, so the key does not depend on it.
    CorvelShareCreatedDownloadLink link = run(restarted.createLibraryDownloadLink({"it-1", "it-2"}, "Trip", 604800));
    EXPECT_EQ(lastBody().value("client_key").toString(), key);
    EXPECT_EQ(link.itemCount, 2);
    EXPECT_EQ(link.label, "Trip");
    EXPECT_FALSE(std::filesystem::exists(restarted.downloadLinkCreateStore().url()));

    // A definite refusal forgets the key: the next identical creation gets a new one.
    standin().addFault({{"method", "POST"}, {"path", "/api/spaces/sp-gallery/download-links"}, {"status", 403}});
    // A 403 is an answer: the link was not made, and repeating the old key would serve no purpose.
    auto refused = shareErrorOf(restarted.createSpaceDownloadLink("sp-gallery", {"it-1"}, "", 3600));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 403);
    // Saved before the repeat below, whose request becomes the newest log entry.
    QString refusedKey = lastBody().value("client_key").toString();
    EXPECT_FALSE(std::filesystem::exists(restarted.downloadLinkCreateStore().url()));
    run(restarted.createSpaceDownloadLink("sp-gallery", {"it-1"}, "", 3600));
    EXPECT_NE(lastBody().value("client_key").toString(), refusedKey);

    // A lost session keeps the key; sign-out removes it.
    standin().addFault({{"method", "POST"}, {"path", "/api/library/download-links"}, {"status", 401}});
    // A 401 is reported as not signed in instead of as a refusal, and the user may sign in and
    // repeat the creation, so the record must survive.
    auto signedOut = shareErrorOf(restarted.createLibraryDownloadLink({"it-2"}, "", 60));
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->errorCase(), CorvelShareError::Case::notAuthenticated);
    EXPECT_TRUE(std::filesystem::exists(restarted.downloadLinkCreateStore().url()));
    run(restarted.logout());
    EXPECT_FALSE(std::filesystem::exists(restarted.downloadLinkCreateStore().url()));
}

// The fingerprint decides which creations share a client key, so changing any one input must
// change it, and equal inputs must give equal text.
TEST(DownloadLinkFingerprint, DependsOnEveryPart)
{
    auto fp = [](const char* kind, const char* space, std::vector<std::string> ids, const char* label, qint64 life) {
        return CorvelShareClient::downloadLinkFingerprint(kind, space, ids, label, life);
    };
    std::string base = fp("library", "", {"a", "b"}, "", 60);
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base, fp("library", "", {"a", "b"}, "", 60));
    // The order of the ids counts: the same two items the other way round are a different
    // creation.
    EXPECT_NE(base, fp("library", "", {"b", "a"}, "", 60));
    EXPECT_NE(base, fp("space", "", {"a", "b"}, "", 60));
    // Compared with each other rather than with the base, so that the space id is the only
    // difference.
    EXPECT_NE(fp("space", "s1", {"a"}, "", 60), fp("space", "s2", {"a"}, "", 60));
    EXPECT_NE(base, fp("library", "", {"a", "b"}, "x", 60));
    EXPECT_NE(base, fp("library", "", {"a", "b"}, "", 61));
}

// Whole numbers keep a trailing ".0", as in the north=90.0 and zoom=3.0 of the map request. Small
// and large values switch to an exponent: 0.0001 stays plain but 0.00001 becomes 1e-05, and 100000
// stays plain but 1e16 becomes 1e+16.
TEST(MapQuery, NumberTexts)
{
    struct Row {
        double value;
        const char* text;
    } rows[] = {{90, "90.0"}, {-180, "-180.0"}, {3, "3.0"}, {3.5, "3.5"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},
                {0, "0.0"}, {59.913868, "59.913868"}, {-0.5, "-0.5"}, {100000, "100000.0"}, {1e16, "1e+16"}};
    for (const Row& row : rows)
        EXPECT_EQ(mapQueryNumber(row.value).toStdString(), row.text) << row.value;
}
