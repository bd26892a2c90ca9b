// The upload roads that settle an earlier attempt: chunk sizes the service may choose, a finalize that
// keeps failing, a commit the service reports but that must be confirmed first, a source that can no
// longer be read, the same content found under another source, and a source that changes under the
// upload.
#include "upload_fixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>

#include <chrono>
#include <thread>

using namespace quillfern;
using namespace quillfern::test;

namespace {

const char* const kPending = "The server has not confirmed this upload yet. Retry later; it will not create a second item.";

std::string textOf(const std::exception_ptr& e)
{
    if (!e)
        return "(no error)";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

class UploadRoadsTest : public UploadTest {
protected:
    // The service commits the upload but the finalize answer is lost and the status cannot be had:
    // the call ends pending with the record in `finalizing`.
    CorvelUploadState committedButUnconfirmed(CorvelShareUploader& uploader, const std::filesystem::path& file)
    {
        standin().setState({{"upload_drop_finalize_answers", 1}});
        standin().addFault({{"method", "GET"}, {"path", "/api/uploads/[^/]+"}, {"status", 503}, {"times", 2}});
        EXPECT_EQ(textOf(failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()))),
                  kPending);
        const std::vector<CorvelUploadState> records = uploader.store().loadAll();
        EXPECT_EQ(records.size(), 1u);
        EXPECT_EQ(serverItems().size(), 1);
        return records.empty() ? CorvelUploadState{} : records[0];
    }

    // An open upload whose chunk 1 was refused: the record holds chunk 0.
    CorvelUploadState interruptedUpload(CorvelShareUploader& uploader, const std::filesystem::path& file,
                                        CorvelUploadSource source = CorvelUploadSource::securityScoped())
    {
        standin().setState({{"upload_reject_chunks", QJsonObject{{"1", 1}}}});
        failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, source));
        const std::vector<CorvelUploadState> records = uploader.store().loadAll();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? CorvelUploadState{} : records[0];
    }
};

QJsonObject createAnswer(double chunkSize)
{
    return {{"method", "POST"}, {"path", "/api/uploads"}, {"status", 200},
            {"body", QJsonObject{{"upload_id", "up-chosen"}, {"chunk_size", chunkSize}, {"status", "open"}}}};
}

} // namespace

TEST_F(UploadRoadsTest, ChunkSizesOutsideOneByteTo16MiBAreRefusedBeforeAnyChunk)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    for (double chunkSize : {0.0, -1.0, 16777217.0}) {
        SCOPED_TRACE(chunkSize);
        uploader.store().removeAll();
        standin().addFault(createAnswer(chunkSize));
        auto error = shareErrorOf(uploader.uploadFile(makeFile("sized.jpg", 300), "sp-gallery", std::nullopt,
                                                      CorvelUploadSource::fileURL()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), CorvelShareError::Case::invalidResponse);
        EXPECT_EQ(error->payload(), "server returned an unreasonable chunk size");
        for (const auto& entry : standin().log())
            EXPECT_NE(entry.toObject().value("method").toString(), "PUT");
        ASSERT_EQ(uploader.store().loadAll().size(), 1u);
        EXPECT_FALSE(uploader.store().loadAll()[0].uploadId.has_value());
    }

    // The largest size the service may choose is taken.
    uploader.store().removeAll();
    standin().setState({{"upload_chunk_size", 16777216.0}});
    std::filesystem::path file = makeFile("large-chunks.jpg", 5000);
    EXPECT_EQ(run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL())).sha256, sha256OfFile(file));
    EXPECT_EQ(serverUpload(onlyUploadId()).value("chunk_size").toInteger(), 16777216);
}

TEST_F(UploadRoadsTest, FinalizeThatKeepsFailingIsRecoveredOnceThenPending)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("stuck.jpg", 3 * kTestChunk);
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 500}, {"times", -1}});

    EXPECT_EQ(textOf(failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()))), kPending);
    const QString id = onlyUploadId();
    EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), 2);
    EXPECT_EQ(standin().requests("GET", "/api/uploads/" + id).size(), 1);
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}})); // the recovery re-hashed, sent nothing
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 1);
    EXPECT_TRUE(serverItems().isEmpty());
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    EXPECT_EQ(uploader.store().loadAll()[0].phase, CorvelUploadPhase::finalizing);
}

