// The commit: the local re-hash before finalize, the exact comparison of the finalize answer, and the
// status roads after a failed finalize (open: every chunk re-hashed; stored: commit at once).
#include "upload_fixture.h"

#include "quillfern/archive/sha256.h"

#include <cctype>
#include <functional>
#include <span>

using namespace quillfern;
using namespace quillfern::test;

namespace {

// Turns a failure into text that a test can compare. Another kind of standard exception yields its
// message behind a prefix, so the mismatch shows in the test output. `e` must hold an exception,
// as rethrowing a null pointer is undefined.
std::string payloadOf(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const CorvelShareError& s) {
        return s.payload();
    } catch (const std::exception& x) {
        return std::string("not a share error: ") + x.what();
    }
}

// Writes a digest in the other letter case: the same number in different characters. The cast is
// needed because toupper is undefined for negative char values.
std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Changed after its last chunk was sent: in other bytes of the same size, by one byte more, or (for a
// file of one chunk, compared with the bytes sent rather than hashed again) by one byte less.
TEST_F(UploadTest, FileChangedBeforeFinalizeAbortsAndForgetsTheUpload)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    struct Case {
        std::string name;
        std::size_t size;
        std::function<void(const std::filesystem::path&)> change;
    };
    // The inner closure holds the size by value, because it runs later, from the upload's progress
    // callback, when the outer call has long returned.
    const auto rewrite = [](std::size_t size) {
        return [size](const std::filesystem::path& f) { writeFile(f, patternBytes(size, 99)); };
    };
    // Growing a file this way appends a zero byte, so the bytes already sent stay as they were and
    // only the added one gives the change away.
    const auto resize = [](std::size_t size) {
        return [size](const std::filesystem::path& f) { std::filesystem::resize_file(f, size); };
    };
    const std::size_t small = std::size_t(kTestChunk) / 2;
    for (const Case& c : {Case{"late.jpg", 2 * std::size_t(kTestChunk), rewrite(2 * kTestChunk)},
                          Case{"late-small.jpg", small, rewrite(small)},
                          Case{"grown-small.jpg", small, resize(small + 1)},
                          Case{"shrunk-small.jpg", small, resize(small - 1)}}) {
        SCOPED_TRACE(c.name);
        // An aborted upload stays listed by the service, so the uploads of earlier cases are still
        // there. The new id is found as the one key that was not listed before.
        const QStringList before = serverUploads().keys();
        std::filesystem::path file = makeFile(c.name, c.size);
        std::exception_ptr error = failureOf(uploader.uploadFile(
            file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(), [&](const QString& text, double) {
                // The progress text serves as the hook: by then the chunks have been sent but the
                // check before finalize has not yet read the file, so the change falls between the
                // two.
                if (text.startsWith("Committing"))
                    c.change(file);
            }));
        EXPECT_EQ(payloadOf(error), "local file changed before finalize");
        QStringList made = serverUploads().keys();
        for (const QString& old : before)
            made.removeAll(old);
        // Ends the test if there is not exactly one new upload, since first() must not be called
        // on an empty list.
        ASSERT_EQ(made.size(), 1);
        const QString id = made.first();
        // The change must be found before anything is committed: no finalize leaves the client,
        // one DELETE drops the upload at the service, and the local record goes too.
        EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), 0);
        EXPECT_EQ(standin().requests("DELETE", "/api/uploads/" + id).size(), 1);
        EXPECT_TRUE(uploader.store().loadAll().empty());
    }
}

