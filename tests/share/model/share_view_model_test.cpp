// The share view model against the stand-in: the runner, session restore and connection, sign-out,
// the album overview, navigation and the library pass-throughs. Transcripts list every property
// change in order.
#include "share_model_fixture.h"

#include "quillfern/share/request_core.h"

#include <QTimer>

namespace quillfern::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Sets the flag as soon as it is called, because a QCoro task runs eagerly up to its first
// suspension. The flag therefore tells whether the runner has invoked its callable at all, not
// just whether it awaited the result. The pointer must stay valid until the operation has ended.
QCoro::Task<void> markStarted(bool* started)
{
    *started = true;
    // Makes the function a coroutine; without a co_ keyword it would be a plain function that
    // returns no task.
    co_return;
}

// Cancels its operation, then fails with a transport error (kind 0) or a service error.
QCoro::Task<void> cancelThenFail(ShareOperationPtr operation, int kind)
{
    // The cancel has to come before the throw: the tests need an operation that is already
    // cancelled when its error arrives.
    operation->cancel();
    if (kind == 0)
        throw CorvelTransportError::fromNetworkError(2);
    // Reached for kinds other than 0. Like the throw above, it is stored in the task and comes out
    // where the task is awaited, not at the call.
    throw CorvelShareError::badResponse(500, "late");
    // Control never gets here, but the keyword is what turns the function into a coroutine, and so
    // what puts the exceptions into the task.
    co_return;
}

// Reads the properties before touching the client, so that a getter which built one as a side
// effect would show up in hasClient().
TEST_F(ShareModelTest, NewViewModelStartsNotConnectedAndBuildsNoClient)
{
    auto model = makeModel();
    EXPECT_EQ(model->statusMessage().toStdString(), "Not connected");
    EXPECT_FALSE(model->isConnected());
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->progress());
    EXPECT_FALSE(model->errorMessage());
    EXPECT_TRUE(model->spaces().empty() && model->items().empty() && model->spaceCoverItems().empty()
                && model->spaceItemCounts().empty() && model->favoriteItemIDs().empty());
    // Must stay ahead of the client() calls below, which create the client on first use.
    EXPECT_FALSE(model->hasClient());
    CorvelShareClient& first = model->client();
    // Compares addresses: the second call has to hand back the client that the first one made, not
    // another.
    EXPECT_EQ(&first, &model->client());
}

// Fixes the order of both the property writes and the requests of a first connection. A reordering
// that looks harmless inside the view model fails here, because the lines are compared as a whole
// sequence.
TEST_F(ShareModelTest, ConnectTranscriptAndRequestOrder)
{
    // The session has to be saved before connecting, since the connection takes its cookie from
    // there.
    savedSession();
    auto model = makeModel();
    ShareTranscript transcript(*model);
    model->connectOrRefresh();
    settle(model);
    // The first four lines are the runner's start, and isBusy=false with progress=none is its end.
    // The counts and covers that follow come from the overview, which goes on after the operation
    // is over. A line stands for a write, not for a changed value: errorMessage=none appears
    // although a new model has no error, and the last cover line repeats the one before it.
    const Lines expected = {
        "isBusy=true",
        "errorMessage=none",
        "statusMessage=Connecting to Corvel Share\u2026",
        "progress=none",
        "spaces=[sp-gallery,sp-drive]",
        "isConnected=true",
        "selectedSpaceID=none",
        "folderStack=[]",
        "items=[]",
        "statusMessage=Connected",
        "favoriteItemIDs={it-1}",
        "spaceCoverItems={}",
        "spaceItemCounts={}",
        "isBusy=false",
        "progress=none",
        "spaceItemCounts={sp-gallery:1}",
        "spaceCoverItems={sp-gallery:it-1}",
        "spaceItemCounts={sp-drive:0,sp-gallery:1}",
        "spaceCoverItems={sp-gallery:it-1}",
    };
    EXPECT_EQ(transcript.take(), expected);
    // The overview goes album by album, asking for the listing and then the cover, so the gallery
    // is finished before the drive is begun. The drive's cover is requested too, although its
    // count is 0.
    const Lines requests = {
        "GET /",
        "GET /api/spaces",
        "GET /api/library/favorites",
        "GET /api/spaces/sp-gallery/items",
        "GET /api/spaces/sp-gallery/cover",
        "GET /api/spaces/sp-drive/items",
        "GET /api/spaces/sp-drive/cover",
    };
    EXPECT_EQ(requestLines(), requests);
}

