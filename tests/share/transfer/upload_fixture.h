#pragma once
// Uploads against the stand-in: a signed-in client, its uploader, and readers of the stand-in's uploads.
#include "share_client_fixture.h"

#include "quillfern/share/uploads.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quillfern::test {

inline constexpr std::int64_t kTestChunk = 65536;

class UploadTest : public ShareClientTest {
protected:
    void SetUp() override
    {
        ShareClientTest::SetUp();
        standin().setState({{"upload_chunk_size", double(kTestChunk)}});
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

} // namespace quillfern::test
