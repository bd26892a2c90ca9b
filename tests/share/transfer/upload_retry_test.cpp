// Chunk PUTs that meet passing failures: retried with the capped pauses of the retry clock up to the
// attempt limit, the server keeping each chunk once; at the limit the upload ends with the last
// attempt's error and a record from which the next run resumes; refusals that cannot pass are sent
// once, a chunk of an upload the server calls gone is settled through the upload's status, and a
// cancel during a pause is a cancellation.
#include "upload_fixture.h"

#include <QTimer>

using namespace quillfern;
using namespace quillfern::test;
using std::chrono::milliseconds;

namespace {

const std::vector<milliseconds> kFourPauses{milliseconds(750), milliseconds(1500), milliseconds(3000), milliseconds(6000)};

} // namespace

TEST_F(UploadTest, PassingChunkFailuresBelowTheLimitAreRetriedAndEachChunkIsStoredOnce)
{
    struct Case {
        const char* name;
        std::vector<QJsonObject> faults; // on the PUT of chunk 1
        int putsOfChunk1;
        std::vector<milliseconds> pauses;
    };
    const QJsonObject on1{{"method", "PUT"}, {"path", ".*/chunks/1"}};
    auto rule = [&](QJsonObject extra) {
        QJsonObject r = on1;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            r.insert(it.key(), it.value());
        return r;
    };
    const std::vector<Case> cases{
        {"503 four times", {rule({{"status", 503}, {"times", 4}})}, 5, kFourPauses},
        {"429, 502, 504 and 408", {rule({{"status", 429}}), rule({{"status", 502}}), rule({{"status", 504}}), rule({{"status", 408}})},
         5, kFourPauses},
        {"425 once", {rule({{"status", 425}})}, 2, {milliseconds(750)}},
        {"500 twice", {rule({{"status", 500}, {"times", 2}})}, 3, {milliseconds(750), milliseconds(1500)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader uploader(client);
        for (const QJsonObject& fault : c.faults)
            standin().addFault(fault);
        std::filesystem::path file = makeFile("retry.jpg", 3 * kTestChunk - 9);

        CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));

        EXPECT_EQ(outcome.sha256, sha256OfFile(file));
        const QString id = onlyUploadId();
        EXPECT_EQ(standin().requests("PUT", "/api/uploads/" + id + "/chunks/1").size(), c.putsOfChunk1);
        EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}})); // the service handled each once
        EXPECT_EQ(serverUpload(id).value("sha256").toString().toStdString(), sha256OfFile(file));
        EXPECT_EQ(serverItems().size(), 1);
        EXPECT_EQ(clock->pauses, c.pauses);
        EXPECT_TRUE(noStagedChunkLeft());
    }
}

TEST_F(UploadTest, ChunkAnswerLateBeyondTheRequestTimeoutIsATimeoutAndRetried)
{
    CorvelShareClient client = connectedClient(milliseconds(1500));
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("slow.jpg", 2 * kTestChunk);
    standin().addFault({{"method", "PUT"}, {"path", ".*/chunks/0"}, {"delay", 4}});
    clock->pauses.clear();

    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));

    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    EXPECT_EQ(standin().requests("PUT", "/api/uploads/" + onlyUploadId() + "/chunks/0").size(), 2);
    EXPECT_EQ(clock->pauses, std::vector<milliseconds>{milliseconds(750)});
}

TEST_F(UploadTest, ChunkFailingAtEveryAttemptEndsWithTheLastErrorAndTheNextRunsResume)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("busy.mov", 4 * kTestChunk + 17, 5);
    standin().addFault({{"method", "PUT"}, {"path", ".*/chunks/2"}, {"status", 503}, {"times", 5}});
    clock->pauses.clear();

    auto error = shareErrorOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::badResponse);
    EXPECT_EQ(std::string(error->what()), "Corvel Share returned HTTP 503: chunk upload failed");
    const QString id = onlyUploadId();
    EXPECT_EQ(standin().requests("PUT", "/api/uploads/" + id + "/chunks/2").size(), 5);
    EXPECT_EQ(standin().requests("PUT", "/api/uploads/" + id + "/chunks/3").size(), 0);
    EXPECT_EQ(clock->pauses, kFourPauses); // none after the last attempt
    std::vector<CorvelUploadState> records = uploader.store().loadAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].uploadId, id.toStdString());
    EXPECT_EQ(records[0].phase, CorvelUploadPhase::uploading);
    EXPECT_EQ(records[0].confirmedBytes, 2 * kTestChunk);
    EXPECT_TRUE(noStagedChunkLeft());

    // The next run resumes through the server's status. Its chunk step finds every connection to
    // chunk 3 dropped: it gives up after the same number of attempts and keeps what it confirmed.
    standin().setState({{"upload_drop_chunks", QJsonObject{{"3", 1000}}}});
    clock->pauses.clear();
    std::exception_ptr lost = failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    try {
        std::rethrow_exception(lost);
    } catch (const CorvelTransportError& e) {
        EXPECT_EQ(e.kind(), CorvelTransportError::Kind::networkConnectionLost);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // The network layer may resend a dropped request on its own; the attempts that failed are five.
    EXPECT_GE(standin().requests("PUT", "/api/uploads/" + id + "/chunks/3").size(), 5);
    EXPECT_EQ(clock->pauses, kFourPauses);
    standin().setState({{"upload_drop_chunks", QJsonObject{}}});
    records = uploader.store().loadAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].uploadId, id.toStdString());
    EXPECT_EQ(records[0].confirmedBytes, 3 * kTestChunk);
    EXPECT_TRUE(noStagedChunkLeft());

    // The third run completes the same server upload; every chunk reached the service once.
    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    EXPECT_EQ(onlyUploadId(), id);
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}));
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 1);
    EXPECT_EQ(serverItems().size(), 1);
    EXPECT_EQ(uploader.store().loadAll().at(0).phase, CorvelUploadPhase::committed);
}