// Walks into an album, down into a folder and up again. The three moves differ in when they write:
// opening an album clears the list before the runner starts, while the folder moves leave path and
// items alone until the operation's body writes both.
TEST_F(ShareModelTest, OpenAlbumFolderAndBackTranscripts)
{
    // The transcript is attached after the connection has settled, so it holds the navigation
    // alone.
    auto model = connectedModel();
    ShareTranscript transcript(*model);

    model->openSpace("sp-gallery");
    settle(model);
    EXPECT_EQ(transcript.take(), (Lines{
                                     "selectedSpaceID=sp-gallery",
                                     "folderStack=[]",
                                     "items=[]",
                                     "isBusy=true",
                                     "errorMessage=none",
                                     "statusMessage=Loading album\u2026",
                                     "progress=none",
                                     "items=[it-1,it-folder]",
                                     "statusMessage=Connected",
                                     "isBusy=false",
                                     "progress=none",
                                 }));
    // The open album with a listing is not listed again.
    model->openSpace("sp-gallery");
    EXPECT_TRUE(transcript.take().empty());

    // Index 1 is it-folder, as the listing checked above shows; index 0 is a file and would be
    // ignored.
    model->openFolder(model->items().at(1));
    settle(model);
    EXPECT_EQ(transcript.take(), (Lines{
                                     "isBusy=true",
                                     "errorMessage=none",
                                     "statusMessage=Opening folder\u2026",
                                     "progress=none",
                                     "folderStack=[it-folder:Trip]",
                                     "items=[it-2]",
                                     "statusMessage=Connected",
                                     "isBusy=false",
                                     "progress=none",
                                 }));

    // With a single crumb on the stack the parent is the album's root, so the stack ends empty and
    // the root's items return.
    model->openParent();
    settle(model);
    EXPECT_EQ(transcript.take(), (Lines{
                                     "isBusy=true",
                                     "errorMessage=none",
                                     "statusMessage=Opening parent\u2026",
                                     "progress=none",
                                     "folderStack=[]",
                                     "items=[it-1,it-folder]",
                                     "statusMessage=Connected",
                                     "isBusy=false",
                                     "progress=none",
                                 }));
    // Looks at the requests from the end, because the overview of the connection listed the same
    // path earlier. That makes four here: the overview, the album, the folder and the parent.
    QJsonArray lists = standin().requests("GET", "/api/spaces/sp-gallery/items");
    ASSERT_GE(lists.size(), 3);
    EXPECT_EQ(lists.at(lists.size() - 2).toObject().value("query").toString(), "parent_id=it-folder");
    EXPECT_EQ(lists.at(lists.size() - 1).toObject().value("query").toString(), ""); // the root again

    // Closing needs no request and does not go through the runner: its lines are there without
    // settling, and no isBusy is among them.
    model->closeSpace();
    EXPECT_EQ(transcript.take(), (Lines{"selectedSpaceID=none", "folderStack=[]", "items=[]", "downloadedURL=none",
                                        "statusMessage=Connected"}));
}

// Makes four navigation calls that must fall through without a write. The transcript is taken once
// at the end, so a single line from one of them fails the test.
TEST_F(ShareModelTest, IgnoredNavigation)
{
    auto model = connectedModel();
    ShareTranscript transcript(*model);
    model->openSpace("sp-unknown");
    model->openParent(); // no album
    CorvelShareItem file;
    file.id = "it-1";
    file.kind = "file";
    model->openFolder(file); // not a folder
    // This one is a proper folder, so the lack of an open album is the reason it is ignored.
    CorvelShareItem folder;
    folder.id = "it-folder";
    folder.kind = "folder";
    model->openFolder(folder); // no album open
    EXPECT_TRUE(transcript.take().empty());
    EXPECT_FALSE(model->isBusy());
}

// Follows a sign-out through the places that hold something of the account: the properties, the
// server's session, the keychain, the cookie jar and the state directory. It then checks that a
// second view model has nothing left to restore from.
TEST_F(ShareModelTest, SignOutTranscriptClearsEverythingAndANewProcessRestoresNothing)
{
    // Created by hand because the cookie and CSRF token are compared with the logout request
    // further down.
    auto session = standin().createSession();
    saveSessionCookie(standin().webOrigin(), session.cookie);
    auto model = makeModel();
    model->connectOrRefresh();
    settle(model);
    model->openSpace("sp-gallery");
    settle(model);
    // The directory may not exist yet, and the record below needs it. The record stands for saved
    // state that the sign-out has to delete.
    fs::create_directories(model->client().stateDirectory());
    const fs::path record = model->client().stateDirectory() / "0123456789abcdef0123456789abcdef.json";
    writeFile(record, std::string("{}"));

    ShareTranscript transcript(*model);
    model->signOut();
    // Everything of the account is gone at once.
    EXPECT_TRUE(model->isBusy());
    // Read before settling: the status is set inside signOut() itself, not once the server has
    // answered.
    EXPECT_EQ(model->statusMessage().toStdString(), "Signing out\u2026");
    settle(model);
    // The account's data is emptied before isConnected turns false, so an observer of isConnected
    // no longer finds albums or items. The busy lines come in another order than the runner's, and
    // no progress=none follows the end.
    const Lines expected = {
        "spaces=[]",
        "spaceCoverItems={}",
        "spaceItemCounts={}",
        "favoriteItemIDs={}",
        "items=[]",
        "selectedSpaceID=none",
        "folderStack=[]",
        "downloadedURL=none",
        "isConnected=false",
        "didAttemptAutomaticSessionRestore=true",
        "isBusy=true",
        "progress=none",
        "errorMessage=none",
        "statusMessage=Signing out\u2026",
        "isBusy=false",
        "statusMessage=Not connected",
    };
    EXPECT_EQ(transcript.take(), expected);

    // The logout has to carry the session's own cookie and CSRF token even though the properties
    // were cleared before it was sent, so the credentials must outlive that clearing.
    QJsonArray logouts = standin().requests("POST", "/api/auth/logout");
    ASSERT_EQ(logouts.size(), 1);
    QJsonObject headers = headersOf(logouts.at(0));
    EXPECT_TRUE(headers.value("cookie").toString().contains(QString::fromUtf8(session.cookie)));
    EXPECT_EQ(headers.value("x-csrf-token").toString(), session.csrf);
    EXPECT_EQ(secretToolLookup(), "");
    EXPECT_FALSE(jarSessionCookie(model->client()));
    EXPECT_FALSE(fs::exists(record));
    // The directory itself has to survive the sign-out, as iterating over a missing one throws.
    // Anything still inside is reported by its path.
    for (const auto& entry : fs::directory_iterator(model->client().stateDirectory()))
        ADD_FAILURE() << "left after sign-out: " << entry.path();

    // The automatic restore is not tried again; a new view model (a new process) finds nothing and
    // sends nothing.
    model->restoreSessionIfNeeded();
    // The sign-out set didAttemptAutomaticSessionRestore, as the transcript shows, although this
    // model had connected without the automatic restore.
    EXPECT_FALSE(model->isBusy());
    model.reset();
    standin().reset();
    auto fresh = makeModel();
    fresh->restoreSessionIfNeeded();
    settle(fresh);
    EXPECT_FALSE(fresh->isConnected());
    EXPECT_EQ(fresh->statusMessage().toStdString(), "Not connected");
    EXPECT_FALSE(fresh->errorMessage());
    EXPECT_TRUE(standin().log().isEmpty());
}

