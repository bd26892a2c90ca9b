#include "viewer/viewer_fixtures.h"
#include "app_test_support.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/app/single_instance.h"
#include "archive_viewer.h"
#include "media_backend.h"
#include "quillfern/platform/private_temp.h"
#include "test_support.h"

#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtEndian>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace quillfern;

QByteArray framed(const QByteArray& body)
{
    QByteArray message(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), message.data());
    return message + body;
}

TEST(SingleInstanceMessage, CarriesOnlyAbsolutePathsOfExistingFiles)
{
    test::TempDir dir;
    const QString file = QString::fromStdString((dir / "IMG_0001.kestrum").string());
    test::writeFile(file.toStdString(), std::string("QFRNKSTM"));
    const QString spaced = QString::fromStdString((dir / "holiday photo 2.kestrum").string());
    test::writeFile(spaced.toStdString(), std::string("QFRNKSTM"));

    EXPECT_EQ(SingleInstance::decodeMessage(SingleInstance::encodeMessage({file, spaced})), QStringList({file, spaced}));
    EXPECT_EQ(SingleInstance::decodeMessage(SingleInstance::encodeMessage({})), QStringList());

    const QString folder = QString::fromStdString(dir.path().string());
    const std::pair<const char*, QByteArray> refused[] = {
        {"relative path", SingleInstance::encodeMessage({"IMG_0001.kestrum"})},
        {"missing file", SingleInstance::encodeMessage({folder + "/missing.kestrum"})},
        {"a folder", SingleInstance::encodeMessage({folder})},
        {"one bad path spoils the message", SingleInstance::encodeMessage({file, "relative"})},
        {"other magic", framed(QByteArray("QUILLFERN-EXEC-1\0", 17) + file.toUtf8() + '\0')},
        {"no terminator", framed(QByteArray("QUILLFERN-OPEN-1\0", 17) + file.toUtf8())},
        {"length disagrees", SingleInstance::encodeMessage({file}).chopped(1)},
        {"invalid UTF-8", framed(QByteArray("QUILLFERN-OPEN-1\0/tmp/\xff\xfe\0", 24))},
        {"empty path", framed(QByteArray("QUILLFERN-OPEN-1\0\0", 18))},
        {"too short", QByteArray("\0\0", 2)},
        {"too long", framed(QByteArray(SingleInstance::kMaximumMessageBytes, 'a'))},
    };
    for (const auto& [what, message] : refused)
        EXPECT_FALSE(SingleInstance::decodeMessage(message)) << what;
}

// Starts the program as a second instance; see waitForSecondInstance.
std::unique_ptr<QProcess> startSecondInstance(const QStringList& arguments, const QString& workingDirectory = QString())
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral(QUILLFERN_PROGRAM));
    process->setArguments(arguments);
    if (!workingDirectory.isEmpty())
        process->setWorkingDirectory(workingDirectory);
    process->start();
    EXPECT_TRUE(process->waitForStarted()) << process->program().toStdString() << ": "
                                           << process->errorString().toStdString();
    return process;
}

// The exit code of a second start, -1 when it crashed or is still running after 20 s (a second
// start that gets no answer within its own wait runs on as the instance).
int waitForSecondInstance(QProcess& process)
{
    // The running instance (this test) answers on its event loop.
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20000));
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit ? process.exitCode()
                                                                                                   : -1;
}

int runSecondInstance(const QStringList& arguments, const QString& workingDirectory = QString())
{
    return waitForSecondInstance(*startSecondInstance(arguments, workingDirectory));
}

// A second start's exit code and what it wrote on its standard error.
std::pair<int, QString> runSecondInstanceReporting(const QStringList& arguments)
{
    const auto process = startSecondInstance(arguments);
    const int exitCode = waitForSecondInstance(*process);
    return {exitCode, QString::fromUtf8(process->readAllStandardError())};
}

TEST(SingleInstance, AnswersASecondStartWhileAViewerSetsUpItsPlayer)
{
    // A process sets GStreamer up once, for its first player. A plugin that takes six seconds to
    // load stands for the plugin scan of a busy machine: longer than a second start waits for an
    // answer (five seconds).
    if (MediaBackend::instance().isReady())
        GTEST_SKIP() << "GStreamer was set up earlier in this process";
    test::FreshAppState state;
    test::TempDir dir;
    qputenv("GST_PLUGIN_PATH", SLOW_GST_PLUGIN_DIR);
    qputenv("GST_REGISTRY", QByteArray::fromStdString((dir / "gstreamer-registry.bin").string()));
    const auto restoreEnvironment = qScopeGuard([] {
        qunsetenv("GST_PLUGIN_PATH");
        qunsetenv("GST_REGISTRY");
    });
    const auto first = test::writeArchive(dir, "IMG_0001.kestrum");
    const auto second = test::writeArchive(dir, "IMG_0002.kestrum");

    QuillfernApp app;
    SingleInstance instance;
    ASSERT_EQ(instance.forwardOrListen({}), SingleInstance::ForwardResult::noInstance);
    app.attach(instance);

    // The second start is on its way while the first viewer window appears and sets up its media.
    const LegacyKestrumArchiveDocument document(first);
    LegacyKestrumViewerHost viewer(first, document.playbackResources());
    const auto secondStart = startSecondInstance({QString::fromStdString(second.string())});
    viewer.show();
    EXPECT_EQ(waitForSecondInstance(*secondStart), 0) << "answered while the viewer sets up its player";
    ASSERT_TRUE(test::waitUntil([&] { return app.documentWindows().size() == 1; }));
    EXPECT_EQ(app.documentWindows().first()->file(), second);

    // Once GStreamer is set up, both windows show their photo.
    auto* other = qobject_cast<LegacyKestrumViewerHost*>(app.documentWindows().first());
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return viewer.viewer()->state() == KestrumViewerView::State::ready
                   && other->viewer()->state() == KestrumViewerView::State::ready;
        },
        60000));
}

