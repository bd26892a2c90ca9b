// The upload roads against the stand-in: fresh uploads, resume after a refused chunk, a changed file,
// a lost finalize answer, lost create answers (adopted only with a usable chunk size), restarts,
// bounded recovery, locks and cancellation.
#include "upload_fixture.h"

#include "quillfern/share/upload_locks.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <sys/stat.h>

using namespace quillfern;
using namespace quillfern::test;

namespace {

// Returns just the permission bits. A failed stat is reported as a non-fatal failure naming the
// path, and because the struct starts zeroed the result is then 0, which also fails a comparison
// with an expected mode.
unsigned modeOf(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and the setuid, setgid and sticky bits, so a folder with
    // st_mode 040700 compares equal to 0700.
    return st.st_mode & 0777;
}

// Gets at the message by rethrowing, since an exception_ptr cannot be read directly. The pointer
// must not be null, and an exception that does not derive from std::exception passes out of this
// function.
std::string shareText(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

} // namespace

TEST_F(UploadTest, FreshUploadsSendEveryChunkWithItsHashAndCommit)
{
    // The sizes sit on the chunking edges: an empty file, an exact multiple with no tail, and a
    // tail of a single byte.
    for (std::size_t size : {std::size_t(0), std::size_t(2 * kTestChunk), std::size_t(2 * kTestChunk + 1)}) {
        // Each size starts from a reset service, because the checks below expect exactly one
        // upload and one record.
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader uploader(client);
        std::filesystem::path file = makeFile("photo-" + std::to_string(size) + ".jpg", size, std::uint32_t(size + 3));
        std::vector<std::pair<QString, double>> progress;
        std::vector<unsigned> stagedModes; // of the staging folder, then of each chunk staged for sending
        CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(
            file, "sp-gallery", std::string("it-folder"), CorvelUploadSource::securityScoped(),
            [&](const QString& text, double f) {
                // The callback runs while the upload is under way, so the staging folder can be
                // examined at the moment a chunk lies in it. After the call returns there would be
                // nothing left to measure.
                progress.emplace_back(text, f);
                if (text.startsWith("Uploading ")) {
                    stagedModes.push_back(modeOf(uploader.stagingDirectory()));
                    // Names already in stagedAtStart are skipped, so files that do not stem from
                    // this upload cannot disturb the list of modes.
                    for (const auto& e : std::filesystem::directory_iterator(uploader.stagingDirectory()))
                        if (!stagedAtStart.count(e.path().filename().string()))
                            stagedModes.push_back(modeOf(e.path()));
                }
            }));

        // The digest is computed from the file on disk, apart from the uploader, and then held
        // against the outcome, the server's upload and the final progress text.
        const std::string digest = sha256OfFile(file);
        EXPECT_EQ(outcome.sha256, digest);
        const QString id = onlyUploadId();
        const QJsonObject upload = serverUpload(id);
        EXPECT_EQ(upload.value("status").toString(), "committed");
        EXPECT_EQ(upload.value("sha256").toString().toStdString(), digest);
        EXPECT_EQ(outcome.itemId, upload.value("item_id").toString().toStdString());
        const QJsonObject body = upload.value("create_body").toObject();
        EXPECT_EQ(body.value("parent_id").toString(), "it-folder");
        EXPECT_EQ(body.value("mime").toString(), "image/jpeg");
        EXPECT_EQ(body.value("size").toInteger(), qint64(size));

        // Every chunk PUT carried the SHA-256 of its body; the create carried the record's key.
        const QJsonArray puts = standin().log();
        int chunkCount = 0;
        for (const auto& entry : puts) {
            const QJsonObject e = entry.toObject();
            if (e.value("method").toString() == "PUT") {
                ++chunkCount;
                // The left side is what the client claimed, the right side is the hash of the body
                // that arrived, so a header computed over other bytes than those sent would show
                // up here.
                EXPECT_EQ(e.value("headers").toObject().value("x-chunk-sha256").toString(), e.value("body_sha256").toString());
                EXPECT_EQ(e.value("headers").toObject().value("content-type").toString(), "application/octet-stream");
            }
        }
        // Rounds up: for 2 * kTestChunk + 1 bytes the sum is 3 * kTestChunk, giving 3. Zero bytes
        // need their own case because the formula would give 0, while an empty file is still sent
        // as one empty chunk.
        EXPECT_EQ(chunkCount, size == 0 ? 1 : int((size + kTestChunk - 1) / kTestChunk));
        const QString key = upload.value("key").toString();
        std::vector<CorvelUploadState> records = uploader.store().loadAll();
        // Fatal on purpose, since records[0] is read straight after and must exist.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].uploadKey, key.toStdString());
        EXPECT_EQ(records[0].phase, CorvelUploadPhase::committed);
        EXPECT_EQ(records[0].confirmedBytes, std::int64_t(size));

        // front() and back() on an empty vector are undefined, so the test has to stop here if no
        // progress was reported.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().first, QString::fromStdString("Preparing " + file.filename().string() + "\u2026"));
        EXPECT_EQ(progress.back().first, QString::fromStdString("Stored \u00b7 SHA-256 " + digest.substr(0, 12) + "\u2026"));
        EXPECT_DOUBLE_EQ(progress.back().second, 1.0);
        EXPECT_TRUE(noStagedChunkLeft());
        // Builds the expected modes from the messages received: one folder at 0700 and one file at
        // 0600 for each "Uploading " text. Three such messages give six entries. A chunk left over
        // from an earlier step would add another entry and break the comparison, so this also
        // checks that only one chunk is staged at a time.
        std::vector<unsigned> privateModes;
        for (std::size_t i = 0; i < progress.size(); ++i)
            if (progress[i].first.startsWith("Uploading "))
                privateModes.insert(privateModes.end(), {0700u, 0600u});
        EXPECT_EQ(stagedModes, privateModes);
    }
}