// Ends the session on the server while the view model still believes in it. The next listing
// discovers the loss, and the view model has to leave the connected state without throwing away
// what is on screen.
TEST_F(ShareModelTest, LostSessionMidwayTranscript)
{
    auto model = connectedModel();
    ShareTranscript transcript(*model);
    standin().expireSessions();
    model->openSpace("sp-gallery");
    settle(model);
    // isConnected=false is written ahead of the error and the status. No second selectedSpaceID
    // line follows, so the album stays selected with an empty list.
    const Lines expected = {
        "selectedSpaceID=sp-gallery",
        "folderStack=[]",
        "items=[]",
        "isBusy=true",
        "errorMessage=none",
        "statusMessage=Loading album\u2026",
        "progress=none",
        "isConnected=false",
        "errorMessage=Corvel Share session is not signed in.",
        "statusMessage=Failed",
        "isBusy=false",
        "progress=none",
    };
    EXPECT_EQ(transcript.take(), expected);
    EXPECT_EQ(model->spaces().size(), 2u); // albums are kept
}

// A missing cookie is an ordinary outcome, not an error: the operation runs and ends in "Not
// connected" without a failure text. The automatic attempt is then used up, but connecting by hand
// must still be possible.
TEST_F(ShareModelTest, RestoreWithoutCookieSendsNothingAndRetryStillConnects)
{
    auto model = makeModel();
    ShareTranscript transcript(*model);
    model->restoreSessionIfNeeded();
    settle(model);
    // The attempt is marked before the runner starts, so a second call made while the first is
    // running is already turned away.
    EXPECT_EQ(transcript.take(), (Lines{
                                     "didAttemptAutomaticSessionRestore=true",
                                     "isBusy=true",
                                     "errorMessage=none",
                                     "statusMessage=Restoring Share session\u2026",
                                     "progress=none",
                                     "isConnected=false",
                                     "statusMessage=Not connected",
                                     "isBusy=false",
                                     "progress=none",
                                 }));
    EXPECT_TRUE(standin().log().isEmpty());
    model->restoreSessionIfNeeded(); // only once per view model
    EXPECT_FALSE(model->isBusy());

    // The retry command connects once a session is available.
    savedSession();
    // body() wraps the member function as a callable for the runner, which passes in the operation
    // when it starts it. This path does not look at whether the automatic restore was tried.
    model->runOperation(QStringLiteral("Checking Share session\u2026"), false,
                        model->body(&ShareViewModel::connectWithAvailableSession));
    settle(model);
    EXPECT_TRUE(model->isConnected());
    EXPECT_EQ(model->statusMessage().toStdString(), "Connected");
}

// Unlike a missing cookie, a cookie the server refuses is a failure the user gets to see. The
// retry has to recover in the same view model and remove the old error.
TEST_F(ShareModelTest, FailedAutomaticRestoreThenRetryWorks)
{
    savedSession();
    // Has to follow savedSession(), so that the cookie exists on this side and is dead on the
    // server's side.
    standin().expireSessions(); // the saved cookie is no longer accepted
    auto model = makeModel();
    model->restoreSessionIfNeeded();
    settle(model);
    EXPECT_FALSE(model->isConnected());
    EXPECT_EQ(model->statusMessage().toStdString(), "Failed");
    EXPECT_EQ(model->errorMessage().value_or("").toStdString(), "Corvel Share session is not signed in.");

    savedSession();
    model->runOperation(QStringLiteral("Checking Share session\u2026"), false,
                        model->body(&ShareViewModel::connectWithAvailableSession));
    settle(model);
    EXPECT_TRUE(model->isConnected());
    // The runner clears the previous error when it starts an operation, so a successful retry
    // leaves none behind.
    EXPECT_FALSE(model->errorMessage());
}

