/*
 * Lets a later start of the program hand its files to the running one over a local socket. Under a
 * file lock, forwardOrListen() first tries to forward and starts listening itself when nobody
 * answers. On the listening side acceptConnection() checks the peer's user, gathers one
 * length-prefixed message, answers with a single byte and emits openRequested. encodeMessage() and
 * decodeMessage() must agree on the format.
 */
#include "quillfern/app/single_instance.h"

#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillfern {

namespace {

constexpr char kMagic[] = "QUILLFERN-OPEN-1";
constexpr char kAccepted = 'A';
constexpr char kRefused = 'R';
constexpr int kReadTimeoutMs = 5000;

// Holds an exclusive lock on a file for the object's life.
class FileLock {
public:
    // Blocks until any other holder lets go. The lock goes with the descriptor, also when the
    // process dies, so the file itself can stay on disk.
    explicit FileLock(const QString& path)
    {
        fd_.reset(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_)
            ::flock(fd_.get(), LOCK_EX);
    }

private:
    platform::UniqueFd fd_;
};

} // namespace

SingleInstance::SingleInstance(const QString& directory, QObject* parent) : QObject(parent), directory_(directory)
{
    if (directory_.isEmpty())
        directory_ = QString::fromStdString(platform::privateRuntimeDirectory().string());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.setMaxPendingConnections(8);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

SingleInstance::~SingleInstance()
{
    if (server_.isListening())
        server_.close();
}

bool SingleInstance::peerIsSameUser(qintptr descriptor)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return length == sizeof credentials && credentials.uid == geteuid();
}

QString SingleInstance::socketPath() const
{
    return QDir(directory_).filePath(QStringLiteral("instance.socket"));
}

bool SingleInstance::isListening() const
{
    return server_.isListening();
}

// A big-endian length that leaves out its own four bytes, then the magic and each path, each ended
// by a zero byte. With no paths the body is 16 + 1 = 17 bytes and the message 21; the path "/a"
// adds three.
QByteArray SingleInstance::encodeMessage(const QStringList& absolutePaths)
{
    QByteArray body(kMagic);
    body.append('\0');
    for (const QString& path : absolutePaths) {
        body.append(path.toUtf8());
        body.append('\0');
    }
    QByteArray message(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), message.data());
    return message + body;
}

// All or nothing: one bad path refuses the whole message. An empty list is a valid result, a start
// without files, and differs from nullopt.
std::optional<QStringList> SingleInstance::decodeMessage(const QByteArray& message)
{
    if (message.size() < 4 || message.size() > kMaximumMessageBytes)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(message.constData());
    if (qsizetype(length) != message.size() - 4)
        return std::nullopt;
    const QByteArray body = message.mid(4);
    if (!body.endsWith('\0'))
        return std::nullopt;
    // The last zero byte is dropped first, or the split would yield an empty field at the end.
    QList<QByteArray> fields = body.chopped(1).split('\0');
    if (fields.isEmpty() || fields.takeFirst() != kMagic || fields.size() > kMaximumPaths)
        return std::nullopt;
    QStringList paths;
    for (const QByteArray& field : fields) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString path = decoder.decode(field);
        if (decoder.hasError() || path.isEmpty() || !QDir::isAbsolutePath(path))
            return std::nullopt;
        const QFileInfo info(path);
        if (!info.exists() || !info.isFile())
            return std::nullopt;
        paths << info.absoluteFilePath();
    }
    return paths;
}

SingleInstance::ForwardResult SingleInstance::forward(const QStringList& files, int timeoutMs) const
{
    // Made absolute here, since the receiving process may have another working directory.
    QStringList absolute;
    for (const QString& file : files)
        absolute << QFileInfo(file).absoluteFilePath();
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs))
        return ForwardResult::noInstance;
    socket.write(encodeMessage(absolute));
    if (!socket.waitForBytesWritten(timeoutMs))
        return ForwardResult::noInstance;
    // The answer may have arrived during the wait above; waiting again would then be for further
    // data.
    if (!socket.bytesAvailable() && !socket.waitForReadyRead(timeoutMs))
        return ForwardResult::noInstance;
    char answer = 0;
    if (!socket.getChar(&answer))
        return ForwardResult::noInstance;
    return answer == kAccepted ? ForwardResult::accepted : ForwardResult::refused;
}

// The lock spans check and listen, so of two simultaneous starts the second finds the first one's
// socket. noInstance means that no answer came and this process tried to listen; isListening()
// tells whether it does.
SingleInstance::ForwardResult SingleInstance::forwardOrListen(const QStringList& files)
{
    platform::ensurePrivateDirectory(directory_.toStdString());
    FileLock lock(QDir(directory_).filePath(QStringLiteral("instance.lock")));
    if (QFileInfo::exists(socketPath())) {
        const ForwardResult result = forward(files);
        if (result != ForwardResult::noInstance)
            return result;
        // Nobody answers: a socket left behind by an instance that ended without closing it.
        QLocalServer::removeServer(socketPath());
    }
    server_.listen(socketPath());
    return ForwardResult::noInstance;
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A peer that sends nothing, or too little, is dropped after a while.
        QTimer::singleShot(kReadTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->setReadBufferSize(kMaximumMessageBytes + 16);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // More data may arrive after the answer; each connection gets only one.
            if (socket->property("quillfernAnswered").toBool())
                return;
            // Peeking leaves a partial message in the buffer, to be looked at again when more
            // arrives.
            const QByteArray pending = socket->peek(kMaximumMessageBytes + 1);
            if (pending.size() < 4)
                return;
            const quint32 length = qFromBigEndian<quint32>(pending.constData());
            const bool tooLong = length > quint32(kMaximumMessageBytes - 4);
            if (!tooLong && pending.size() < qsizetype(length) + 4)
                return; // wait for the rest
            // An oversized length becomes an empty message, which decodeMessage() refuses, so the
            // peer still gets its answer.
            const QByteArray message = tooLong ? QByteArray() : socket->read(qsizetype(length) + 4);
            const std::optional<QStringList> paths = decodeMessage(message);
            socket->setProperty("quillfernAnswered", true);
            socket->putChar(paths ? kAccepted : kRefused);
            socket->flush();
            socket->disconnectFromServer();
            // Emitted after the answer is written: acceptance means the message was valid, not
            // that the files have opened.
            if (paths)
                emit openRequested(*paths);
        });
    }
}

} // namespace quillfern