TEST_F(UploadRoadsTest, CommitReportedByTheServerIsTrustedOnlyOnceConfirmed)
{
    enum class Expect { restarted, pending, signedOut, conflict };
    struct Case {
        const char* name;
        std::optional<int> viewStatus;      // the answer to the committed item's view
        bool otherDigest;                   // the status names another SHA-256
        Expect expect;
    };
    const std::vector<Case> cases{
        {"item gone", 404, false, Expect::restarted},
        {"item check fails", 503, false, Expect::pending},
        {"signed out at the check", 401, false, Expect::signedOut},
        {"another object", std::nullopt, true, Expect::conflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader uploader(client);
        std::filesystem::path file = makeFile("confirm.jpg", kTestChunk + 10);
        const CorvelUploadState before = committedButUnconfirmed(uploader, file);
        const QString id = onlyUploadId();
        const QString item = serverItems()[0].toString();
        if (c.viewStatus)
            standin().addFault({{"method", "GET"}, {"path", "/api/items/" + item + "/view"}, {"status", *c.viewStatus}, {"times", -1}});
        if (c.otherDigest)
            standin().setState({{"upload_status_overrides", QJsonObject{{id, QJsonObject{{"sha256", QString(64, 'a')}}}}}});

        std::exception_ptr failure;
        std::optional<CorvelUploadFinalizeOutcome> outcome;
        try {
            outcome = platform::waitForTask(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
        } catch (...) {
            failure = std::current_exception();
        }
        const std::vector<CorvelUploadState> records = uploader.store().loadAll();
        switch (c.expect) {
        case Expect::restarted:
            ASSERT_TRUE(outcome) << textOf(failure);
            EXPECT_EQ(outcome->sha256, sha256OfFile(file));
            EXPECT_EQ(serverUploads().size(), 2);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_NE(records[0].uploadKey, before.uploadKey);
            EXPECT_EQ(records[0].phase, CorvelUploadPhase::committed);
            break;
        case Expect::pending:
            EXPECT_EQ(textOf(failure), "The server could not confirm the previous result. Retry later.");
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].phase, CorvelUploadPhase::finalizing);
            EXPECT_GE(records[0].updatedAtMs, before.updatedAtMs);
            EXPECT_EQ(serverUploads().size(), 1);
            break;
        case Expect::signedOut:
            EXPECT_EQ(textOf(failure), "Corvel Share session is not signed in.");
            EXPECT_EQ(records, std::vector<CorvelUploadState>{before});
            EXPECT_TRUE(client.csrfToken().has_value()); // the check itself signs nobody out
            break;
        case Expect::conflict:
            EXPECT_EQ(textOf(failure), "Integrity check failed: same upload key resolved to a different object");
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(serverUploads().size(), 1);
            break;
        }
        EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), 1);
    }
}

