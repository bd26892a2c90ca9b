// Reading an HTTP/1.1 answer from the bytes of its connection.
#include "quillfern/share/http_answer_reader.h"

#include <QByteArrayView>

#include <algorithm>
#include <utility>

namespace quillfern {

namespace {

// Looks for a whole entry of a comma-separated list, ignoring case and surrounding blanks:
// "keep-alive, Close" contains "close", but "closed" does not match it.
bool hasToken(const QByteArray& value, const char* token)
{
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

CorvelHttpAnswerReader::CorvelHttpAnswerReader(qint64 maxBodyBytes, qsizetype maxLineBytes, qint64 maxHeaderBytes)
    : maxBodyBytes_(maxBodyBytes), maxLineBytes_(maxLineBytes), maxHeaderBytes_(maxHeaderBytes)
{
}

// Appends the piece and runs step() until it wants more bytes or the answer ends. Pieces may be
// cut anywhere, even inside a line. After completion, further bytes only set leftOver_; after a
// failure they are ignored.
CorvelHttpAnswerReader::State CorvelHttpAnswerReader::feed(QByteArray bytes)
{
    if (bytes.isEmpty())
        return state_;
    if (state_ == State::complete)
        leftOver_ = true;
    if (state_ != State::reading)
        return state_;
    if (pos_ == buffer_.size()) {
        buffer_ = std::move(bytes); // nothing pending: the piece is taken as it is
        pos_ = scan_ = 0;
    } else {
        // Drops the bytes already read and moves scan_ back by the same amount, so the search for
        // the line end resumes where it stopped: pos_ 10 and scan_ 25 become 0 and 15.
        if (pos_ > 0) {
            buffer_.remove(0, pos_);
            scan_ -= pos_;
            pos_ = 0;
        }
        buffer_ += bytes;
    }
    while (state_ == State::reading && step()) {
    }
    return state_;
}

// The end of the connection completes only a body that has no other end mark. In any other stage
// the state stays reading, which tells the caller that the answer was cut short.
CorvelHttpAnswerReader::State CorvelHttpAnswerReader::closed()
{
    if (state_ == State::reading && stage_ == Stage::untilClose)
        finish();
    return state_;
}

// Takes what it can from the buffer; false when it needs more bytes or the answer ended.
bool CorvelHttpAnswerReader::step()
{
    const qsizetype available = buffer_.size() - pos_;
    switch (stage_) {
    case Stage::statusLine:
    case Stage::headers:
    case Stage::chunkSize:
    case Stage::chunkEnd:
    case Stage::trailers: {
        // The search starts at scan_, not pos_, so a long line arriving in many small pieces is
        // not searched from its beginning each time.
        const qsizetype end = buffer_.indexOf('\n', scan_);
        if (end < 0) {
            scan_ = buffer_.size();
            // An unfinished line already over the limit fails at once; otherwise the buffer could
            // grow without bound while waiting for a line end.
            return available > maxLineBytes_ ? fail(State::protocolFailure) : false;
        }
        if (end - pos_ > maxLineBytes_)
            return fail(State::protocolFailure);
        QByteArray line = buffer_.sliced(pos_, end - pos_);
        pos_ = scan_ = end + 1;
        // Lines ending in a bare "\n" are accepted as well as those ending in "\r\n".
        if (line.endsWith('\r'))
            line.chop(1);
        return takeLine(line);
    }
    case Stage::body:
    case Stage::chunkData: {
        if (available == 0)
            return false;
        // Never reads past the current body or chunk: with 100 bytes remaining and 40 available it
        // takes 40, leaves 60 and waits for the next piece.
        const qsizetype n = qsizetype(std::min<qint64>(remaining_, available));
        if (!takeBody(n))
            return false;
        remaining_ -= n;
        if (remaining_ > 0)
            return false;
        // Chunk data is followed by a line end of its own, which the chunkEnd stage checks. A body
        // of known length ends the answer here.
        if (stage_ == Stage::chunkData) {
            stage_ = Stage::chunkEnd;
            return true;
        }
        finish();
        return false;
    }
    case Stage::untilClose:
        if (available > 0)
            takeBody(available);
        return false;
    }
    return false;
}

bool CorvelHttpAnswerReader::takeLine(const QByteArray& line)
{
    switch (stage_) {
    case Stage::statusLine: {
        // "HTTP/1.1 200 OK"
        const QList<QByteArray> parts = line.split(' ');
        bool ok = false;
        // The reason phrase is not needed: "HTTP/1.1 200" passes, while a first line without a
        // number in second place fails.
        const int status = parts.size() >= 2 && line.startsWith("HTTP/1.") ? parts[1].toInt(&ok) : 0;
        if (!ok || status < 100 || status > 999)
            return fail(State::protocolFailure);
        status_ = status;
        headers_.clear();
        // HTTP/1.1 keeps the connection open by default and HTTP/1.0 does not; a Connection header
        // can still change this in headersDone().
        keepAlive_ = !line.startsWith("HTTP/1.0");
        stage_ = Stage::headers;
        return true;
    }
    case Stage::headers: {
        // The sum is not reset for an interim answer, so interim headers, final headers and
        // trailers share one limit. Line ends are not counted.
        headerBytes_ += line.size();
        if (headerBytes_ > maxHeaderBytes_)
            return fail(State::protocolFailure);
        if (line.isEmpty())
            return headersDone();
        const qsizetype colon = line.indexOf(':');
        // Refuses a line with no colon and one with an empty name before the colon.
        if (colon <= 0)
            return fail(State::protocolFailure);
        headers_.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        return true;
    }
    case Stage::chunkSize: {
        // "1a3;name=value": the size in hex, extensions ignored.
        bool ok = false;
        const qint64 size = line.split(';').front().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return fail(State::protocolFailure);
        // A chunk of size 0 marks the end of the data; trailer lines up to an empty line still
        // follow.
        if (size == 0) {
            stage_ = Stage::trailers;
            return true;
        }
        remaining_ = size;
        stage_ = Stage::chunkData;
        return true;
    }
    case Stage::chunkEnd:
        if (!line.isEmpty())
            return fail(State::protocolFailure);
        stage_ = Stage::chunkSize;
        return true;
    case Stage::trailers:
        // Trailer fields are skipped, but count against the header limit like header fields.
        headerBytes_ += line.size();
        if (headerBytes_ > maxHeaderBytes_)
            return fail(State::protocolFailure);
        if (line.isEmpty()) {
            finish();
            return false;
        }
        return true;
    default:
        return false;
    }
}

// Decides how the body ends, and the order of the tests matters: interim answers first, then
// statuses without a body, then chunked coding, then Content-Length, and last the end of the
// connection.
bool CorvelHttpAnswerReader::headersDone()
{
    const int status = *status_;
    if (status >= 100 && status < 200) {
        // An interim answer: the real one follows.
        status_.reset();
        stage_ = Stage::statusLine;
        return true;
    }
    QByteArray connection, transferEncoding, contentLength;
    bool lengthSeen = false;
    for (const auto& [name, value] : std::as_const(headers_)) {
        // Repeated headers are joined with commas, so hasToken() sees a single list however many
        // lines the server used.
        if (name.compare("Connection", Qt::CaseInsensitive) == 0)
            connection += value + ',';
        else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            transferEncoding += value + ',';
        else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // A repeated Content-Length is accepted only with identical text; two different
            // lengths leave the end of the body unclear.
            if (lengthSeen && value != contentLength)
                return fail(State::protocolFailure);
            lengthSeen = true;
            contentLength = value;
        } else if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
            cookies_ += QNetworkCookie::parseCookies(value);
    }
    // "close" is tested first and wins when both tokens are present.
    if (hasToken(connection, "close"))
        keepAlive_ = false;
    else if (hasToken(connection, "keep-alive"))
        keepAlive_ = true;
    if (status == 204 || status == 304) {
        finish();
        return false;
    }
    // Chunked coding takes precedence, so a Content-Length beside it is not used.
    if (hasToken(transferEncoding, "chunked")) {
        stage_ = Stage::chunkSize;
        return true;
    }
    if (lengthSeen) {
        bool ok = false;
        const qint64 length = contentLength.toLongLong(&ok);
        if (!ok || length < 0)
            return fail(State::protocolFailure);
        // A declared length over the limit fails before any of the body is taken.
        if (length > maxBodyBytes_)
            return fail(State::oversized);
        if (length == 0) {
            finish();
            return false;
        }
        remaining_ = length;
        stage_ = Stage::body;
        return true;
    }
    // With no length given, only the closing of the connection marks the end, so the connection
    // cannot serve another request.
    keepAlive_ = false;
    stage_ = Stage::untilClose;
    return true;
}

// Adds the next n bytes of the buffer to the body; false (oversized) past the limit.
bool CorvelHttpAnswerReader::takeBody(qsizetype n)
{
    // Checked before the bytes are added, so body_ stays within the limit. For chunked answers the
    // sum over all chunks counts, not each chunk alone.
    if (body_.size() + n > maxBodyBytes_)
        return fail(State::oversized);
    if (n == buffer_.size() - pos_ && body_.isEmpty() && body_.capacity() < n) {
        // A body read in one piece is not copied: the bytes before it are dropped from the front of
        // the buffer (which moves no byte), and the buffer becomes the body.
        buffer_.remove(0, pos_);
        body_ = std::exchange(buffer_, QByteArray());
        pos_ = scan_ = 0;
        return true;
    }
    body_.append(QByteArrayView(buffer_).sliced(pos_, n));
    pos_ = scan_ = pos_ + n;
    return true;
}

// Returns false so that a caller can record the failure and stop the loop in feed() with one
// return statement.
bool CorvelHttpAnswerReader::fail(State state)
{
    state_ = state;
    return false;
}

void CorvelHttpAnswerReader::finish()
{
    state_ = State::complete;
    // Bytes past the answer: the connection is out of step.
    leftOver_ = pos_ < buffer_.size();
}

} // namespace quillfern