TEST_F(UploadTest, RefusedChunkIsSentAgainByTheNextAttemptAndNothingElseIs)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    // Five full chunks and a tail of 100 bytes make six chunks, numbered 0 to 5.
    std::filesystem::path file = makeFile("clip.mov", 5 * kTestChunk + 100);
    // The key is the chunk index and the value is how often it is refused, so chunk 2 fails once
    // and is accepted when sent again.
    standin().setState({{"upload_reject_chunks", QJsonObject{{"2", 1}}}});

    std::exception_ptr first = failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    // Rethrowing is how the type and status of the stored exception are examined. The catch-all
    // turns an exception of another type into a test failure with its text instead of letting it
    // escape.
    try {
        std::rethrow_exception(first);
    } catch (const CorvelShareError& e) {
        EXPECT_EQ(e.errorCase(), CorvelShareError::Case::badResponse);
        EXPECT_EQ(e.status(), 422);
    } catch (...) {
        ADD_FAILURE() << shareText(first);
    }
    std::vector<CorvelUploadState> records = uploader.store().loadAll();
    ASSERT_EQ(records.size(), 1u);
    // Chunks 0 and 1 were accepted, so the confirmed count ends exactly where the refused chunk 2
    // begins. That is the point from which the next attempt continues.
    EXPECT_EQ(records[0].confirmedBytes, 2 * kTestChunk);
    EXPECT_EQ(records[0].phase, CorvelUploadPhase::uploading);

    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    const QString id = onlyUploadId();
    // Counts cover both attempts. Chunk 2 has two PUTs, the refused one and the repeat; a count of
    // 2 for chunk 0 or 1 would mean the resume had started over.
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 2}, {3, 1}, {4, 1}, {5, 1}}));
    EXPECT_EQ(serverItems().size(), 1);
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 1); // the second attempt asked for the status
}

TEST_F(UploadTest, FileChangedBetweenAttemptsStartsANewUploadWithoutOldChunks)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("edit.heic", 3 * kTestChunk, 7);
    standin().setState({{"upload_reject_chunks", QJsonObject{{"1", 1}}}});
    // Chunk 1 is refused, so this attempt leaves an unfinished upload on the server that holds
    // chunk 0 of the old content.
    failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::photoAsset("ASSET/L0/001")));
    // The id and key have to be read now, while there is only one upload. After the second attempt
    // there are two.
    const QString oldId = onlyUploadId();
    const std::string oldKey = serverUpload(oldId).value("key").toString().toStdString();

    // A comparison of sizes cannot tell the two versions apart. Resuming on that basis would join
    // the old chunk 0 to the new chunks 1 and 2.
    writeFile(file, patternBytes(3 * kTestChunk, 8)); // same size, other bytes
    CorvelUploadFinalizeOutcome outcome =
        run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::photoAsset("ASSET/L0/001")));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));

    const QJsonObject all = serverUploads();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(serverUpload(oldId).value("status").toString(), "aborted");
    // These are the PUTs of the first attempt alone, the refused one included, so the second
    // attempt sent nothing to the old upload.
    EXPECT_EQ(chunkPuts(oldId), (std::map<int, int>{{0, 1}, {1, 1}}));
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it.key() == oldId)
            continue;
        // The key must change with the content, because a create with a known key leads back to
        // the upload that already belongs to it.
        EXPECT_NE(it.value().toObject().value("key").toString().toStdString(), oldKey);
        EXPECT_EQ(chunkPuts(it.key()), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
        EXPECT_EQ(it.value().toObject().value("sha256").toString().toStdString(), sha256OfFile(file));
    }
    std::vector<CorvelUploadState> records = uploader.store().loadAll();
    // The new upload's record takes the place of the old one; the two are not kept side by side.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].uploadKey, oldKey);
}