TEST_F(UploadRoadsTest, SourceThatCanNoLongerBeReadKeepsAnOpenUploadAndForgetsACommittedOne)
{
    enum class Earlier { none, open, committed, committedOnServerOnly };
    struct Case {
        const char* name;
        Earlier earlier;
    };
    for (const Case& c : {Case{"no earlier upload", Earlier::none}, Case{"open upload", Earlier::open},
                          Case{"committed upload", Earlier::committed},
                          Case{"stored by the server, answer lost", Earlier::committedOnServerOnly}}) {
        SCOPED_TRACE(c.name);
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader uploader(client);
        std::filesystem::path file = makeFile("vanishing.jpg", 2 * kTestChunk, 21);
        const std::string digest = sha256OfFile(file);
        CorvelUploadState before;
        if (c.earlier == Earlier::open)
            before = interruptedUpload(uploader, file);
        else if (c.earlier == Earlier::committed)
            run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
        else if (c.earlier == Earlier::committedOnServerOnly)
            before = committedButUnconfirmed(uploader, file);
        const int createsBefore = standin().requests("POST", "/api/uploads").size();

        // The file goes away after its attributes were read, before it is hashed.
        std::exception_ptr failure;
        std::optional<CorvelUploadFinalizeOutcome> outcome;
        try {
            outcome = platform::waitForTask(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(),
                                                                [&](const QString& text, double) {
                                                                    if (text.startsWith("Preparing"))
                                                                        std::filesystem::remove(file);
                                                                }));
        } catch (...) {
            failure = std::current_exception();
        }
        const std::vector<CorvelUploadState> records = uploader.store().loadAll();
        const int creates = standin().requests("POST", "/api/uploads").size() - createsBefore;
        switch (c.earlier) {
        case Earlier::none:
            try {
                std::rethrow_exception(failure);
            } catch (const std::filesystem::filesystem_error& e) {
                EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(creates, 0);
            break;
        case Earlier::open:
            EXPECT_EQ(textOf(failure), "The original file is no longer readable (No such file or directory). "
                                       "The in-progress upload was kept and was not deleted.");
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].uploadKey, before.uploadKey);
            EXPECT_EQ(records[0].confirmedBytes, before.confirmedBytes);
            EXPECT_EQ(creates, 1); // asked under the same key
            EXPECT_EQ(serverUploads().size(), 1);
            break;
        case Earlier::committed:
            EXPECT_EQ(textOf(failure), "The original file is no longer readable (No such file or directory).");
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(creates, 0);
            break;
        case Earlier::committedOnServerOnly:
            ASSERT_TRUE(outcome) << textOf(failure);
            EXPECT_EQ(outcome->sha256, digest);
            EXPECT_EQ(outcome->itemId, serverItems()[0].toString().toStdString());
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].phase, CorvelUploadPhase::committed);
            EXPECT_EQ(records[0].itemId, outcome->itemId);
            EXPECT_EQ(serverItems().size(), 1);
            break;
        }
    }
}

TEST_F(UploadRoadsTest, SameContentFromAnotherSourceResumesTheFirstUploadUntilItIsCommitted)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path exported = makeFile("IMG_0001.HEIC", 3 * kTestChunk, 33);
    const CorvelUploadState first = interruptedUpload(uploader, exported, CorvelUploadSource::photoAsset("ASSET/L0/777"));
    std::filesystem::path picked = files.path() / "picked copy.heic";
    std::filesystem::copy_file(exported, picked);

    std::vector<QString> texts;
    run(uploader.uploadFile(picked, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(),
                            [&](const QString& text, double) { texts.push_back(text); }));
    const QString id = onlyUploadId();
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 2}, {2, 1}}));
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 1);
    EXPECT_NE(std::find(texts.begin(), texts.end(), QString::fromUtf8("Checking IMG_0001.HEIC on the server\u2026")), texts.end());
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    EXPECT_EQ(uploader.store().loadAll()[0].stateId, first.stateId);

    // Once committed, the same content sent again is a new upload under a new key.
    run(uploader.uploadFile(picked, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(serverUploads().size(), 2);
    EXPECT_EQ(serverItems().size(), 2);
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    EXPECT_NE(uploader.store().loadAll()[0].uploadKey, first.uploadKey);
}

TEST_F(UploadRoadsTest, SourceChangingUnderTheUploadStopsItWithoutMixingBytes)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);

    // Cut short after two chunks: the third cannot be read in full, the record keeps two.
    std::filesystem::path cut = makeFile("cut.mov", 4 * kTestChunk, 41);
    auto error = shareErrorOf(uploader.uploadFile(cut, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(),
                                                  [&](const QString& text, double) {
                                                      if (text == "Uploaded 2/4")
                                                          std::filesystem::resize_file(cut, 2 * kTestChunk + 10);
                                                  }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::integrity);
    EXPECT_EQ(error->payload(), "local file changed or ended during upload");
    const QString cutId = onlyUploadId();
    EXPECT_EQ(chunkPuts(cutId), (std::map<int, int>{{0, 1}, {1, 1}}));
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    EXPECT_EQ(uploader.store().loadAll()[0].confirmedBytes, 2 * kTestChunk);
    EXPECT_TRUE(noStagedChunkLeft());

    // Grown by one byte after it was hashed, when the server has lost the upload: the restart refuses
    // to start over with other bytes and the old record is gone.
    uploader.store().removeAll();
    std::filesystem::path grown = makeFile("grown.jpg", 2 * kTestChunk, 42);
    const CorvelUploadState before = interruptedUpload(uploader, grown);
    const int createsBefore = standin().requests("POST", "/api/uploads").size();
    standin().addFault({{"method", "GET"}, {"path", "/api/uploads/" + QString::fromStdString(*before.uploadId)}, {"status", 404}});
    error = shareErrorOf(uploader.uploadFile(grown, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(),
                                             [&](const QString& text, double) {
                                                 if (text.startsWith("Checking "))
                                                     std::filesystem::resize_file(grown, 2 * kTestChunk + 1);
                                             }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload(), "local file size changed before upload");
    EXPECT_TRUE(uploader.store().loadAll().empty());
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), createsBefore);
}

