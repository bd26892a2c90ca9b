// One GET of a media URL over an HTTP/1.1 connection of its own.
#include "media_fetch.h"

#include "quillfern/share/http_wire.h"

#include <QSignalBlocker>
#include <QSslSocket>

#include <limits>

namespace quillfern::detail {

namespace {

QByteArray requestHead(const QUrl& url, const MediaFetch::Headers& headers)
{
    QByteArray bytes = httpRequestStart("GET", url);
    for (const auto& [name, value] : headers)
        bytes += name + ": " + value + "\r\n";
    // The body is taken as it comes: nothing is decompressed here. One exchange per connection.
    bytes += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
    return bytes;
}

} // namespace

MediaFetch::MediaFetch(const QUrl& url, const Headers& headers, int timeoutMs, qint64 readBufferBytes, Handlers handlers,
                       QObject* parent)
    : QObject(parent), url_(url), socket_(new QSslSocket(this)), timeoutMs_(timeoutMs), handlers_(std::move(handlers)),
      reader_(std::numeric_limits<qint64>::max()) // the caller bounds the body by the length it was promised
{
    socket_->setReadBufferSize(readBufferBytes);
    QObject::connect(socket_, &QSslSocket::connected, this, [this] { socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    QObject::connect(socket_, &QSslSocket::readyRead, this, [this] { readSoon(); });
    QObject::connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this] { touch(); });
    QObject::connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) { closed(e); });
    QObject::connect(socket_, &QSslSocket::disconnected, this, [this] { closed(QAbstractSocket::RemoteHostClosedError); });
    quiet_.setSingleShot(true);
    QObject::connect(&quiet_, &QTimer::timeout, this, [this] { finish(QNetworkReply::OperationCanceledError); });
    touch();
    connectToUrl(*socket_, url);
    // Kept until the connection (and its encryption) is up.
    socket_->write(requestHead(url, headers));
}

MediaFetch::~MediaFetch()
{
    stop();
}

void MediaFetch::stop()
{
    stopped_ = true;
    quiet_.stop();
    const QSignalBlocker quiet(socket_);
    socket_->abort();
}

void MediaFetch::touch()
{
    if (timeoutMs_ > 0 && !stopped_)
        quiet_.start(timeoutMs_);
}

// The socket announces every small block it decrypts; the bytes are read once the block's turn is
// over, all together.
void MediaFetch::readSoon()
{
    if (readQueued_ || stopped_)
        return;
    readQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { read(); }, Qt::QueuedConnection);
}

void MediaFetch::read()
{
    readQueued_ = false;
    if (stopped_)
        return;
    // What has arrived, and no more: reading on until the socket runs dry would take in all a fast
    // server sends in one growing block.
    QByteArray bytes = socket_->read(socket_->bytesAvailable());
    if (bytes.isEmpty())
        return;
    touch();
    reader_.feed(std::move(bytes));
    if (!headGiven_ && reader_.hasHead()) {
        headGiven_ = true;
        handlers_.head(*reader_.status(), reader_.headers());
        if (stopped_)
            return;
    }
    if (headGiven_) {
        QByteArray body = reader_.takeBody();
        if (!body.isEmpty()) {
            handlers_.body(std::move(body));
            if (stopped_)
                return;
        }
    }
    switch (reader_.state()) {
    case CorvelHttpAnswerReader::State::reading:
        if (socket_->bytesAvailable() > 0)
            readSoon();
        return;
    case CorvelHttpAnswerReader::State::complete:
        return finish(QNetworkReply::NoError);
    case CorvelHttpAnswerReader::State::protocolFailure:
    case CorvelHttpAnswerReader::State::oversized:
        return finish(QNetworkReply::ProtocolFailure);
    }
}

void MediaFetch::closed(QAbstractSocket::SocketError error)
{
    if (stopped_)
        return;
    // What arrived before the close is read first.
    read();
    if (stopped_)
        return;
    // A body that runs until the connection closes is whole now.
    if (error == QAbstractSocket::RemoteHostClosedError && reader_.closed() == CorvelHttpAnswerReader::State::complete)
        return finish(QNetworkReply::NoError);
    finish(replyErrorOfSocket(error));
}

void MediaFetch::finish(QNetworkReply::NetworkError error)
{
    if (stopped_)
        return;
    stop();
    // The owner may delete this object from its handler: nothing is touched after it.
    auto end = std::move(handlers_.end);
    end(error);
}

} // namespace quillfern::detail
