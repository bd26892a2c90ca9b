#pragma once
// Uploads against the stand-in: a signed-in client, its uploader, and readers of the stand-in's uploads.
#include "share_client_fixture.h"

#include "quillfern/platform/private_temp.h"
#include "quillfern/share/uploads.h"

#include <QJsonArray>
#include <QJsonObject>

#include <set>

namespace quillfern::test {

inline constexpr std::int64_t kTestChunk = 65536;

class UploadTest : public ShareClientTest {
protected:
    void SetUp() override
    {
        ShareClientTest::SetUp();
        standin().setState({{"upload_chunk_size", double(kTestChunk)}});
        stagedAtStart = stagedChunks();
    }

    // The files of the chunk staging folder. A helper process killed mid-upload leaves its chunk there,
    // so tests compare with what was there when they started.
    static std::set<std::string> stagedChunks()
    {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(platform::privateTempSubdirectory("QuillfernUploadChunks")))
            out.insert(e.path().filename().string());
        return out;
    }
    bool noStagedChunkLeft() const { return stagedChunks() == stagedAtStart; }

    // For the next case of a table: forgets the service's sessions, faults, uploads and log, this
    // test's upload records and the pauses taken so far.
    void resetService()
    {
        standin().reset();
        standin().setState({{"upload_chunk_size", double(kTestChunk)}});
        CorvelUploadStateStore(stateDir.path() / "state").removeAll();
        clock->pauses.clear();
    }

    QJsonObject serverUploads() { return standin().state().value("uploads").toObject(); }
    QJsonObject serverUpload(const QString& id) { return serverUploads().value(id).toObject(); }
    // How many PUTs each chunk index of the upload received.
    std::map<int, int> chunkPuts(const QString& uploadId)
    {
        std::map<int, int> out;
        const QJsonObject counts = standin().state().value("chunk_puts").toObject().value(uploadId).toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            out[it.key().toInt()] = it.value().toInt();
        return out;
    }
    QJsonArray serverItems() { return standin().state().value("upload_items").toArray(); }
    QString onlyUploadId()
    {
        const QJsonObject all = serverUploads();
        EXPECT_EQ(all.size(), 1);
        return all.isEmpty() ? QString() : all.begin().key();
    }

    std::filesystem::path makeFile(const std::string& name, std::size_t size, std::uint32_t seed = 1)
    {
        std::filesystem::path p = files.path() / name;
        writeFile(p, patternBytes(size, seed));
        return p;
    }

    TempDir files;
    std::set<std::string> stagedAtStart;
};

// Runs an upload and returns its error (a test failure when it succeeds).
inline std::exception_ptr failureOf(QCoro::Task<CorvelUploadFinalizeOutcome>&& task)
{
    try {
        platform::waitForTask(std::move(task));
        ADD_FAILURE() << "the upload succeeded";
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Runs an upload of a picked file into the gallery, cancelled when a progress text starts with `at`;
// returns its error.
inline std::exception_ptr uploadCancelledAt(CorvelShareUploader& uploader, const std::filesystem::path& file, const QString& at)
{
    platform::CancellationSource cancel;
    return failureOf(uploader.uploadFile(
        file, "sp-gallery", std::nullopt, CorvelUploadSource::securityScoped(),
        [&](const QString& text, double) {
            if (text.startsWith(at))
                cancel.cancel();
        },
        cancel.token()));
}

} // namespace quillfern::test