// Checks the runner's two promises to its callers: one operation at a time, and no body code
// before runOperation() has returned, so a caller can finish its own work first.
TEST_F(ShareModelTest, RunnerRefusesWhileBusyAndStartsTheBodyAfterReturning)
{
    auto model = makeModel();
    bool started = false;
    bool second = false;
    // The callable writes to a local through a reference, so the model has to settle before this
    // scope ends.
    EXPECT_TRUE(model->runOperation(QStringLiteral("One"), true, [&started](ShareOperationPtr) { return markStarted(&started); }));
    EXPECT_FALSE(started); // not before runOperation returned
    // Passing true gives the operation a progress value, which starts at 0 before the body has
    // run.
    EXPECT_EQ(model->progress(), std::optional<double>(0.0));
    ShareTranscript transcript(*model);
    // The refusal is reported through the return value alone. It must leave the running
    // operation's text and progress as they are, which the empty transcript proves.
    EXPECT_FALSE(model->runOperation(QStringLiteral("Two"), false, [&second](ShareOperationPtr) { return markStarted(&second); }));
    EXPECT_TRUE(transcript.take().empty());
    settle(model);
    EXPECT_TRUE(started);
    EXPECT_FALSE(second);
    EXPECT_EQ(model->statusMessage().toStdString(), "One"); // a body that writes no status keeps the text
    EXPECT_FALSE(model->progress());
    // The finished operation is let go, so that the model does not keep its state alive while
    // idle.
    EXPECT_FALSE(model->operationTask());
}

// A cancelled operation ends "Cancelled", also when the error it ends with is a transport error or
// a service error that came after the cancel.
TEST_F(ShareModelTest, CancelledOperationsEndCancelledNeverFailed)
{
    auto model = connectedModel();
    // Added after the connection because the overview reads the same path, and a fault without a
    // count is used up by one request. The reply takes 500 ms and the cancel comes at about 100
    // ms, so it hits a request in flight.
    standin().addFault(QJsonObject{{"path", "/api/spaces/sp-gallery/items"}, {"delay", 0.5}});
    model->openSpace("sp-gallery");
    QTimer::singleShot(100, [&] { model->cancelOperation(); });
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Cancelled");
    EXPECT_FALSE(model->errorMessage());
    EXPECT_TRUE(model->items().empty());

    for (int kind = 0; kind < 2; ++kind) {
        // kind is captured by value, since the callable is invoked after runOperation() has
        // returned.
        model->runOperation(QStringLiteral("Working"), false,
                            [kind](ShareOperationPtr operation) { return cancelThenFail(std::move(operation), kind); });
        settle(model);
        EXPECT_EQ(model->statusMessage().toStdString(), "Cancelled") << kind;
        EXPECT_FALSE(model->errorMessage()) << kind;
    }
}

// A listing that comes back after the user left the album is not written.
TEST_F(ShareModelTest, LateListingAfterClosingTheAlbumIsDropped)
{
    auto model = connectedModel();
    standin().addFault(QJsonObject{{"path", "/api/spaces/sp-gallery/items"}, {"delay", 0.4}});
    model->openSpace("sp-gallery");
    // The overview made the first listing request, so the second is the one from openSpace().
    // Waiting for it makes sure that the album is closed while the reply is pending, not before
    // the request has left.
    waitUntil([&] { return standin().requests("GET", "/api/spaces/sp-gallery/items").size() >= 2; });
    model->closeSpace();
    settle(model);
    EXPECT_TRUE(model->items().empty());
    EXPECT_EQ(model->statusMessage().toStdString(), "Connected");
    EXPECT_FALSE(model->selectedSpaceID());

    // Opening another album while the first one's listing runs selects it (the runner refuses its
    // listing); the first listing is dropped and the section ends idle, not "Loading album…".
    model->openSpace("sp-gallery");
    // Holds without waiting: the runner sets isBusy inside openSpace(), and no event has been
    // processed since.
    ASSERT_TRUE(model->isBusy());
    model->openSpace("sp-drive");
    EXPECT_EQ(model->selectedSpaceID(), std::optional<std::string>("sp-drive"));
    settle(model);
    // Empty for two reasons: the gallery's reply belongs to an album no longer selected, and the
    // drive's own listing was refused and is not made up for afterwards.
    EXPECT_TRUE(model->items().empty());
    EXPECT_EQ(model->statusMessage().toStdString(), "Connected");
    EXPECT_FALSE(model->isBusy());
}

// Signs out while a listing is on its way. The status belongs to the sign-out from then on, so the
// operation's end must not put its own text over it.
TEST_F(ShareModelTest, SignOutDuringAnOperationKeepsSigningOutUntilItEnds)
{
    auto model = connectedModel();
    standin().addFault(QJsonObject{{"path", "/api/spaces/sp-gallery/items"}, {"delay", 0.4}});
    model->openSpace("sp-gallery");
    // Two requests, as the overview has already made one; after this the listing is known to be
    // under way.
    waitUntil([&] { return standin().requests("GET", "/api/spaces/sp-gallery/items").size() >= 2; });
    std::vector<QString> statuses;
    QObject::connect(model.get(), &ShareViewModel::statusMessageChanged, model.get(),
                     [&] { statuses.push_back(model->statusMessage()); });
    model->signOut();
    settle(model);
    // Gives anything still queued a chance to run, so that a late status write lands in the list
    // before it is compared.
    QCoreApplication::processEvents();
    // Exactly two texts: "Cancelled", "Failed" or "Connected" from the interrupted operation would
    // appear as a third.
    EXPECT_EQ(statuses, (std::vector<QString>{QStringLiteral("Signing out\u2026"), QStringLiteral("Not connected")}));
    EXPECT_TRUE(model->items().empty());
    EXPECT_TRUE(model->spaces().empty());
}

