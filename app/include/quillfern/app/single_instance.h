#pragma once
// One Quillfern per user session: a second start hands the archives it was asked to open to the
// running instance over a local socket and ends. The socket lives in the user's private runtime
// folder, the server accepts only peers of the same user (checked on the socket itself), and a
// message carries nothing but absolute paths of existing regular files.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillfern {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaximumMessageBytes = 256 * 1024;
    static constexpr int kMaximumPaths = 512;

    // `directory` holds the socket and its lock; by default the private runtime folder.
    explicit SingleInstance(const QString& directory = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    QString socketPath() const;

    enum class ForwardResult { accepted, refused, noInstance };

    // Under the lock: hands `files` to a running instance when one answers (accepted or refused),
    // or else starts listening as the running instance (noInstance). Relative paths are made
    // absolute against the current folder before they are sent.
    ForwardResult forwardOrListen(const QStringList& files);
    bool isListening() const;

    // Sends `files` to a running instance and reads its answer.
    ForwardResult forward(const QStringList& files, int timeoutMs = 5000) const;

    // Whether the peer of a connected local socket runs as this process's user.
    static bool peerIsSameUser(qintptr descriptor);

    // The message for a list of paths, and its checked reading: every path must be absolute, name
    // an existing regular file and be valid UTF-8; anything else refuses the whole message.
    static QByteArray encodeMessage(const QStringList& absolutePaths);
    static std::optional<QStringList> decodeMessage(const QByteArray& message);

signals:
    // The running instance was asked to open these files (possibly none: just come to the front).
    void openRequested(const QStringList& files);

private:
    void acceptConnection();
    QString directory_;
    QLocalServer server_;
};

} // namespace quillfern