// An uploader that recognises committed sources (the view model's batches): the same source sent to
// the same place again is the stored item while that item exists, and a new one once it is gone.
TEST_F(UploadRoadsTest, RecognisingUploaderReturnsTheCommittedItemUntilItIsGone)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader::Options options;
    options.recognizeCommitted = true;
    CorvelShareUploader uploader(client, options);
    const std::filesystem::path file = makeFile("IMG_0002.HEIC", 2 * kTestChunk + 5, 34);
    const CorvelUploadFinalizeOutcome first =
        run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::photoAsset("ASSET/L0/778")));

    std::vector<QString> texts;
    const CorvelUploadFinalizeOutcome again =
        run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::photoAsset("ASSET/L0/778"),
                                [&](const QString& text, double) { texts.push_back(text); }));
    EXPECT_EQ(again, first);
    EXPECT_EQ(serverItems().size(), 1);
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 1);
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts.back().startsWith(QStringLiteral("Stored \u00b7 SHA-256 "))) << texts.back().toStdString();

    // Into another folder it is another upload.
    run(uploader.uploadFile(file, "sp-gallery", std::string("it-folder"), CorvelUploadSource::photoAsset("ASSET/L0/778")));
    EXPECT_EQ(serverItems().size(), 2);

    // Deleted on the server: uploaded afresh.
    run(client.deleteItem(*first.itemId));
    const CorvelUploadFinalizeOutcome fresh =
        run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::photoAsset("ASSET/L0/778")));
    EXPECT_NE(fresh.itemId, first.itemId);
    EXPECT_EQ(serverItems().size(), 3);
}

// A look-up of the stored item that meets a passing failure (a server error, too many requests, a
// connection that ends without an answer or in the middle of one) asks again after the request core's
// pauses. While the service cannot answer at all, nothing is sent: the file fails as unconfirmed, the
// record stays, and the next run that gets an answer recognises the item. One item per content.
TEST_F(UploadRoadsTest, RecognisingUploaderSendsNothingAgainUntilTheItemLookUpAnswers)
{
    using namespace std::chrono_literals;
    const std::vector<std::chrono::milliseconds> everyPause{750ms, 1500ms, 3000ms, 6000ms};
    struct Case {
        const char* name;
        QJsonObject once;        // a fault of the first look-up only
        QJsonObject unavailable; // else what every look-up of the run meets
    } cases[] = {
        {"one service error", {{"status", 503}, {"body", "<html><body>busy</body></html>"}}, {}},
        {"one dropped connection", {{"drop", true}}, {}},
        {"one answer cut short", {{"status", 200}, {"body", QString(4000, 'x')}, {"cut", true}}, {}},
        {"service unavailable for the run", {}, {{"status", 503}}},
        {"too many requests for the run", {}, {{"status", 429}}},
        {"no answer for the run", {}, {{"drop", true}}},
        // Answers that will not pass by asking again, yet say nothing of the item: asked once.
        {"a bad request", {}, {{"status", 400}}},
        {"a redirect without its target", {}, {{"status", 302}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader::Options options;
        options.recognizeCommitted = true;
        CorvelShareUploader uploader(client, options);
        const std::filesystem::path file = makeFile("IMG_0003.HEIC", kTestChunk + 7, 35);
        const auto upload = [&] {
            return uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::photoAsset("ASSET/L0/779"));
        };
        const CorvelUploadFinalizeOutcome first = run(upload());
        ASSERT_TRUE(first.itemId);
        const std::vector<CorvelUploadState> before = uploader.store().loadAll();
        ASSERT_EQ(before.size(), 1u);

        const QString view = "/api/items/" + QString::fromStdString(*first.itemId) + "/view";
        if (!c.once.isEmpty()) {
            QJsonObject rule = c.once;
            rule["method"] = "GET";
            rule["path"] = view;
            standin().addFault(rule);
            EXPECT_EQ(run(upload()), first);
            // Asked again (the network layer itself sends a request again once when a kept
            // connection closes before its answer, the client after its first pause otherwise).
            EXPECT_GE(standin().requests("GET", view).size(), 2);
            EXPECT_LE(clock->pauses.size(), 1u);
        } else {
            standin().setState({{"item_view_unavailable", c.unavailable}});
            auto error = shareErrorOf(upload());
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), CorvelShareError::Case::uploadPending);
            EXPECT_EQ(error->payload(), "The server could not confirm the previous result. Retry later.");
            const int status = c.unavailable.value("status").toInt();
            if (status == 400 || status == 302) {
                EXPECT_EQ(standin().requests("GET", view).size(), 1);
                EXPECT_TRUE(clock->pauses.empty());
            } else {
                EXPECT_GE(standin().requests("GET", view).size(), 5);
                EXPECT_EQ(clock->pauses, everyPause); // five attempts
            }
            const std::vector<CorvelUploadState> kept = uploader.store().loadAll();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].stateId, before[0].stateId);
            EXPECT_EQ(kept[0].phase, CorvelUploadPhase::committed);
            EXPECT_EQ(kept[0].itemId, first.itemId);

            standin().setState({{"item_view_unavailable", QJsonValue::Null}});
            EXPECT_EQ(run(upload()), first);
        }
        EXPECT_EQ(serverItems().size(), 1);
        EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 1);
        ASSERT_EQ(uploader.store().loadAll().size(), 1u);
        EXPECT_EQ(uploader.store().loadAll()[0].itemId, first.itemId);
    }
}