// Goes through the library calls one after the other without a session. The check for a connection
// has to come before the client is touched, otherwise a refused call would build one.
TEST_F(ShareModelTest, PassThroughsWhileNotConnectedSendNothingAndBuildNoClient)
{
    auto model = makeModel();
    CorvelShareItem item;
    item.id = "it-1";
    item.kind = "file";
    // Wrapped in functions so that they run one at a time inside the try below; a call that throws
    // does not keep the next from being checked.
    std::vector<std::function<void()>> calls = {
        [&] { run(model->createPersonalAlbum("A")); },
        [&] { run(model->updatePerson("pe-1", std::string("Ada"), std::nullopt)); },
        [&] { run(model->reindexPeople()); },
        [&] { run(model->addToPersonalAlbum("it-1", "al-default")); },
        [&] { run(model->deleteItem(item)); },
        [&] { run(model->downloadLinkShareURL("ln-1")); },
        [&] { run(model->revokeDownloadLink("ln-1")); },
        [&] { run(model->libraryBootstrap()); },
        [&] { run(model->libraryPhotos(CorvelLibrarySort::capture, CorvelLibraryMediaFilter::all)); },
        [&] { run(model->refreshFavoriteIDs()); },
        [&] { run(model->recentUploads()); },
        [&] { run(model->personalAlbumItems("al-default")); },
        [&] { run(model->people()); },
        [&] { run(model->personItems("pe-1")); },
        [&] { run(model->downloadLinks()); },
        [&] { run(model->previewImageData(item)); },
        [&] { run(model->verifiedOriginal(item)); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            ADD_FAILURE() << "call " << i << " succeeded";
        } catch (const CorvelShareError& e) {
            EXPECT_EQ(e.errorCase(), CorvelShareError::Case::notAuthenticated) << i;
        }
    }
    // This one returns nothing to await, so it cannot report the refusal as an exception. It
    // simply does not start an operation.
    model->addToSharedAlbum(item, "sp-gallery", QStringLiteral("Holidays"));
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->hasClient());
    EXPECT_TRUE(standin().log().isEmpty());
}

// Checks what the library calls do to the favourites and what they send. The set may change only
// on a confirmed answer, so each failure is followed by a look at the unchanged set.
TEST_F(ShareModelTest, PassThroughsWhenConnected)
{
    auto model = connectedModel();
    // Favourites: duplicates collapse, earlier members go.
    standin().setState(QJsonObject{{"favorites", QJsonArray{"it-1", "it-2", "it-1"}}});
    run(model->refreshFavoriteIDs());
    EXPECT_EQ(model->favoriteItemIDs(), (ShareIDSet{"it-1", "it-2"}));
    // Two faults, because a failing request is tried a second time and a single one would be
    // hidden by the retry.
    standin().addFault(QJsonObject{{"path", "/api/library/favorites"}, {"status", 500}, {"times", 2}});
    EXPECT_THROW(run(model->refreshFavoriteIDs()), CorvelShareError);
    EXPECT_EQ(model->favoriteItemIDs(), (ShareIDSet{"it-1", "it-2"}));

    // Folders are refused without a request; a "Folder" kind is not a folder.
    CorvelShareItem folder;
    folder.id = "it-folder";
    folder.kind = "folder";
    const auto before = standin().log().size();
    EXPECT_THROW(run(model->deleteItem(folder)), CorvelShareError);
    EXPECT_THROW(run(model->previewImageData(folder)), CorvelShareError);
    EXPECT_EQ(standin().log().size(), before);

    // Deleting a favourite drops it from the set after the server confirmed.
    standin().addFault(QJsonObject{{"method", "DELETE"}, {"path", "/api/items/it-2"}, {"status", 500}, {"times", 2}});
    // An item that is in the favourites, so its removal from the set can be observed.
    CorvelShareItem second;
    second.id = "it-2";
    second.kind = "file";
    EXPECT_THROW(run(model->deleteItem(second)), CorvelShareError);
    // The server refused the deletion, so the item still exists and must stay marked.
    EXPECT_EQ(model->favoriteItemIDs().count("it-2"), 1u);
    // Both faults were spent by the first attempt and its retry above, so this deletion goes
    // through.
    run(model->deleteItem(second));
    EXPECT_EQ(model->favoriteItemIDs(), (ShareIDSet{"it-1"}));

    EXPECT_EQ(run(model->libraryBootstrap()).personalVaultSpaceID, "sp-gallery");
    EXPECT_FALSE(run(model->recentUploads()).empty());

    // updatePerson sends only the values given.
    run(model->updatePerson("pe-1", std::nullopt, true));
    QJsonArray patches = standin().requests("PATCH", "/api/library/people/pe-1");
    ASSERT_EQ(patches.size(), 1);
    // The name was passed as nullopt and has to be absent from the body; sent as null or as empty
    // text it could be taken for a change of name.
    EXPECT_EQ(patches.at(0).toObject().value("body").toString(), "{\"pinned\":true}");
}

// The album must be in the model's list and the user's role in it must allow writing. Both are
// checked before the runner starts, so a refused call leaves no trace in the properties.
TEST_F(ShareModelTest, AddToSharedAlbumNeedsAWritableListedAlbum)
{
    auto model = connectedModel();
    CorvelShareItem item;
    item.id = "it-1";
    item.kind = "file";
    model->addToSharedAlbum(item, "sp-drive", QStringLiteral("Drive")); // viewer
    model->addToSharedAlbum(item, "sp-missing", QStringLiteral("Missing"));
    EXPECT_FALSE(model->isBusy());

    ShareTranscript transcript(*model);
    model->addToSharedAlbum(item, "sp-gallery", QStringLiteral("Holidays"));
    settle(model);
    EXPECT_EQ(transcript.take(), (Lines{"isBusy=true", "errorMessage=none", "statusMessage=Adding to Holidays\u2026",
                                        "progress=none",
                                        "statusMessage=Added to Holidays without rewriting the original.",
                                        "isBusy=false", "progress=none"}));
    // The same item again: the first addition is known to the server by now, and the operation
    // ends with another text rather than an error.
    model->addToSharedAlbum(item, "sp-gallery", QStringLiteral("Holidays"));
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Already in Holidays.");
}

