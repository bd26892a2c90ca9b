#pragma once
// CorvelHttpAnswerReader: reads one HTTP/1.1 answer (to any request but HEAD) from the bytes of its
// connection, in pieces of any size as they arrive: the status line, the header fields, interim 1xx
// answers, and the body by Content-Length, by chunked transfer coding or until the connection
// closes. It owns no socket: its connection feeds it and acts on what it reports. Pieces never
// change the outcome: an answer fed whole or byte by byte reads the same.
#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QPair>

#include <optional>

namespace quillfern {

class CorvelHttpAnswerReader {
public:
    // Longest status line, header field or chunk line (a trailing CR included), and most bytes of
    // header and trailer fields of one answer (interim answers included).
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;
    static constexpr qint64 kMaxHeaderBytes = 256 * 1024;

    enum class State {
        reading,         // the answer needs more bytes
        complete,        // the whole answer is read
        protocolFailure, // not an HTTP/1.1 answer, or past a line or header limit
        oversized,       // the body is longer than allowed (announced or counted)
    };

    explicit CorvelHttpAnswerReader(qint64 maxBodyBytes = 0, qsizetype maxLineBytes = kMaxLineBytes,
                                    qint64 maxHeaderBytes = kMaxHeaderBytes);

    // Takes the next bytes of the connection. Bytes after a complete answer are left over (the
    // connection is out of step); after a failure they are ignored.
    State feed(QByteArray bytes);
    // The connection closed: an answer read until close is complete now; any other stays as it is.
    State closed();

    State state() const { return state_; }
    // The body runs until the connection closes.
    bool readsUntilClose() const { return stage_ == Stage::untilClose; }
    // Whether the connection may carry the next request: the answer is complete, no byte follows it,
    // and the server keeps the connection (HTTP/1.0 only with "Connection: keep-alive"; no
    // "Connection: close"; a body delimited by the connection's close ends it).
    bool mayKeepAlive() const { return state_ == State::complete && keepAlive_ && !leftOver_; }

    // Whether the final answer's status line and header fields are all read (its body may follow).
    bool hasHead() const
    {
        return status_ && (state_ == State::complete || (stage_ != Stage::statusLine && stage_ != Stage::headers));
    }
    // The answer's status (an interim answer's until its final one starts); absent before a status line.
    const std::optional<int>& status() const { return status_; }
    // The header fields of the answer whose status is shown, in their order, names and values trimmed.
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return headers_; }
    // The final answer's Set-Cookie fields.
    const QList<QNetworkCookie>& cookies() const { return cookies_; }
    // The body read so far (never longer than allowed).
    const QByteArray& body() const { return body_; }

    QList<QPair<QByteArray, QByteArray>> takeHeaders() { return std::move(headers_); }
    QList<QNetworkCookie> takeCookies() { return std::move(cookies_); }
    QByteArray takeBody() { return std::move(body_); }

private:
    enum class Stage { statusLine, headers, body, chunkSize, chunkData, chunkEnd, trailers, untilClose };

    bool step();
    bool takeLine(const QByteArray& line);
    bool headersDone();
    bool takeBody(qsizetype n);
    bool fail(State state);
    void finish();

    qint64 maxBodyBytes_;
    qsizetype maxLineBytes_;
    qint64 maxHeaderBytes_;
    State state_ = State::reading;
    Stage stage_ = Stage::statusLine;
    QByteArray buffer_;
    qsizetype pos_ = 0;  // first unread byte of buffer_
    qsizetype scan_ = 0; // where the search for the end of the current line goes on
    qint64 headerBytes_ = 0;
    qint64 remaining_ = 0; // of the body or the current chunk
    bool keepAlive_ = true;
    bool leftOver_ = false;
    std::optional<int> status_;
    QList<QPair<QByteArray, QByteArray>> headers_;
    QList<QNetworkCookie> cookies_;
    QByteArray body_;
};

} // namespace quillfern