TEST_F(UploadTest, RefusalsThatCannotPassAreNotRetried)
{
    struct Case {
        int status;
        CorvelShareError::Case expected;
    };
    for (const Case& c : {Case{409, CorvelShareError::Case::badResponse}, Case{400, CorvelShareError::Case::badResponse},
                          Case{501, CorvelShareError::Case::badResponse}, Case{401, CorvelShareError::Case::notAuthenticated}}) {
        SCOPED_TRACE(c.status);
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader uploader(client);
        standin().addFault({{"method", "PUT"}, {"path", ".*/chunks/1"}, {"status", c.status}});
        std::filesystem::path file = makeFile("once.jpg", 2 * kTestChunk + 1);

        auto error = shareErrorOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), c.expected);
        if (c.expected == CorvelShareError::Case::badResponse) {
            EXPECT_EQ(error->status(), c.status);
        }
        const QString id = onlyUploadId();
        EXPECT_EQ(standin().requests("PUT", "/api/uploads/" + id + "/chunks/1").size(), 1);
        EXPECT_TRUE(clock->pauses.empty());
        EXPECT_EQ(standin().requests("GET", "/api/uploads/" + id).size(), 0); // no recovery either
        ASSERT_EQ(uploader.store().loadAll().size(), 1u);
        EXPECT_EQ(uploader.store().loadAll()[0].confirmedBytes, kTestChunk);
        // The chunk PUT leaves the client's session alone, also after a 401.
        EXPECT_TRUE(client.csrfToken().has_value());
    }
}

TEST_F(UploadTest, ChunkOfAnUploadTheServerCallsGoneIsSettledThroughItsStatusNotRetried)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("gone-once.jpg", 3 * kTestChunk);
    standin().addFault({{"method", "PUT"}, {"path", ".*/chunks/1"}, {"status", 404}});

    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    const QString id = onlyUploadId(); // the status showed the upload open: no new one was made
    EXPECT_EQ(standin().requests("GET", "/api/uploads/" + id).size(), 1);
    EXPECT_EQ(standin().requests("PUT", "/api/uploads/" + id + "/chunks/1").size(), 2);
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
    EXPECT_TRUE(clock->pauses.empty());
    EXPECT_EQ(serverItems().size(), 1);
}

TEST_F(UploadTest, CancelDuringARetryPauseIsACancellationAndTheNextRunResumes)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("pause.heic", 3 * kTestChunk);
    // Chunk 1's first answer comes late: the cancel arrives while it is in flight, so the upload stops
    // at the pause that would follow, without a second attempt.
    standin().addFault({{"method", "PUT"}, {"path", ".*/chunks/1"}, {"delay", 0.4}, {"status", 503}});
    clock->pauses.clear();
    platform::CancellationSource cancel;
    std::exception_ptr error = failureOf(uploader.uploadFile(
        file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(),
        [&](const QString& text, double) {
            if (text == QStringLiteral("Uploading 2/3\u2026"))
                QTimer::singleShot(100, [&cancel] { cancel.cancel(); });
        },
        cancel.token()));
    EXPECT_TRUE(isCancellation(error));
    const QString id = onlyUploadId();
    EXPECT_EQ(standin().requests("PUT", "/api/uploads/" + id + "/chunks/1").size(), 1);
    EXPECT_EQ(clock->pauses.size(), 1u);
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    EXPECT_EQ(uploader.store().loadAll()[0].confirmedBytes, kTestChunk);
    EXPECT_TRUE(noStagedChunkLeft());

    run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(serverItems().size(), 1);
}