// A refresh has to stay where the user is. With one folder open the request must name that folder;
// listing the album's root would swap the items under an unchanged path.
TEST_F(ShareModelTest, ReloadCurrentFolderListsTheLastCrumb)
{
    auto model = connectedModel();
    model->openSpace("sp-gallery");
    settle(model);
    model->openFolder(model->items().at(1));
    settle(model);
    // The callable holds a shared pointer to the model, so the model lives at least as long as the
    // callable does.
    model->runOperation(QStringLiteral("Refreshing\u2026"), false, [model](ShareOperationPtr operation) {
        return model->reloadCurrentFolder(std::move(operation), "sp-gallery");
    });
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Up to date");
    EXPECT_EQ(ShareTranscript::itemIDs(model->items()), "[it-2]");
    QJsonArray lists = standin().requests("GET", "/api/spaces/sp-gallery/items");
    EXPECT_EQ(lists.last().toObject().value("query").toString(), "parent_id=it-folder");
}

TEST_F(ShareModelTest, OverviewFallsBackAndForgetsUnlistedAlbums)
{
    // The gallery's chosen cover is an older photo; "it-new" is its newest.
    QJsonObject newest{{"id", "it-new"}, {"kind", "file"}, {"name", "sunset.jpg"}, {"mime", "image/jpeg"},
                       {"size", 1024}, {"space_id", "sp-gallery"}, {"capture_time", qint64(1'800'000'000'000)},
                       {"preview_url", "/api/previews/it-new"}};
    QJsonArray items = standin().state().value("items").toArray();
    items.append(newest);
    // The state must be in place before connecting, since the connection's overview is what reads
    // it.
    standin().setState(QJsonObject{{"items", items}, {"covers", QJsonObject{{"sp-gallery", "it-1"}}}});
    auto model = connectedModel();
    // Folders do not count: the gallery's root holds it-1, it-folder and it-new, which makes 2.
    EXPECT_EQ(model->spaceItemCounts(), (ShareCountMap{{"sp-gallery", 2}, {"sp-drive", 0}}));
    ASSERT_EQ(model->spaceCoverItems().count("sp-gallery"), 1u);
    EXPECT_EQ(model->spaceCoverItems().at("sp-gallery").id, "it-1") << "the chosen cover";
    // Remembered so that the refresh can be shown to ask again, rather than reuse an earlier
    // answer.
    const int coverRequests = standin().requests("GET", "/api/spaces/sp-gallery/cover").size();

    // A failing cover request takes the newest candidate; an album gone from the list loses its entries.
    QJsonArray spaces{QJsonObject{{"id", "sp-gallery"}, {"name", "Holidays"}, {"role", "owner"}, {"kind", "gallery"}}};
    standin().setState(QJsonObject{{"spaces", spaces}});
    standin().addFault(QJsonObject{{"path", "/api/spaces/sp-gallery/cover"}, {"status", 500}, {"times", -1}});
    model->connectOrRefresh(); // refresh
    settle(model);
    EXPECT_GT(standin().requests("GET", "/api/spaces/sp-gallery/cover").size(), coverRequests) << "the refresh asked for the cover";
    EXPECT_EQ(model->spaceItemCounts(), (ShareCountMap{{"sp-gallery", 2}}));
    ASSERT_EQ(model->spaceCoverItems().size(), 1u);
    // it-1 was the cover until now. Without an answer from the server the choice falls to the
    // candidate with the latest date, here it-new with its capture time of 1,800,000,000,000.
    EXPECT_EQ(model->spaceCoverItems().at("sp-gallery").id, "it-new");
}