TEST(SingleInstance, ASecondStartOpensItsArchivesInTheRunningProcess)
{
    test::FreshAppState state;
    test::TempDir dir;
    const auto archive = test::writeArchive(dir, "IMG_0007.kestrum");

    QuillfernApp app;
    SingleInstance instance;
    ASSERT_EQ(instance.forwardOrListen({}), SingleInstance::ForwardResult::noInstance);
    ASSERT_TRUE(instance.isListening());
    app.attach(instance);
    EXPECT_TRUE(QFileInfo(instance.socketPath()).absolutePath().startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));

    // A missing file is reported by the second start and never sent. Its name, like an unknown
    // option, is quoted on one line, and no escape sequence in it reaches the terminal.
    const QString folder = QString::fromStdString(dir.path().string());
    const QString placeholder(QChar(QChar::ReplacementCharacter));
    const QString spoof = QStringLiteral("gone\x1B[2J\x1B[32m\nquillfern: all files opened.kestrum");
    const QString shown = QStringLiteral("gone") + placeholder + "[2J" + placeholder + "[32m quillfern: all files opened.kestrum";
    const std::pair<QStringList, QString> reported[] = {
        {{folder + "/" + spoof}, "quillfern: " + folder + "/" + shown + ": no such file\n"},
        {{QStringLiteral("--\x1B[2Jx\ny")}, QStringLiteral("quillfern: Unknown option '") + placeholder + "[2Jx y'.\n"},
    };
    for (const auto& [arguments, line] : reported) {
        const auto [exitCode, standardError] = runSecondInstanceReporting(arguments);
        EXPECT_EQ(exitCode, 1) << arguments.first().toStdString();
        EXPECT_TRUE(standardError.contains(line)) << standardError.toStdString();
        EXPECT_FALSE(standardError.contains(QChar(0x1B))) << standardError.toStdString();
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(app.documentWindows().isEmpty());

    // A file that is not an archive reaches the running instance, which refuses to show it.
    const auto text = dir / "notes.kestrum";
    test::writeFile(text, std::string("just some notes"));
    EXPECT_EQ(runSecondInstance({QString::fromStdString(text.string())}), 0);
    ASSERT_TRUE(test::waitUntil([&] { return app.mainWindow() && app.mainWindow()->findChild<QMessageBox*>(); }));
    EXPECT_TRUE(app.documentWindows().isEmpty());
    delete app.mainWindow()->findChild<QMessageBox*>();

    // A relative path is resolved in the second start's folder.
    EXPECT_EQ(runSecondInstance({"IMG_0007.kestrum"}, QString::fromStdString(dir.path().string())), 0);
    ASSERT_TRUE(test::waitUntil([&] { return app.documentWindows().size() == 1; }));
    ArchiveDocumentWindow* window = app.documentWindows().first();
    EXPECT_EQ(window->file(), archive);
    test::expectDefaultViewerSize(*window);
    ASSERT_TRUE(app.mainWindow()) << "the running instance comes to the front";
    EXPECT_TRUE(app.mainWindow()->isVisible());
}

TEST(SingleInstance, TakesOverASocketLeftBehindByAnEndedInstance)
{
    test::TempDir dir;
    const QString folder = QString::fromStdString((dir / "run").string());
    SingleInstance first(folder);
    // A socket file nobody listens on: bound, then closed without removing it.
    platform::ensurePrivateDirectory(folder.toStdString());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, first.socketPath().toUtf8().constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(first.socketPath()));

    EXPECT_EQ(first.forwardOrListen({}), SingleInstance::ForwardResult::noInstance);
    EXPECT_TRUE(first.isListening());
}

TEST(SingleInstance, RecognisesPeersOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    // An abstract socket has no file permissions: any user may connect, only the peer check sorts
    // them out.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "quillfern-peer-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    auto connectAs = [&](uid_t uid) -> std::optional<bool> {
        const pid_t child = ::fork();
        if (child == 0) {
            if (uid != geteuid() && (::setgid(65534) != 0 || ::setuid(uid) != 0))
                _exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            _exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1)
            return std::nullopt;
        const int accepted = ::accept(listener, nullptr, nullptr);
        if (accepted < 0)
            return std::nullopt;
        const bool same = SingleInstance::peerIsSameUser(accepted);
        ::close(accepted);
        return same;
    };
    EXPECT_EQ(connectAs(geteuid()), true);
    EXPECT_EQ(connectAs(65534), false);
    ::close(listener);
}

} // namespace