// A refused look-up (the item is no longer this account's to reach there) uploads the source afresh:
// one new item, never more. The earlier record stays until the new upload commits, so a fresh upload
// cut short is resumed by the next run, which ends with that one new item and its record alone.
TEST_F(UploadRoadsTest, RecognisingUploaderReplacesARefusedItemOnceAndKeepsItsRecordUntilThen)
{
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "fresh upload cancelled" : "fresh upload completes");
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader::Options options;
        options.recognizeCommitted = true;
        CorvelShareUploader uploader(client, options);
        const std::filesystem::path file = makeFile("IMG_0005.HEIC", 2 * kTestChunk + 3, 37);
        const auto upload = [&](CorvelUploadProgress progress = {}, platform::CancellationToken cancel = {}) {
            return uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::photoAsset("ASSET/L0/781"),
                                       std::move(progress), std::move(cancel));
        };
        const CorvelUploadFinalizeOutcome first = run(upload());
        ASSERT_TRUE(first.itemId);
        const std::vector<CorvelUploadState> earlier = uploader.store().loadAll();
        ASSERT_EQ(earlier.size(), 1u);
        const QString view = "/api/items/" + QString::fromStdString(*first.itemId) + "/view";
        standin().addFault({{"method", "GET"}, {"path", view}, {"status", 403}});

        if (cancelled) {
            platform::CancellationSource cancel;
            const std::exception_ptr failure = failureOf(upload(
                [&](const QString& text, double) {
                    if (text.startsWith("Uploaded 1/"))
                        cancel.cancel();
                },
                cancel.token()));
            EXPECT_TRUE(isCancellation(failure)) << textOf(failure);
            std::vector<CorvelUploadState> records = uploader.store().loadAll();
            ASSERT_EQ(records.size(), 2u);
            std::erase(records, earlier[0]);
            ASSERT_EQ(records.size(), 1u) << "the earlier record is kept as it was";
            EXPECT_NE(records[0].phase, CorvelUploadPhase::committed);
            EXPECT_EQ(serverItems().size(), 1);
        }
        const CorvelUploadFinalizeOutcome fresh = run(upload());
        EXPECT_EQ(standin().requests("GET", view).size(), 1);
        EXPECT_NE(fresh.itemId, first.itemId);
        EXPECT_EQ(fresh.sha256, sha256OfFile(file));
        EXPECT_EQ(serverItems().size(), 2);
        EXPECT_EQ(serverUploads().size(), 2);
        const std::vector<CorvelUploadState> records = uploader.store().loadAll();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].phase, CorvelUploadPhase::committed);
        EXPECT_EQ(records[0].itemId, fresh.itemId);

        // And that new item is what the next run recognises.
        EXPECT_EQ(run(upload()), fresh);
        EXPECT_EQ(serverItems().size(), 2);
    }
}