// A source rewritten (same size) after it was first hashed and before its chunks are staged: a file of
// one chunk is sent from the bytes that first pass read, a longer one from the file as it is now; either
// way the re-hash before finalize finds the change and nothing is committed.
TEST_F(UploadTest, SourceRewrittenBeforeStagingNeverCommits)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    struct Case {
        std::string name;
        std::size_t size;
        QString rewriteAt;
    };
    // Three bytes below the chunk size make one chunk and five bytes above it make two, which is
    // why the hooks read 1/1 and 1/2.
    for (const Case& c : {Case{"one.jpg", std::size_t(kTestChunk) - 3, "Hashing 1/1\u2026"},
                          Case{"two.jpg", std::size_t(kTestChunk) + 5, "Hashing 1/2\u2026"}}) {
        SCOPED_TRACE(c.name);
        uploader.store().removeAll();
        std::filesystem::path file = makeFile(c.name, c.size, 7);
        // Taken before the upload starts, so it is the digest of the old content.
        const std::string firstDigest = sha256OfFile(file);
        std::exception_ptr error = failureOf(uploader.uploadFile(
            file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(), [&](const QString& text, double) {
                if (text == c.rewriteAt)
                    writeFile(file, patternBytes(c.size, 99));
            }));
        EXPECT_EQ(payloadOf(error), "local file changed before finalize");
        QJsonObject firstChunk;
        // The log still holds the first case when the second one runs. Overwriting on each match
        // leaves the latest PUT of a chunk 0, which is the one of this case.
        for (const auto& entry : standin().log())
            if (entry.toObject().value("method") == "PUT" && entry.toObject().value("path").toString().endsWith("/chunks/0"))
                firstChunk = entry.toObject();
        const QString path = firstChunk.value("path").toString();
        ASSERT_TRUE(path.startsWith("/api/uploads/"));
        // Split at its slashes, "/api/uploads/ID/chunks/0" gives an empty field 0, then api,
        // uploads and, as field 3, the id.
        const QString id = path.section('/', 3, 3);
        // A single chunk is the whole file, so the hash of its body equals the digest of the old
        // content. With two chunks, the body of chunk 0 is the first kTestChunk bytes of the new
        // content; the five bytes left over belong to chunk 1.
        if (c.size < std::size_t(kTestChunk))
            EXPECT_EQ(firstChunk.value("body_sha256").toString().toStdString(), firstDigest);
        else {
            const std::vector<std::uint8_t> now = patternBytes(c.size, 99);
            EXPECT_EQ(firstChunk.value("body_sha256").toString().toStdString(),
                      sha256Hex(std::span(now.data(), std::size_t(kTestChunk))));
        }
        EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), 0);
        EXPECT_EQ(standin().requests("DELETE", "/api/uploads/" + id).size(), 1);
        EXPECT_TRUE(uploader.store().loadAll().empty());
        EXPECT_TRUE(noStagedChunkLeft());
    }
}

// Each scripted answer is wrong in one respect: the first has an item id but the digest in
// capitals, the second the right digest but no item. The records end in different phases:
// finalizing while the digest does not match, committed once it does, even without an item id.
TEST_F(UploadTest, FinalizeAnswerMustMatchExactly)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("exact.jpg", 1000);
    const std::string digest = sha256OfFile(file);
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 200},
                        {"body", QJsonObject{{"item", QJsonObject{{"id", "it-x"}}}, {"sha256", QString::fromStdString(upper(digest))}}}});
    std::exception_ptr error = failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    EXPECT_EQ(payloadOf(error), "local SHA-256 " + digest + " != stored " + upper(digest));
    EXPECT_EQ(uploader.store().loadAll().at(0).phase, CorvelUploadPhase::finalizing);

    std::filesystem::path other = makeFile("noitem.jpg", 1000, 5);
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 200},
                        {"body", QJsonObject{{"sha256", QString::fromStdString(sha256OfFile(other))}}}});
    error = failureOf(uploader.uploadFile(other, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    EXPECT_EQ(payloadOf(error), "server committed the upload without an item id");
    bool committedWithoutItem = false;
    // Searched by name, because the record of exact.jpg is still in the same store.
    for (const auto& r : uploader.store().loadAll())
        committedWithoutItem |= r.name == "noitem.jpg" && r.phase == CorvelUploadPhase::committed && !r.itemId;
    EXPECT_TRUE(committedWithoutItem);
}

TEST_F(UploadTest, RefusedFinalizeIsSettledByTheStatus)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);

    // Open with every chunk: each chunk is hashed and compared, nothing is sent again, then committed.
    std::filesystem::path file = makeFile("open.mov", 3 * kTestChunk);
    // The rule strikes once, so the second finalize reaches the service itself.
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 409}, {"times", 1}});
    std::vector<QString> texts;
    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL(),
                                                                  [&](const QString& t, double) { texts.push_back(t); }));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    const QString id = onlyUploadId();
    // One PUT for each chunk shows that the recovery sent nothing again. The two finalize
    // requests, and the two progress texts below, belong to the refused try and the one that went
    // through.
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), 2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), QString::fromUtf8("Committing immutable original\u2026")), 2);

    // Stored and recoverable: committed at once.
    std::filesystem::path second = makeFile("stored.mov", 2 * kTestChunk, 3);
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 500}, {"times", 1}});
    // The failed finalize stored nothing at the service, so the "stored" status has to be scripted
    // as well. It is given once, and the finalize that follows is answered by the service, which
    // holds both chunks from the real upload.
    standin().addFault({{"method", "GET"}, {"path", "/api/uploads/[^/]+"}, {"status", 200}, {"times", 1},
                        {"body", QJsonObject{{"upload_id", "x"}, {"status", "stored"}, {"expected_size", double(2 * kTestChunk)},
                                             {"chunk_size", double(kTestChunk)}, {"total_chunks", 2}, {"received_chunks", 2},
                                             {"received_bytes", double(2 * kTestChunk)}, {"chunks", QJsonArray{}}, {"expired", false},
                                             {"terminal", false}, {"finalize_in_progress", false}, {"recoverable", true}}}});
    EXPECT_EQ(run(uploader.uploadFile(second, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL())).sha256,
              sha256OfFile(second));
    // One item each for open.mov and stored.mov: neither recovery committed its file twice.
    EXPECT_EQ(serverItems().size(), 2);
}