// The overview's reads as the request core makes them: with the session's cookie, retried once when
// transient, a lost session ended for good, and a root too large to decode on the GUI thread read
// whole all the same.
TEST_F(ShareModelTest, OverviewReadsCarryTheSessionAndFollowTheRetryRules)
{
    using std::chrono::milliseconds;
    const QJsonArray seeded = standin().state().value("items").toArray();
    QJsonArray manyPhotos; // about 500 KiB of listing, the newest last
    // Capture times rise by 1000 for each photo, so number 1199, the last in the listing, is the
    // newest. With the seeded photo the count becomes 1 + 1200 = 1201; a listing read only in part
    // would miss both the count and the cover.
    for (int n = 0; n < 1200; ++n)
        manyPhotos.append(QJsonObject{{"id", QStringLiteral("it-many-%1").arg(n)}, {"kind", "file"},
                                      {"name", QStringLiteral("IMG_%1_%2.jpg").arg(n).arg(QString(240, u'x'))},
                                      {"mime", "image/jpeg"}, {"size", 2048}, {"space_id", "sp-gallery"},
                                      {"capture_time", qint64(1'700'000'000'000) + qint64(n) * 1000}});
    const QJsonArray onePhoto{QJsonObject{{"id", "it-late"}, {"kind", "file"}, {"name", "late.jpg"}, {"mime", "image/jpeg"},
                                          {"size", 10}, {"space_id", "sp-gallery"}, {"capture_time", qint64(1'900'000'000'000)}}};
    const QString listing = QStringLiteral("/api/spaces/sp-gallery/items");
    struct Row {
        const char* name;
        QJsonArray added;     // root items added after the connection
        QJsonObject fault;    // on the album's listing
        std::int64_t count;   // the album's count afterwards
        const char* cover;    // and its cover
        int listings;         // listing requests of the run
        std::vector<milliseconds> pauses;
        bool signedIn;        // the session is still there afterwards
    } rows[] = {
        {"a root of about 500 KiB", manyPhotos, {}, 1201, "it-many-1199", 1, {}, true},
        {"503 once", onePhoto, {{"status", 503}}, 2, "it-late", 2, {milliseconds(750)}, true},
        {"cut midway once", onePhoto, {{"cut", true}, {"status", 200}, {"body", "{\"items\":[]}"}}, 2, "it-late", 2,
         {milliseconds(750)}, true},
        {"404 every time", onePhoto, {{"status", 404}, {"times", -1}}, 1, "it-1", 1, {}, true},
        {"401: the session ends, the album keeps its count", onePhoto, {{"status", 401}, {"times", -1}}, 1, "it-1", 1, {}, false},
    };
    // The added photo shows whether the listing got through. After a 503 the second request
    // succeeds and the count goes from 1 to 2 with it-late as cover. A 404 is not tried again, so
    // the count stays at 1 and it-1 remains the cover.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Also removes the previous row's faults; one with times -1 would otherwise spoil this
        // row's connection.
        standin().reset();
        auto model = connectedModel();
        // The known starting point: a row that ends with 1 has kept its old value, and any other
        // count was read anew.
        ASSERT_EQ(model->spaceItemCounts().at("sp-gallery"), 1);
        QJsonArray items = seeded;
        for (const QJsonValue& item : row.added)
            items.append(item);
        // Changed after the connection, so that the new items can reach the model through the
        // overview below and not earlier.
        standin().setState(QJsonObject{{"items", items}});
        if (!row.fault.isEmpty()) {
            QJsonObject fault = row.fault;
            fault.insert("path", listing);
            standin().addFault(fault);
        }
        // Copied before the run, because the 401 row removes the cookie from the jar and its
        // request is still checked against it.
        const std::optional<QByteArray> cookie = jarSessionCookie(model->client());
        ASSERT_TRUE(cookie);
        const qsizetype before = standin().requests("GET", listing).size();
        // Forgets the pauses of the connection, leaving those of this run for the comparison.
        clock->pauses.clear();

        model->loadSpaceOverview();
        settle(model);

        EXPECT_EQ(model->spaceItemCounts().at("sp-gallery"), row.count);
        ASSERT_EQ(model->spaceCoverItems().count("sp-gallery"), 1u);
        EXPECT_EQ(model->spaceCoverItems().at("sp-gallery").id, row.cover);
        const QJsonArray sent = standin().requests("GET", listing);
        EXPECT_EQ(sent.size() - before, row.listings);
        // Starts at the first request of this run and covers a retry too, which has to send the
        // same cookie as the first attempt.
        for (qsizetype i = before; i < sent.size(); ++i)
            EXPECT_EQ(headersOf(sent.at(i)).value("cookie").toString(), "__Host-corvel_session=" + QString::fromLatin1(*cookie));
        EXPECT_EQ(clock->pauses, row.pauses);
        EXPECT_EQ(jarSessionCookie(model->client()).has_value(), row.signedIn);
        // The other album was read after this one, as ever (without a session it is refused).
        EXPECT_EQ(standin().requests("GET", "/api/spaces/sp-drive/items").size(), 2);
    }
}

// The date of an item is its capture time, else its browser time, else its creation time. The last
// is in seconds and is scaled to milliseconds, so c becomes 1,700,000,000,000 and comes before e
// with 1,650,000,000,000.
TEST(ShareViewModelOrder, NewestFirstIsStableAndSaturates)
{
    auto item = [](std::string id, std::optional<std::int64_t> capture, std::optional<std::int64_t> mtime,
                   std::optional<std::int64_t> created) {
        CorvelShareItem i;
        i.id = std::move(id);
        i.kind = "file";
        i.captureTime = capture;
        i.browserMtime = mtime;
        i.createdAt = created;
        return i;
    };
    // e has a creation time of 5 as well, which must not be used while a browser time exists. f
    // and g are chosen so that the scaling by 1000 would overflow: a tenth of the limit times 1000
    // is a hundred times the limit.
    ShareItemList items = {
        item("a", std::nullopt, std::nullopt, std::nullopt),
        item("b", 1600000000000, std::nullopt, std::nullopt),
        item("c", std::nullopt, std::nullopt, 1700000000),
        item("d", std::nullopt, std::nullopt, std::nullopt),
        item("e", std::nullopt, 1650000000000, 5),
        item("f", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::max() / 10),
        item("g", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min() / 10),
    };
    ShareViewModel::sortNewestFirst(items);
    // a and d have no date and thus equal keys, so they keep their order from the input. A sort
    // that is not stable could swap them.
    EXPECT_EQ(ShareTranscript::itemIDs(items), "[f,c,e,b,a,d,g]");
    // Clamped to the limit; a wrapped product could turn the far future into the past, and signed
    // overflow is undefined.
    EXPECT_EQ(ShareViewModel::itemDateKey(items[0]), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ShareViewModel::itemDateKey(items.back()), std::numeric_limits<std::int64_t>::min());
}