TEST_F(UploadTest, LostFinalizeAnswerIsRecognisedWithoutASecondItem)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("still.png", kTestChunk + 5);

    // The answer is lost and the status cannot be had either: the call ends pending, the record waits.
    standin().setState({{"upload_drop_finalize_answers", 1}});
    // The fault ends after two uses, which is what lets a later status query reach the upload's
    // real state.
    standin().addFault({{"method", "GET"}, {"path", "/api/uploads/[^/]+"}, {"status", 503}, {"times", 2}});
    std::exception_ptr pending = failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    EXPECT_EQ(shareText(pending), "The server has not confirmed this upload yet. Retry later; it will not create a second item.");
    std::vector<CorvelUploadState> records = uploader.store().loadAll();
    ASSERT_EQ(records.size(), 1u);
    // The saved phase tells the next attempt that a finalize may already have gone through, so it
    // has to ask before doing anything that could commit again.
    EXPECT_EQ(records[0].phase, CorvelUploadPhase::finalizing);

    // The next attempt asks the server, finds the committed item and confirms it.
    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    EXPECT_EQ(serverItems().size(), 1);
    EXPECT_EQ(outcome.itemId, serverItems()[0].toString().toStdString());
    const QString id = onlyUploadId();
    // One finalize over both attempts shows that the second one settled the upload from its
    // status. The single view request below is how it confirmed the committed item.
    EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), 1);
    EXPECT_EQ(standin().requests("GET", "/api/items/" + serverItems()[0].toString() + "/view").size(), 1);
    EXPECT_EQ(uploader.store().loadAll().at(0).phase, CorvelUploadPhase::committed);

    // Within one call: the lost answer is settled by the status at once.
    std::filesystem::path second = makeFile("second.png", 10, 9);
    // Only the finalize answer is lost this time and status queries work, so the same call can
    // still end in success.
    standin().setState({{"upload_drop_finalize_answers", 1}});
    EXPECT_EQ(run(uploader.uploadFile(second, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL())).sha256,
              sha256OfFile(second));
    // One item for still.png and one for second.png; neither lost answer led to a duplicate.
    EXPECT_EQ(serverItems().size(), 2);
}

TEST_F(UploadTest, LostCreateAnswersLeaveAnUploadThatTheNextAttemptAdopts)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("lost.jpg", 2 * kTestChunk + 3);
    standin().setState({{"upload_drop_create_answers", 100}});
    failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_GE(standin().requests("POST", "/api/uploads").size(), 5); // every attempt sent the same key
    EXPECT_EQ(serverUploads().size(), 1);
    std::vector<CorvelUploadState> records = uploader.store().loadAll();
    ASSERT_EQ(records.size(), 1u);
    // No answer arrived, so the client does not know the id. The upload key in the record is its
    // only link to the upload on the server.
    EXPECT_FALSE(records[0].uploadId.has_value());
    // A copy, kept so that the key can be compared after several further attempts have rewritten
    // the record.
    const CorvelUploadState lost = records[0];
    const QString id = onlyUploadId();

    // A cancel before the create is sent again is a cancellation, and nothing is sent.
    const int createsBefore = standin().requests("POST", "/api/uploads").size();
    std::exception_ptr cancelled = uploadCancelledAt(uploader, file, "Checking ");
    EXPECT_TRUE(isCancellation(cancelled)) << shareText(cancelled);
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), createsBefore);

    // The re-sent create is lost too: the same key waits for the next attempt.
    std::exception_ptr pending = failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(shareText(pending), "The upload identity is not confirmed yet. Retry later; the original upload key will be reused.");
    // A fresh key at this point would cut the tie to the upload that the server already holds and
    // lead to a second one.
    EXPECT_EQ(uploader.store().loadAll().at(0).uploadKey, lost.uploadKey);
    standin().setState({{"upload_drop_create_answers", 0}});

    // An answer with an absurd chunk size is not taken over.
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads"}, {"status", 200},
                        {"body", QJsonObject{{"upload_id", id}, {"chunk_size", 0}, {"status", "open"}}}});
    // The faked answer carries the right id and an open status, so the chunk size of 0 is the only
    // ground for refusing it.
    auto refused = shareErrorOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload(), "server returned an unreasonable chunk size");
    // The id must not be saved from a refused answer. The record stays as it was, so the next
    // attempt sends the create again under the same key.
    EXPECT_FALSE(uploader.store().loadAll().at(0).uploadId.has_value());

    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    EXPECT_EQ(onlyUploadId(), id); // the server upload the lost answers made, and no other
    EXPECT_EQ(serverUpload(id).value("status").toString(), "committed");
    // The file makes three chunks, the last of 3 bytes. Each was sent once, because none of the
    // earlier attempts got past the create.
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(uploader.store().loadAll().at(0).uploadId, id.toStdString());
    for (const auto& create : standin().requests("POST", "/api/uploads"))
        EXPECT_EQ(headersOf(create).value("x-corvel-upload-key").toString().toStdString(), lost.uploadKey);
}

