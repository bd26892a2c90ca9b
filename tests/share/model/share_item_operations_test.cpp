// The share view model's item operations against the stand-in: batch delete with its statuses and
// failure lines, album cover, copy into another album, download links, favourites and the verified
// original download.
#include "share_batch_fixture.h"

#include <QJsonArray>

namespace quillfern::test {
namespace {

QJsonObject file(const char* id, const char* name, const char* space = "sp-gallery")
{
    return {{"id", id}, {"kind", "file"}, {"name", name}, {"mime", "image/jpeg"}, {"size", 10}, {"space_id", space}};
}

// Looks an item up by its id, despite the name, in the listing the model holds now, so the album
// has to be open and settled first. The result is a copy and stays usable after the listing is
// refreshed.
CorvelShareItem itemNamed(const ShareViewModel& model, const std::string& id)
{
    for (const auto& item : model.items())
        if (item.id == id)
            return item;
    // An ASSERT cannot be used in a function that returns a value, so a missing id is recorded as
    // a failure and the test goes on with an empty item.
    ADD_FAILURE() << "no item " << id;
    return {};
}

// A fault that answers matching requests with an error body. The path works as a pattern, so one
// fault can cover several items, and with the default of -1 it keeps applying after its first
// match. The message in the body is what the model shows after "Corvel Share returned HTTP 500: ".
QJsonObject failing(const QString& method, const QString& path, int status, int times = -1)
{
    return {{"method", method},
            {"path", path},
            {"status", status},
            {"times", times},
            {"body", QJsonObject{{"detail", QJsonObject{{"code", "boom"}, {"message", "Disk on fire."}}}}}};
}

class ShareItemsTest : public ShareBatchTest {
protected:
    // The gallery holding a, b, c (and the seeded folder), open at its root.
    std::shared_ptr<ShareViewModel> galleryOfThree()
    {
        // Set before the album is opened, because opening it is what reads the listing into the
        // model.
        QJsonArray items{file("it-a", "a.jpg"), file("it-b", "b.jpg"), file("it-c", "c.jpg"),
                         QJsonObject{{"id", "it-folder"}, {"kind", "folder"}, {"name", "Trip"}, {"space_id", "sp-gallery"}}};
        standin().setState({{"items", items}});
        return openAlbum();
    }
};

TEST_F(ShareItemsTest, DeletingThreeWithOneServerErrorShowsEachStepAndTheFailure)
{
    auto model = galleryOfThree();
    standin().addFault(failing("DELETE", "/api/items/it-b", 500));
    ShareTranscript transcript(*model);
    bool completed = false;
    // Passes all four listed entries, yet the steps below count to 3: the folder is dropped before
    // the total is taken.
    model->deleteItems(model->items(), [&] { completed = true; });
    settle(model);

    // Progress counts attempts, not successes: it reaches 0.666667 after it-b although that
    // deletion failed, and only the final line says 2/3. The listing is refreshed before the
    // summary and the error are set, and isBusy falls after both.
    const Lines expected = {
        "isBusy=true",
        "errorMessage=none",
        "statusMessage=Deleting 3 items\u2026",
        "progress=0",
        "progress=0.333333",
        "statusMessage=Deleting 1/3\u2026",
        "progress=0.666667",
        "statusMessage=Deleting 2/3\u2026",
        "progress=1",
        "statusMessage=Deleting 3/3\u2026",
        "items=[it-b,it-folder]",
        "statusMessage=Removed 2/3 item(s).",
        "errorMessage=b.jpg: Corvel Share returned HTTP 500: Disk on fire.",
        "isBusy=false",
        "progress=none",
    };
    EXPECT_EQ(transcript.take(), expected);
    EXPECT_FALSE(completed) << "no completion after a failure";
    // Only the first and last deletions are compared, so the number of requests made for the
    // failing it-b is left open. That the last one is it-c shows the batch went on past the
    // failure.
    const Lines deletes = only(requestsSinceOpen(), {"DELETE"});
    EXPECT_EQ(deletes.front(), "DELETE /api/items/it-a");
    EXPECT_EQ(deletes.back(), "DELETE /api/items/it-c");
    // Exactly one listing request for the whole batch, not one per deleted item.
    EXPECT_EQ(only(requestsSinceOpen(), {"GET"}), Lines{"GET /api/spaces/sp-gallery/items"});
}

TEST_F(ShareItemsTest, DeletingOneItemAndTheCasesThatDoNothing)
{
    auto model = galleryOfThree();
    ShareTranscript transcript(*model);

    // A selection of folders alone leaves nothing to delete, so not even the busy flag may change.
    model->deleteItems({itemNamed(*model, "it-folder")});
    CorvelShareItem c = itemNamed(*model, "it-c");
    ShareViewModel::create()->deleteItems({c}); // no open album
    EXPECT_TRUE(transcript.take().empty());

    int completions = 0;
    // With the folder dropped one file remains, which selects the singular wording and leaves
    // progress at none instead of stepping through fractions.
    model->deleteItems({itemNamed(*model, "it-folder"), c}, [&] { ++completions; });
    settle(model);
    EXPECT_EQ(only(transcript.take(), {"statusMessage", "progress"}),
              (Lines{"statusMessage=Deleting item\u2026", "progress=none", "statusMessage=Item removed from Share.",
                     "progress=none"}));
    EXPECT_EQ(completions, 1);

    // An album the account may only view.
    auto viewer = connectedModel();
    viewer->openSpace("sp-drive");
    settle(viewer);
    const auto before = requestLines().size();
    // Built by hand with the kind "file", so that it is not dropped as a folder and the refusal
    // can only come from the album's role.
    CorvelShareItem readOnly;
    readOnly.id = "it-x";
    readOnly.kind = "file";
    viewer->deleteItems({readOnly});
    EXPECT_FALSE(viewer->isBusy());
    EXPECT_EQ(requestLines().size(), before);
}

TEST_F(ShareItemsTest, NineFailuresOfTenListEightLines)
{
    QJsonArray items;
    // The strings behind qPrintable live until the end of the full expression, which is long
    // enough because file() copies them into the JSON object.
    for (int i = 0; i < 10; ++i)
        items.append(file(qPrintable(QStringLiteral("it-%1").arg(i)), qPrintable(QStringLiteral("f%1.jpg").arg(i))));
    standin().setState({{"items", items}});
    auto model = openAlbum();
    // The pattern matches it-1 to it-9 and spares it-0, giving nine failures and one success.
    standin().addFault(failing("DELETE", "/api/items/it-[1-9]", 422));
    bool completed = false;
    model->deleteItems(model->items(), [&] { completed = true; });
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Removed 1/10 item(s).");
    const QStringList lines = model->errorMessage().value_or(QString()).split('\n');
    // Nine items failed but eight lines are kept: f1.jpg to f8.jpg, in the order of deletion. The
    // i + 1 below skips f0.jpg, which was removed, and f9.jpg is the one left out.
    ASSERT_EQ(lines.size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(lines[i].startsWith(QStringLiteral("f%1.jpg: ").arg(i + 1))) << lines[i].toStdString();
    EXPECT_EQ(model->items().size(), 9u) << "the listing is refreshed";
    EXPECT_FALSE(completed);
}

TEST_F(ShareItemsTest, ALostSessionStopsTheDeletionAtOnce)
{
    QJsonArray items;
    for (int i = 0; i < 5; ++i)
        items.append(file(qPrintable(QStringLiteral("it-%1").arg(i)), "x.jpg"));
    standin().setState({{"items", items}});
    auto model = openAlbum();
    // Unlike the 500 and 422 answers above, which cost one item each, a 401 ends the whole batch:
    // it-2 to it-4 are never requested.
    standin().addFault({{"method", "DELETE"}, {"path", "/api/items/it-1"}, {"status", 401}});
    model->deleteItems(model->items());
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Failed");
    EXPECT_EQ(model->errorMessage()->toStdString(), "Corvel Share session is not signed in.");
    EXPECT_FALSE(model->isConnected());
    EXPECT_EQ(only(requestsSinceOpen(), {"DELETE", "GET"}),
              (Lines{"DELETE /api/items/it-0", "DELETE /api/items/it-1"}))
        << "no further deletion and no listing";
    // Still five although it-0 is gone from the service: without a session the listing is not read
    // again, so the model keeps the old one.
    EXPECT_EQ(model->items().size(), 5u);
}

// A refused favourite puts back only that item's state: a toggle of another item made meanwhile stays.
TEST_F(ShareItemsTest, AFailedFavouriteRestoresOnlyItsOwnItem)
{
    auto model = galleryOfThree();
    EXPECT_EQ(model->favoriteItemIDs(), ShareIDSet{"it-1"});
    // Unmarking it-1 fails slowly; marking it-a succeeds meanwhile.
    standin().addFault({{"method", "DELETE"}, {"path", "/api/library/items/it-1/favorite"}, {"delay", 0.5},
                        {"status", 500}, {"times", -1}});
    const QString status = model->statusMessage();
    // The change shows as soon as toggleFavorite returns, before run() waits for the answer. Both
    // tasks must be kept and run to their end for the outcome to be known.
    auto unmark = model->toggleFavorite("it-1", false);
    EXPECT_EQ(model->favoriteItemIDs(), ShareIDSet{}) << "shown at once";
    auto mark = model->toggleFavorite("it-a", true);
    EXPECT_EQ(model->favoriteItemIDs(), ShareIDSet{"it-a"});
    // The quick marking is awaited first, so the refusal arrives when it-a is already in the set.
    // Putting back a copy of the set taken before the unmarking, {it-1}, would lose it-a here.
    run(std::move(mark));
    run(std::move(unmark));
    EXPECT_EQ(model->favoriteItemIDs(), (ShareIDSet{"it-1", "it-a"}));
    ASSERT_TRUE(model->errorMessage());
    EXPECT_EQ(model->statusMessage(), status) << "the status line is not changed";
    EXPECT_EQ(standin().state().value("favorites").toArray(), (QJsonArray{"it-1", "it-a"}));
}

TEST_F(ShareItemsTest, CoverCopyAndDownloadLinkRules)
{
    auto model = galleryOfThree();
    model->setAlbumCover(itemNamed(*model, "it-b"));
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Album cover updated.");
    EXPECT_EQ(model->spaceCoverItems().at("sp-gallery").id, "it-b");
    EXPECT_EQ(standin().state().value("covers").toObject().value("sp-gallery").toString(), "it-b");

    // Into the open album: nothing; into another writable album: copied, then "Already in".
    QJsonArray spaces = standin().state().value("spaces").toArray();
    // Added to the list just read and written back whole, so the seeded albums stay. The model
    // learns of the new album and its editor role only through the refresh below.
    spaces.append(QJsonObject{{"id", "sp-two"}, {"name", "Two"}, {"role", "editor"}, {"kind", "Album"}});
    standin().setState({{"spaces", spaces}});
    model->connectOrRefresh();
    settle(model);
    // Taken after the refresh has settled, so its requests are not counted against the two refused
    // copies.
    const auto before = requestLines().size();
    model->addToAlbum(itemNamed(*model, "it-a"), "sp-gallery", "Holidays");
    model->addToAlbum(itemNamed(*model, "it-a"), "sp-drive", "Drive");
    EXPECT_EQ(requestLines().size(), before) << "the open album and a read-only album are refused";
    model->addToAlbum(itemNamed(*model, "it-a"), "sp-two", "Two");
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Added to Two without rewriting the original.");
    model->addToAlbum(itemNamed(*model, "it-a"), "sp-two", "Two");
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Already in Two.");

    auto linkError = [&](ShareItemList items) {
        auto error = shareErrorOf(model->createDownloadLinks(std::move(items), "", 604800));
        return error ? error->errorDescription() : std::string("none");
    };
    EXPECT_EQ(linkError({itemNamed(*model, "it-folder")}), "Select at least one file.");
    // The same file given twice is accepted and still yields a link.
    auto link = run(model->createDownloadLinks({itemNamed(*model, "it-a"), itemNamed(*model, "it-a")}, "", 604800));
    EXPECT_FALSE(link.url.empty());
    // This model was never connected. The permission error has to come before a client is made,
    // which the hasClient check below confirms.
    auto closed = makeModel();
    EXPECT_EQ(shareErrorOf(closed->createDownloadLinks({itemNamed(*model, "it-a")}, "", 604800))->errorDescription(),
              "Editor or owner permission is required to create download links.");
    EXPECT_FALSE(closed->hasClient());
}

// The verified original lands in downloadedURL; its SHA-256 is the one the service sent.
TEST_F(ShareItemsTest, VerifiedDownloadSetsTheDownloadedFile)
{
    auto model = galleryOfThree();
    // 3 MiB and 17 bytes, 3145745 in all, so the length is not a whole number of MiB and a lost
    // tail would show in both the hash and the size.
    standin().setState({{"originals", QJsonObject{{"it-a", QJsonObject{{"size", 3 * 1024 * 1024 + 17}, {"seed", 9}}}}}});
    std::optional<fs::path> completed;
    CorvelShareItem item = itemNamed(*model, "it-a");
    // The body holds the model and the item by value, while completed is taken by reference; that
    // is sound because runBody returns only after the model has settled.
    runBody(model, QStringLiteral("Downloading original\u2026"), [model, item, &completed](ShareOperationPtr operation) {
        return model->downloadVerifiedOriginal(std::move(operation), item,
                                               [&completed](const fs::path& file) { completed = file; });
    });
    ASSERT_TRUE(model->downloadedURL());
    EXPECT_EQ(completed, model->downloadedURL());
    const std::string served = standin().state().value("served_sha256").toObject().value("it-a").toString().toStdString();
    EXPECT_EQ(sha256OfFile(*model->downloadedURL()), served);
    EXPECT_EQ(fs::file_size(*model->downloadedURL()), 3u * 1024 * 1024 + 17);
}

// A downloaded original may still be open in the program it was handed to: closing the album, the
// next download and the sign-out leave every one of them where it was (the process's private folder
// goes at the next start).
TEST_F(ShareItemsTest, DownloadedOriginalsStayUntilTheNextStart)
{
    auto model = galleryOfThree();
    standin().setState({{"originals", QJsonObject{{"it-a", QJsonObject{{"size", 4096}, {"seed", 1}}},
                                                  {"it-b", QJsonObject{{"size", 2048}, {"seed", 2}}}}}});
    // Returns an empty path when nothing was downloaded, so a failed download shows up in the file
    // checks that follow instead of dereferencing an empty optional.
    auto download = [&](const char* id) {
        CorvelShareItem item = itemNamed(*model, id);
        runBody(model, QStringLiteral("Downloading original\u2026"), [model, item](ShareOperationPtr operation) {
            return model->downloadVerifiedOriginal(std::move(operation), item);
        });
        EXPECT_TRUE(model->downloadedURL()) << id;
        return model->downloadedURL().value_or(fs::path());
    };
    const fs::path first = download("it-a");
    const fs::path second = download("it-b");
    // The second download must get a path of its own; sharing one would overwrite a file that may
    // still be in use.
    ASSERT_NE(first, second);
    EXPECT_TRUE(fs::is_regular_file(first)) << "the next download";
    model->closeSpace();
    // Closing the album makes the model forget the path, but the file itself stays on disk.
    EXPECT_FALSE(model->downloadedURL());
    EXPECT_TRUE(fs::is_regular_file(second)) << "closing the album";
    // Opened again because the next download looks its item up in the model's current listing.
    model->openSpace("sp-gallery");
    settle(model);
    const fs::path third = download("it-a");
    model->signOut();
    settle(model);
    EXPECT_FALSE(model->downloadedURL());
    for (const fs::path& file : {first, second, third})
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    // it-a was downloaded twice, so the first copy must still have its full 4096 bytes after the
    // later download of the same item.
    EXPECT_EQ(fs::file_size(first), 4096u);
}

} // namespace
} // namespace quillfern::test
