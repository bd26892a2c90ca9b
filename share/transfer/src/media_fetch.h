#pragma once
// One GET of a media URL over an HTTP/1.1 connection of its own, on the thread it is made on. The
// answer's head is handed over once, then its body in pieces as they arrive, then its end.
//
// The socket decrypts in small blocks and announces each one; the fetch reads what has arrived once
// per turn of the thread's event loop, so a body is handed over in pieces of up to the socket's read
// buffer (the memory bound of the transfer), and the bytes never cross to another thread on their
// way to the part file.
#include "quillfern/share/http_answer_reader.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QTimer>
#include <QUrl>

#include <functional>

class QSslSocket;

namespace quillfern::detail {

class MediaFetch final : public QObject {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    struct Handlers {
        // The final answer's status and header fields, before any byte of its body.
        std::function<void(int status, const Headers& headers)> head;
        // The next bytes of the body.
        std::function<void(QByteArray bytes)> body;
        // The end: NoError when the whole answer was read, else how the exchange broke off.
        std::function<void(QNetworkReply::NetworkError error)> end;
    };

    // Connects (TLS for https) and sends "GET" with `headers` (Host and Accept-Encoding are its own).
    // No data for `timeoutMs` (0: no limit) ends it with OperationCanceledError. Each handler may
    // call stop(); none is called after stop() or after `end`.
    MediaFetch(const QUrl& url, const Headers& headers, int timeoutMs, qint64 readBufferBytes, Handlers handlers,
               QObject* parent = nullptr);
    ~MediaFetch() override;

    // Drops the connection; no handler runs any more.
    void stop();
    const QUrl& url() const { return url_; }

private:
    void readSoon();
    void read();
    void closed(QAbstractSocket::SocketError error);
    void finish(QNetworkReply::NetworkError error);
    void touch();

    QUrl url_;
    QSslSocket* socket_;
    QTimer quiet_; // the longest wait for data
    int timeoutMs_;
    Handlers handlers_;
    CorvelHttpAnswerReader reader_;
    QByteArray request_;
    bool readQueued_ = false;
    bool headGiven_ = false;
    bool stopped_ = false;
};

} // namespace quillfern::detail