TEST_F(UploadTest, RecordLeftAtItsFirstSaveIsSettledThroughItsKeyWithoutResendingOrASecondItem)
{
    // A one-chunk upload saves its record before the create and next after the finalize. A run that
    // stops in between (killed after its chunk, or after its finalize) leaves the record as first
    // saved: no upload id, nothing confirmed. The next run settles it through the upload key.
    struct Case {
        const char* name;
        bool finalized;
        // The 3 is made of two finalizes refused with 503 in the first run and one that succeeds
        // in the next. The 1 is the first run's own finalize, since the next run finds the upload
        // committed.
        int finalizes; // the first run's finalize attempts, then the next run's
    };
    for (const Case& c : {Case{"stopped after the chunk", false, 3}, Case{"stopped after the finalize", true, 1}}) {
        SCOPED_TRACE(c.name);
        resetService();
        CorvelShareClient client = connectedClient();
        CorvelShareUploader uploader(client);
        std::filesystem::path file = makeFile("first-save.jpg", kTestChunk - 7, 4);
        if (!c.finalized) // both finalize attempts of the first run are refused: the upload stays open
            standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 503}, {"times", 2}});
        if (c.finalized)
            run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
        else
            failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
        std::vector<CorvelUploadState> records = uploader.store().loadAll();
        ASSERT_EQ(records.size(), 1u);
        CorvelUploadState first = records[0];
        // Winds the record back to its first save by clearing what later steps fill in. The upload
        // key and the state id are left alone, so the save replaces the same record and the next
        // run sends the same key.
        first.phase = CorvelUploadPhase::creating;
        first.uploadId.reset();
        first.chunkSize = 0;
        first.confirmedBytes = 0;
        first.itemId.reset();
        first.serverSha256.reset();
        uploader.store().save(first);
        // Read before the next run, so that the checks afterwards can tell the same upload from a
        // new one.
        const QString id = onlyUploadId();

        CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));

        EXPECT_EQ(outcome.sha256, sha256OfFile(file));
        EXPECT_EQ(onlyUploadId(), id);
        ASSERT_EQ(serverItems().size(), 1);
        EXPECT_EQ(outcome.itemId, serverItems()[0].toString().toStdString());
        EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 2); // the same key again
        EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}}));           // the stored chunk is not sent again
        EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), c.finalizes);
        records = uploader.store().loadAll();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].phase, CorvelUploadPhase::committed);
        EXPECT_EQ(records[0].itemId, outcome.itemId);
    }
}