// Cancel stops a look-up of a stored item that the service does not answer, on each road that makes
// one: recognising an earlier upload, confirming a commit the service reports, and recovering a source
// that can no longer be read. The upload ends as cancelled while the request is still unanswered (the
// client would wait 60 s for it), and the record stays as it was for the next run.
TEST_F(UploadRoadsTest, CancelStopsAnUnansweredItemLookUpOnEveryRoad)
{
    enum class Road { recognition, confirmation, recovery };
    struct Case {
        const char* name;
        Road road;
    } cases[] = {
        {"recognising an earlier upload", Road::recognition},
        {"confirming a reported commit", Road::confirmation},
        {"recovering an unreadable source", Road::recovery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader::Options options;
        options.recognizeCommitted = c.road == Road::recognition;
        CorvelShareUploader uploader(client, options);
        const std::filesystem::path file = makeFile("IMG_0004.HEIC", kTestChunk + 9, 36);
        if (c.road == Road::recognition)
            run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
        else
            committedButUnconfirmed(uploader, file);
        const std::vector<CorvelUploadState> before = uploader.store().loadAll();
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(serverItems().size(), 1);

        const QString view = "/api/items/" + serverItems()[0].toString() + "/view";
        standin().addFault({{"method", "GET"}, {"path", view}, {"hold", "view"}});
        platform::CancellationSource cancel;
        QElapsedTimer sinceCancel;
        QTimer poll;
        poll.setInterval(50);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!cancel.isCancelled() && !standin().held().isEmpty()) {
                sinceCancel.start();
                cancel.cancel();
            }
        });
        poll.start();
        // Should Cancel not end the look-up, the held request is let go well before the client's own
        // timeout, and the upload then succeeds instead of ending as cancelled.
        QTimer letGo;
        letGo.setSingleShot(true);
        QObject::connect(&letGo, &QTimer::timeout, [&] { standin().release(); });
        letGo.start(30000);
        std::exception_ptr failure = failureOf(uploader.uploadFile(
            file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(),
            [&](const QString& text, double) {
                if (c.road == Road::recovery && text.startsWith("Preparing"))
                    std::filesystem::remove(file);
            },
            cancel.token()));
        poll.stop();
        letGo.stop();
        EXPECT_TRUE(cancel.isCancelled());
        EXPECT_TRUE(isCancellation(failure)) << textOf(failure);
        EXPECT_EQ(standin().held().size(), 1) << "the upload did not wait for the answer";
        if (sinceCancel.isValid()) {
            EXPECT_LT(sinceCancel.elapsed(), 10000);
        }
        standin().release();
        EXPECT_EQ(standin().requests("GET", view).size(), 1);
        EXPECT_EQ(uploader.store().loadAll(), before);
        EXPECT_EQ(serverItems().size(), 1);
    }
}

// A batch reads its next file ahead. That read is used only for the file as it still is: one rewritten
// in the same size after it was read ahead is sent as it is now, one left alone as it was read, and a
// file removed after it was read ahead fails as an unread one does.
TEST_F(UploadRoadsTest, FileReadAheadIsSentOnlyAsItStillIs)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path rewritten = makeFile("rewritten.jpg", 1000, 51);
    std::filesystem::path kept = makeFile("kept.jpg", 1200, 52);
    std::filesystem::path removed = makeFile("removed.jpg", 1300, 53);
    // Files changed within the last second or so are never trusted to be unchanged by their times.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    uploader.prepare(rewritten);
    uploader.prepare(kept);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the reads ahead are done by now
    writeFile(rewritten, patternBytes(1000, 61));

    for (const auto& file : {rewritten, kept}) {
        SCOPED_TRACE(file.filename().string());
        const CorvelUploadFinalizeOutcome outcome =
            run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
        EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    }
    EXPECT_EQ(serverItems().size(), 2);

    uploader.prepare(removed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove(removed);
    std::exception_ptr error =
        failureOf(uploader.uploadFile(removed, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_NE(textOf(error).find("removed.jpg"), std::string::npos) << textOf(error);
    EXPECT_EQ(serverItems().size(), 2);
}
