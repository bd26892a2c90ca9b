// A library import killed with SIGKILL in the middle of its batch, then run again in a new process:
// no item is stored twice, the items already committed are recognised, and the killed process's run
// folder is removed by the next run.
#include "share_batch_fixture.h"

#include "quillfern/platform/private_temp.h"

#include <QJsonArray>
#include <QProcess>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <map>
#include <set>

namespace quillfern::test {
namespace {

class ShareBatchRestartTest : public ShareBatchTest {
protected:
    static QProcessEnvironment helperEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        return env;
    }

    // Number of chunk PUTs the stand-in received for each upload.
    std::map<QString, int> chunkPuts()
    {
        std::map<QString, int> out;
        const QJsonObject puts = standin().state().value("chunk_puts").toObject();
        for (auto it = puts.begin(); it != puts.end(); ++it)
            for (const auto& count : it.value().toObject())
                out[it.key()] += count.toInt();
        return out;
    }

    // Each upload's chunk count, the indexes the stand-in stored and the PUTs each index received,
    // read in one answer.
    struct UploadChunks {
        int total = 0;
        std::set<int> stored;
        std::map<int, int> puts;
        bool operator==(const UploadChunks&) const = default;
    };
    using ChunkRecord = std::map<QString, UploadChunks>;
    ChunkRecord chunkRecord()
    {
        const QJsonObject state = standin().state();
        ChunkRecord record;
        const QJsonObject uploads = state.value("uploads").toObject();
        for (auto it = uploads.begin(); it != uploads.end(); ++it) {
            UploadChunks& upload = record[it.key()];
            upload.total = it.value().toObject().value("total_chunks").toInt();
            const QJsonObject chunks = it.value().toObject().value("chunks").toObject();
            for (auto chunk = chunks.begin(); chunk != chunks.end(); ++chunk)
                upload.stored.insert(chunk.key().toInt());
        }
        const QJsonObject puts = state.value("chunk_puts").toObject();
        for (auto it = puts.begin(); it != puts.end(); ++it) {
            const QJsonObject counts = it.value().toObject();
            for (auto count = counts.begin(); count != counts.end(); ++count)
                record[it.key()].puts[count.key().toInt()] = count.value().toInt();
        }
        return record;
    }
    // The record once the stand-in has finished with what the killed process had sent (a chunk whose
    // body had all arrived is still counted and stored after the kill): the same in reads a while apart.
    ChunkRecord settledChunkRecord()
    {
        ChunkRecord last = chunkRecord();
        for (int i = 0; i < 100; ++i) {
            QThread::msleep(300);
            ChunkRecord now = chunkRecord();
            if (now == last)
                return now;
            last = std::move(now);
        }
        ADD_FAILURE() << "the stand-in's chunks did not settle";
        return last;
    }
};

TEST_F(ShareBatchRestartTest, AKilledBatchRunsAgainWithoutDuplicates)
{
    const std::size_t size = 1024 * 1024;
    std::vector<std::string> ids = {importStill("IMG_1.JPG", size, 1), importStill("IMG_2.JPG", size, 2),
                                    importStill("IMG_3.JPG", size, 3)};
    // The helper opens the library itself: one process at a time holds it.
    const fs::path libraryFolder = library->folder();
    library.reset();
    photos::PhotoLibrary::setShared(nullptr);

    standin().setState({{"upload_chunk_size", 256 * 1024}, {"upload_chunk_delay", 0.1}});
    const CorvelStandin::Session session = standin().createSession();
    QStringList args = {standin().webOrigin().toString(), standin().caPath(), QString::fromUtf8(session.cookie),
                        QString::fromStdString((stateDir.path() / "state").string()),
                        QString::fromStdString(libraryFolder.string()), "sp-gallery"};
    for (const auto& id : ids)
        args.append(QString::fromStdString(id));

    // Each process stages below a temporary folder of its own, and the first use of that folder in a
    // process removes the folders of processes that ended: this process takes its own now, so that
    // looking for the killed run's folder below cannot remove it.
    const fs::path purpose = ShareExportRunFolder::parentFolder(ShareExportRunFolder::kLibraryUpload).filename();

    QProcess killed;
    killed.setProcessEnvironment(helperEnvironment());
    killed.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    killed.start(SHARE_BATCH_HELPER, args);
    ASSERT_TRUE(killed.waitForStarted(10000));
    // Kill it while the second item is on its way: the first is committed, the second has chunks.
    bool midway = false;
    for (int i = 0; i < 3000 && !midway; ++i) {
        const QJsonObject state = standin().state();
        midway = state.value("upload_items").toArray().size() == 1 && chunkPuts().size() == 2;
        if (!midway)
            QThread::msleep(10);
    }
    ASSERT_TRUE(midway);
    const QString killedRun = QStringLiteral("p%1-").arg(killed.processId());
    ::kill(pid_t(killed.processId()), SIGKILL);
    killed.waitForFinished(10000);
    const auto killedRunFolders = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(platform::privateTempRoot(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().parent_path().filename() == purpose
                && QString::fromStdString(it->path().filename().string()).startsWith(killedRun))
                ++n;
        return n;
    };
    ASSERT_EQ(killedRunFolders(), 1u) << "the killed process left its run folder";
    const ChunkRecord before = settledChunkRecord();

    standin().setState({{"upload_chunk_delay", 0}});
    QProcess again;
    again.setProcessEnvironment(helperEnvironment());
    again.setProcessChannelMode(QProcess::MergedChannels);
    again.start(SHARE_BATCH_HELPER, args);
    ASSERT_TRUE(again.waitForFinished(120000));
    const QString output = QString::fromUtf8(again.readAll());
    EXPECT_EQ(again.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.startsWith(QStringLiteral("Imported 3 item(s).\n3"))) << output.toStdString();

    EXPECT_EQ(uploadedItems(), (Lines{"IMG_1.JPG@root", "IMG_2.JPG@root", "IMG_3.JPG@root"})) << "each stored once";
    const ChunkRecord after = chunkRecord();
    ASSERT_EQ(after.size(), 3u) << "one upload per item";
    // The new process sends exactly the chunks the service had not stored, each once: nothing of the
    // committed item, the rest of the interrupted one, all of the third.
    ASSERT_EQ(before.size(), 2u);
    for (const auto& [upload, chunks] : after) {
        const auto found = before.find(upload);
        const UploadChunks earlier = found == before.end() ? UploadChunks{} : found->second;
        std::map<int, int> expected;
        for (int index = 0; index < chunks.total; ++index) {
            const auto puts = earlier.puts.find(index);
            expected[index] = (puts == earlier.puts.end() ? 0 : puts->second) + (earlier.stored.count(index) ? 0 : 1);
        }
        EXPECT_EQ(chunks.total, 4) << upload.toStdString();
        EXPECT_EQ(chunks.puts, expected) << upload.toStdString() << ": " << earlier.stored.size()
                                         << " of its chunks were stored before the restart";
    }
    const auto interrupted = std::find_if(before.begin(), before.end(), [](const auto& upload) {
        return int(upload.second.stored.size()) < upload.second.total;
    });
    EXPECT_NE(interrupted, before.end()) << "an item was cut off mid-way";
    EXPECT_EQ(killedRunFolders(), 0u) << "the killed run's folder is gone";
    EXPECT_EQ(runFolders(ShareExportRunFolder::kLibraryUpload), 0u);
}

} // namespace
} // namespace quillfern::test