TEST_F(UploadTest, StatusNotFoundRestartsOnceUnderANewKeyAndRecoveryIsBounded)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("gone.mov", 2 * kTestChunk);
    standin().setState({{"upload_reject_chunks", QJsonObject{{"1", 1}}}});
    failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    const QString oldId = onlyUploadId();
    // Noted before the restart, to show afterwards that the record was replaced and not carried
    // on.
    const std::string oldState = uploader.store().loadAll().at(0).stateId;

    // The path names the old upload and the fault works once, so just the next status query for it
    // reports the upload as gone. The upload made by the restart is not affected.
    standin().addFault({{"method", "GET"}, {"path", "/api/uploads/" + oldId}, {"status", 404}, {"times", 1}});
    run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(serverUploads().size(), 2);
    EXPECT_EQ(chunkPuts(oldId), (std::map<int, int>{{0, 1}, {1, 1}})); // nothing more went to the old upload
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    EXPECT_NE(uploader.store().loadAll()[0].stateId, oldState);

    // A server that loses every upload: one restart, then the call ends pending instead of looping.
    std::filesystem::path other = makeFile("lossy.mov", kTestChunk, 4);
    // A count of -1 keeps the fault in force, so the restarted upload meets the same 404 as the
    // first one. Without a limit on restarts the call would go round for ever.
    standin().addFault({{"method", "PUT"}, {"path", ".*/chunks/.*"}, {"status", 404}, {"times", -1}});
    standin().addFault({{"method", "GET"}, {"path", "/api/uploads/[^/]+"}, {"status", 404}, {"times", -1}});
    // The creates of gone.mov are in the same log, so only the difference from this count belongs
    // to the second file.
    const int createsBefore = standin().requests("POST", "/api/uploads").size();
    std::exception_ptr error = failureOf(uploader.uploadFile(other, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    EXPECT_EQ(shareText(error), "The server has not confirmed this upload yet. Retry later; it will not create a second item.");
    // The two creates are the original one and that of the single restart.
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size() - createsBefore, 2);
    EXPECT_TRUE(noStagedChunkLeft());
}

TEST_F(UploadTest, ChunkRedirectIsNotFollowed)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("moved.jpg", 100);
    // The redirect points at the separate media service, whose own log would show a request if the
    // client followed it with the chunk.
    standin().addFault({{"method", "PUT"}, {"path", ".*/chunks/0"}, {"redirect", "media:/media/steal"}});
    std::exception_ptr error = failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        // The redirect status itself reaches the caller as the error.
        EXPECT_EQ(e.status(), 302);
    } catch (...) {
        ADD_FAILURE() << shareText(error);
    }
    EXPECT_EQ(standin().log("media").size(), 0);
}

// Runs one upload under the lock for its key. The key, path and token are taken by value so that
// they live in the coroutine across its suspensions, while the objects behind the three pointers
// must outlive the task.
QCoro::Task<CorvelUploadFinalizeOutcome> lockedUpload(CorvelUploadLocks* locks, CorvelShareUploader* uploader, QString key,
                                                      std::filesystem::path file, platform::CancellationToken cancel,
                                                      bool* acquired)
{
    // The wait stands outside the try block. If it is cancelled the exception leaves at once,
    // acquired stays false and release is not reached, so a waiter cannot free a lock that another
    // upload holds.
    co_await locks->acquire(key, cancel);
    *acquired = true;
    std::exception_ptr failure;
    CorvelUploadFinalizeOutcome outcome;
    try {
        outcome = co_await uploader->uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(), {}, cancel);
    } catch (...) {
        // The exception is stored and not passed on yet, so that success and failure both go
        // through the one release below before the caller sees the result.
        failure = std::current_exception();
    }
    locks->release(key);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