TEST_F(UploadTest, CutFinalizeAnswerIsSettledByTheStatusNotTakenAsAnswer)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("cut.jpg", 2 * kTestChunk + 5);
    // The service commits, but its answer breaks off halfway.
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"cut", true}});
    CorvelUploadFinalizeOutcome outcome = run(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    EXPECT_EQ(outcome.sha256, sha256OfFile(file));
    const QString id = onlyUploadId();
    // One finalize and one status request: the client learns from the status that the commit went
    // through and does not send finalize again, so a single item exists.
    EXPECT_EQ(standin().requests("POST", "/api/uploads/" + id + "/finalize").size(), 1);
    EXPECT_EQ(standin().requests("GET", "/api/uploads/" + id).size(), 1);
    EXPECT_EQ(serverItems().size(), 1);
    EXPECT_EQ(uploader.store().loadAll().at(0).phase, CorvelUploadPhase::committed);
}

TEST_F(UploadTest, SecondFinalizeRefusedAsSignedOutEndsSignedOutNotPending)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("twice.jpg", 2 * kTestChunk);
    // The first refusal spends the recovery; the finalize of that recovery meets an ended session.
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 409}, {"times", 1}});
    // Added after the 409 because the order counts: the first finalize has to be refused in a
    // recoverable way, or the test would not reach the finalize of the recovery.
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads/[^/]+/finalize"}, {"status", 401}, {"times", 1}});
    auto error = shareErrorOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated) << error->what();
    EXPECT_EQ(standin().requests("POST", "/api/uploads/" + onlyUploadId() + "/finalize").size(), 2);
    // The 401 ends the session for the whole client: the token is gone and so is the keyring
    // entry. The upload's record stays, still in its finalizing phase.
    EXPECT_FALSE(client.csrfToken());
    EXPECT_EQ(secretToolLookup(), "");
    EXPECT_EQ(uploader.store().loadAll().at(0).phase, CorvelUploadPhase::finalizing);
}

// Uploads the same file twice. The first attempt fails on a rejected chunk and leaves a record;
// the second asks the service for the status of that upload and meets a 401.
TEST_F(UploadTest, SignedOutStatusLeavesTheRecordAsItWas)
{
    CorvelShareClient client = connectedClient();
    CorvelShareUploader uploader(client);
    std::filesystem::path file = makeFile("auth.jpg", 2 * kTestChunk);
    standin().setState({{"upload_reject_chunks", QJsonObject{{"1", 1}}}});
    // The error itself is not looked at; this attempt is made for the record it leaves.
    failureOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    const CorvelUploadState before = uploader.store().loadAll().at(0);
    standin().addFault({{"method", "GET"}, {"path", "/api/uploads/[^/]+"}, {"status", 401}, {"times", 1}});
    auto error = shareErrorOf(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated);
    // Compares the whole record, not just its phase, so a change to another compared field would
    // show as well.
    EXPECT_EQ(uploader.store().loadAll().at(0), before);
}

} // namespace