// Pins down the small decisions that the overview and the album commands rest on, with one example
// on each side of a rule.
TEST(ShareViewModelRules, CoverCandidatesAndPermissions)
{
    CorvelShareItem folder;
    folder.kind = "folder";
    // The preview address is set on purpose: even with one, a folder must not become a cover.
    folder.previewURL = "/p";
    CorvelShareItem archive;
    archive.kind = "file";
    // Has neither a MIME type nor a preview, so the name's ending alone qualifies it, and in
    // capitals, which shows that case is ignored there.
    archive.name = "Trip.KESTRUM";
    CorvelShareItem document;
    document.kind = "file";
    document.name = "notes.txt";
    EXPECT_FALSE(ShareViewModel::isCoverCandidate(folder));
    EXPECT_TRUE(ShareViewModel::isCoverCandidate(archive));
    EXPECT_FALSE(ShareViewModel::isCoverCandidate(document));
    EXPECT_FALSE(ShareViewModel::coverCandidate({folder, document}));

    // The fields are id, name, kind and role. Roles are compared exactly, so "Owner" with a
    // capital does not grant what "owner" would.
    EXPECT_TRUE(ShareViewModel::canWrite({"s", "n", "gallery", "editor"}));
    EXPECT_FALSE(ShareViewModel::canWrite({"s", "n", "gallery", "Owner"}));
    // The role is the same in both lines, so the kind decides: "Photos" may have a cover and
    // "drive" may not.
    EXPECT_TRUE(ShareViewModel::canHaveCover({"s", "n", "Photos", "owner"}));
    EXPECT_FALSE(ShareViewModel::canHaveCover({"s", "n", "drive", "owner"}));
}

TEST_F(ShareModelTest, ReplacedOrClearedDownloadKeepsItsFile)
{
    // The file may still be open where it was handed to: only the location is let go.
    auto model = makeModel();
    const fs::path folder = stateDir.path() / "downloads";
    fs::create_directories(folder);
    const fs::path first = folder / "a.kestrum";
    const fs::path second = folder / "b.kestrum";
    for (const auto& p : {first, second})
        writeFile(p, std::string("x"));
    // The second call replaces a location and the third clears one, the two ways in which the
    // model lets go of a file.
    model->setDownloadedURL(first);
    model->setDownloadedURL(second);
    model->setDownloadedURL(std::nullopt);
    EXPECT_FALSE(model->downloadedURL());
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

// A pass-through that meets a lost session ends the session as the runner does (a preview is
// enough, as any call of the library is); an answer for a session that ended while it was on its
// way is dropped: the call fails with the cancellation error and writes nothing.
TEST_F(ShareModelTest, PassThroughsEndALostSessionAndDropAnswersOfAnEndedOne)
{
    // Runs a task to its end and returns the exception it ended with, or null on success, so that
    // one failure can be looked at in several ways. The task is moved from, so a named one must be
    // passed with std::move.
    auto failureOf = [](auto&& task) -> std::exception_ptr {
        try {
            run(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    CorvelShareItem photo;
    photo.id = "it-1";
    photo.kind = "file";
    auto model = connectedModel();
    // The epoch is compared as greater than this value, not as exactly one more, so the test does
    // not fix how many steps an ending takes.
    std::uint64_t epoch = model->sessionEpoch();
    int changes = 0;
    QObject::connect(model.get(), &ShareViewModel::sessionChanged, [&] { ++changes; });
    standin().expireSessions();
    const std::exception_ptr lost = failureOf(model->previewImageData(photo));
    // The caller gets the cancellation error and need not show anything; the reason is told once,
    // through the model's own error and status.
    EXPECT_TRUE(isCancellation(lost)) << shareErrorDescription(lost).toStdString();
    EXPECT_FALSE(model->isConnected());
    EXPECT_EQ(model->errorMessage().value_or("none").toStdString(), "Corvel Share session is not signed in.");
    EXPECT_EQ(model->statusMessage().toStdString(), "Failed");
    EXPECT_GT(model->sessionEpoch(), epoch);
    // One lost session is one change, even though the epoch, the connection and the messages are
    // all written for it.
    EXPECT_EQ(changes, 1);

    // The People answer of a session that signs out while it is held arrives afterwards.
    model = connectedModel();
    // Taken again because this is another view model with an epoch of its own.
    epoch = model->sessionEpoch();
    standin().addFault(QJsonObject{{"method", "GET"}, {"path", "/api/library/people"}, {"hold", "people"}});
    // The task starts at the call, so the request leaves without anybody awaiting it. It is kept
    // in a variable to be awaited after the sign-out.
    QCoro::Task<CorvelLibraryPeopleResponse> people = model->people();
    // Without this wait the sign-out could come before the request had reached the server, and no
    // late answer would be tested.
    ASSERT_TRUE(waitUntil([] { return standin().held().size() == 1; }));
    model->signOut();
    // Returns although the People reply is still held, so a sign-out does not wait for library
    // calls under way.
    settle(model);
    EXPECT_GT(model->sessionEpoch(), epoch);
    standin().release();
    const std::exception_ptr late = failureOf(std::move(people));
    EXPECT_TRUE(isCancellation(late)) << shareErrorDescription(late).toStdString();
    // The user ended this session, so the late answer must not leave an error behind, unlike the
    // lost session above.
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(model->statusMessage().toStdString(), "Not connected");
}

} // namespace
} // namespace quillfern::test