TEST_F(UploadTest, SecondUploadOfTheSameSourceWaitsAndItsCancelLeavesTheFirstAlone)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    CorvelUploadLocks locks;
    std::filesystem::path file = makeFile("same.jpg", 4 * kTestChunk);
    // The delay stretches the four chunks, so the first upload is still running and holding the
    // lock when the 300 ms wait below ends.
    standin().setState({{"upload_chunk_delay", 0.15}});
    const QString key = CorvelUploadLocks::fileKey("sp-gallery", "", QString::fromStdString(file.string()));
    bool firstAcquired = false, secondAcquired = false;
    platform::CancellationSource cancelSecond;
    // No source stands behind this token, so nothing in the test cancels the first upload.
    platform::CancellationToken none;
    // A QCoro task starts running when it is called, so the first one asks for the lock before the
    // second one is created. Swapping these lines would swap their roles.
    auto first = lockedUpload(&locks, &uploader, key, file, none, &firstAcquired);
    auto second = lockedUpload(&locks, &uploader, key, file, cancelSecond.token(), &secondAcquired);
    // Let the first upload run a while, then cancel the waiting second one.
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    // Both tasks need a running event loop to make progress, so a plain sleep would not do here.
    loop.exec();
    EXPECT_TRUE(firstAcquired);
    EXPECT_FALSE(secondAcquired);
    cancelSecond.cancel();
    // The second task is finished first and must end through its cancel, not by getting the lock.
    // Only then is the first one run to its end.
    std::exception_ptr secondError = failureOf(std::move(second));
    run(std::move(first));
    EXPECT_TRUE(firstAcquired);
    EXPECT_FALSE(secondAcquired);
    EXPECT_TRUE(isCancellation(secondError));
    // The first upload has released the key, and the cancelled waiter left no claim on it.
    EXPECT_FALSE(locks.isHeld(key));
    EXPECT_EQ(serverItems().size(), 1);
    EXPECT_EQ(chunkPuts(onlyUploadId()), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(UploadTest, CancelWhileHashingIsACancellationAndKeepsTheCommittedRecord)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("kept.jpg", 3 * kTestChunk);
    run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    ASSERT_EQ(uploader.store().loadAll().at(0).phase, CorvelUploadPhase::committed);

    // "Preparing" is the first progress text, so the cancel comes before the run can know whether
    // the file still matches its record. Dropping the record at this point would lose a finished
    // upload.
    std::exception_ptr error = uploadCancelledAt(uploader, file, "Preparing");
    EXPECT_TRUE(isCancellation(error)) << shareText(error);
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    EXPECT_EQ(uploader.store().loadAll()[0].phase, CorvelUploadPhase::committed);
}

TEST_F(UploadTest, CancelBetweenChunksLeavesAResumableRecord)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("stop.mov", 4 * kTestChunk);
    // At "Uploaded 2/4" chunks 0 and 1 are confirmed, which gives the 2 * kTestChunk expected
    // below.
    std::exception_ptr error = uploadCancelledAt(uploader, file, "Uploaded 2/4");
    EXPECT_TRUE(isCancellation(error)) << shareText(error);
    EXPECT_EQ(uploader.store().loadAll().at(0).confirmedBytes, 2 * kTestChunk);

    // The next run resumes chunk by chunk against the server's status; a cancel there also keeps
    // every chunk confirmed so far.
    error = uploadCancelledAt(uploader, file, "Uploaded 3/4");
    EXPECT_TRUE(isCancellation(error)) << shareText(error);
    EXPECT_EQ(uploader.store().loadAll().at(0).confirmedBytes, 3 * kTestChunk);

    run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped()));
    // The counts run over all three calls: chunks 0 and 1 went out in the first, chunk 2 in the
    // second and chunk 3 in the last.
    EXPECT_EQ(chunkPuts(onlyUploadId()), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(serverItems().size(), 1);
    EXPECT_TRUE(noStagedChunkLeft());
}

TEST_F(UploadTest, WithoutTokenOrForANonFileNothingIsSent)
{
    // This client is made without connecting, so it has no token, and the upload must fail before
    // any request to create one.
    CorvelShareClient client = makeClient();
    CorvelShareUploader uploader(client);
    auto e = shareErrorOf(uploader.uploadFile(makeFile("a.jpg", 1), "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorCase(), CorvelShareError::Case::csrfMissing);

    CorvelShareClient connected = connectedClient();
    CorvelShareUploader second(connected);
    auto notFile = shareErrorOf(second.uploadFile(files.path(), "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    ASSERT_TRUE(notFile);
    EXPECT_EQ(notFile->errorCase(), CorvelShareError::Case::unsupportedFile);
    EXPECT_EQ(standin().requests("POST", "/api/uploads").size(), 0);
}

TEST_F(UploadTest, SignOutRemovesTheClientsUploadRecords)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    // Uploader and client must use the very same store object. The sign-out acts on the client,
    // and the records checked below are read through the uploader.
    EXPECT_EQ(&uploader.store(), client.uploadStateStore().get());
    std::filesystem::path file = makeFile("out.jpg", 2 * kTestChunk);
    // Refusing chunk 1 leaves an unfinished record behind, so the sign-out has something to
    // remove.
    standin().setState({{"upload_reject_chunks", QJsonObject{{"1", 1}}}});
    failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    ASSERT_EQ(uploader.store().loadAll().size(), 1u);
    run(client.logout());
    EXPECT_TRUE(uploader.store().loadAll().empty());
    EXPECT_FALSE(client.uploadLocks().isHeld("file:sp-gallery::" + QString::fromStdString(file.string())));
}
