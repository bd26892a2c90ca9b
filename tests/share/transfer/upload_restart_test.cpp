// Restarts in a new process: an upload killed with SIGKILL mid-way resumes from its record, and an
// upload whose create answers were all lost completes in the next process.
#include "upload_fixture.h"

#include <QProcess>
#include <QThread>

#include <map>
#include <set>

#include <signal.h>

using namespace quillfern;
using namespace quillfern::test;

namespace {

class UploadRestartTest : public UploadTest {
protected:
    QStringList helperArguments(const std::filesystem::path& file, const CorvelStandin::Session& session)
    {
        return {standin().webOrigin().toString(), standin().caPath(), QString::fromUtf8(session.cookie),
                QString::fromStdString((stateDir.path() / "state").string()), QString::fromStdString(file.string()),
                "sp-gallery", "--no-pauses"};
    }

    // The helper's environment: under ASan, OpenSSL state that Qt's TLS backend keeps until exit is
    // not reported as the helper's leak.
    static QProcessEnvironment helperEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        return env;
    }

    // Runs the helper to its end; returns its exit code and output.
    std::pair<int, QString> runHelper(const QStringList& arguments)
    {
        QProcess helper;
        helper.setProcessEnvironment(helperEnvironment());
        helper.setProcessChannelMode(QProcess::MergedChannels);
        helper.start(SHARE_UPLOAD_HELPER, arguments);
        EXPECT_TRUE(helper.waitForFinished(120000));
        return {helper.exitCode(), QString::fromUtf8(helper.readAll())};
    }

    int storedChunks(const QString& id)
    {
        return serverUpload(id).value("chunks").toObject().size();
    }

    // The stored chunk indexes of an upload and the PUTs each index received, read in one answer.
    struct ChunkRecord {
        std::set<int> stored;
        std::map<int, int> puts;
        bool operator==(const ChunkRecord&) const = default;
    };
    ChunkRecord chunkRecord(const QString& id)
    {
        const QJsonObject state = standin().state();
        ChunkRecord record;
        const QJsonObject chunks = state.value("uploads").toObject().value(id).toObject().value("chunks").toObject();
        for (auto it = chunks.begin(); it != chunks.end(); ++it)
            record.stored.insert(it.key().toInt());
        const QJsonObject counts = state.value("chunk_puts").toObject().value(id).toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            record.puts[it.key().toInt()] = it.value().toInt();
        return record;
    }
    // The record once the stand-in has finished with what the killed process had sent (a chunk whose
    // body had all arrived is still counted and stored after the kill): the same in reads a while apart.
    ChunkRecord settledChunkRecord(const QString& id)
    {
        ChunkRecord last = chunkRecord(id);
        for (int i = 0; i < 100; ++i) {
            QThread::msleep(300);
            ChunkRecord now = chunkRecord(id);
            if (now == last)
                return now;
            last = std::move(now);
        }
        ADD_FAILURE() << "the stand-in's chunks did not settle";
        return last;
    }
};

TEST_F(UploadRestartTest, KilledUploadResumesInANewProcessSendingOnlyTheChunksNotStored)
{
    const std::int64_t chunk = 4 * 1024 * 1024;
    standin().setState({{"upload_chunk_size", double(chunk)}, {"upload_chunk_delay", 0.05}});
    const std::filesystem::path file = makeFile("big.mov", 100 * 1024 * 1024, 11);
    const CorvelStandin::Session session = standin().createSession();
    const QStringList args = helperArguments(file, session);

    QProcess helper;
    helper.setProcessEnvironment(helperEnvironment());
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start(SHARE_UPLOAD_HELPER, args);
    ASSERT_TRUE(helper.waitForStarted(10000));
    // Kill it once a third of the chunks are stored.
    QString id;
    for (int i = 0; i < 6000; ++i) {
        const QJsonObject uploads = serverUploads();
        if (!uploads.isEmpty()) {
            id = uploads.begin().key();
            if (storedChunks(id) >= 8)
                break;
        }
        QThread::msleep(10);
    }
    ASSERT_FALSE(id.isEmpty());
    const QString killedPid = QString::number(helper.processId());
    ::kill(pid_t(helper.processId()), SIGKILL);
    helper.waitForFinished(10000);
    const ChunkRecord beforeRestart = settledChunkRecord(id);
    ASSERT_LT(beforeRestart.stored.size(), 25u);

    auto [code, output] = runHelper(args);
    ASSERT_EQ(code, 0) << output.toStdString();
    // The killed process's staged chunk is gone once the next uploader starts.
    for (const std::string& name : stagedChunks())
        EXPECT_FALSE(QString::fromStdString(name).contains("-p" + killedPid + "-")) << name;
    const std::string digest = sha256OfFile(file);
    EXPECT_TRUE(output.contains(QString::fromStdString(digest))) << output.toStdString();
    EXPECT_EQ(serverUploads().size(), 1);
    EXPECT_EQ(serverUpload(id).value("sha256").toString().toStdString(), digest);
    EXPECT_EQ(serverItems().size(), 1);
    // The new process sends exactly the chunks the service had not stored, each once.
    std::map<int, int> expected;
    for (int index = 0; index < 25; ++index) {
        const auto before = beforeRestart.puts.find(index);
        expected[index] = (before == beforeRestart.puts.end() ? 0 : before->second)
            + (beforeRestart.stored.count(index) ? 0 : 1);
    }
    EXPECT_EQ(chunkPuts(id), expected) << beforeRestart.stored.size() << " chunks were stored before the restart";
}

TEST_F(UploadRestartTest, UploadWhoseCreateAnswersWereLostCompletesInTheNextProcess)
{
    const std::filesystem::path file = makeFile("again.jpg", 3 * kTestChunk + 9, 12);
    const CorvelStandin::Session session = standin().createSession();
    const QStringList args = helperArguments(file, session);
    standin().setState({{"upload_drop_create_answers", 100}});
    auto [failedCode, failedOutput] = runHelper(args);
    EXPECT_EQ(failedCode, 1) << failedOutput.toStdString();
    EXPECT_EQ(serverUploads().size(), 1);
    standin().setState({{"upload_drop_create_answers", 0}});

    auto [code, output] = runHelper(args);
    ASSERT_EQ(code, 0) << output.toStdString();
    const QString id = onlyUploadId();
    EXPECT_EQ(serverUpload(id).value("sha256").toString().toStdString(), sha256OfFile(file));
    EXPECT_EQ(chunkPuts(id), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(serverItems().size(), 1);
}

} // namespace
