// The transfer lane's answer reader on answers of every shape: each is fed whole, in two halves and
// byte by byte, and must read the same every way.
#include "quillfern/share/http_answer_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quillfern;
using State = CorvelHttpAnswerReader::State;

namespace {

// Rows are filled by position, so a field added anywhere but at the end shifts the values after
// it. The defaults are expectations too: a row that stops early expects no status, an empty body,
// no keep-alive and no cookies.
struct Case {
    const char* name;
    QByteArray answer;
    State state;
    std::optional<int> status = std::nullopt;
    QByteArray body = {};
    bool keepAlive = false;
    qint64 maxBodyBytes = 1 << 20;
    bool closeAfter = false; // the server closes the connection after the bytes
    QList<QPair<QByteArray, QByteArray>> headers = {};
    qsizetype cookies = 0;
};

// Each field in `fields` brings its own CR LF; only the blank line is added here, so a missing one
// would leave the header without its end.
QByteArray ok(const QByteArray& fields, const QByteArray& rest = {})
{
    return "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + rest;
}

// One list of pieces for each way, the whole answer first. An answer of 23 bytes gives one piece,
// then pieces of 11 and 12, then 23 of one byte each, which also cuts between every CR and its LF.
std::vector<std::vector<QByteArray>> waysToFeed(const QByteArray& answer)
{
    std::vector<QByteArray> bytes;
    for (qsizetype i = 0; i < answer.size(); ++i)
        bytes.push_back(answer.sliced(i, 1));
    const qsizetype half = answer.size() / 2;
    return {{answer}, {answer.left(half), answer.sliced(half)}, bytes};
}

} // namespace

TEST(ShareAnswerReader, ReadsEveryShapeTheSameInAnyPieces)
{
    // 71,680 bytes, which has to stay above kMaxLineBytes or the two rows with an overlong line
    // test nothing.
    const QByteArray longValue(70 * 1024, 'a');
    // "X-Long: " + value + CR is exactly the longest line allowed.
    const QByteArray valueAtLimit(CorvelHttpAnswerReader::kMaxLineBytes - 9, 'b');
    // One field is 7 + 61,440 + 2 = 61,449 bytes and has to fit the line limit, so that five of
    // them, 307,245 bytes, fail by their sum and not by the length of one.
    const QByteArray field60k = "X-Big: " + QByteArray(60 * 1024, 'c') + "\r\n";

    // A failure keeps what was read before it: once the status line is parsed the status stays
    // 200, and "3\r\nabcd" leaves the body "abc" because the d stands where the chunk's CR LF
    // belongs. Chunk sizes are hexadecimal, so "b" announces 11 bytes against a limit of 10. Bytes
    // after a complete answer don't fail it, but they rule out keep-alive.
    const std::vector<Case> cases = {
        {"a plain 200 with Content-Length and a cookie",
         ok("Content-Type: image/jpeg\r\nContent-Length: 5\r\nSet-Cookie: s=1; Path=/; HttpOnly\r\n", "hello"),
         State::complete, 200, "hello", true, 1 << 20, false,
         {{"Content-Type", "image/jpeg"}, {"Content-Length", "5"}, {"Set-Cookie", "s=1; Path=/; HttpOnly"}}, 1},
        {"chunked with extensions and trailers",
         ok("Transfer-Encoding: chunked\r\n", "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\nX-Sum: abc\r\n\r\n"),
         State::complete, 200, "hello world", true},
        {"a 100-continue before the 200: only the final answer's fields",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok("Content-Length: 3\r\n", "abc"), State::complete, 200,
         "abc", true, 1 << 20, false, {{"Content-Length", "3"}}},
        {"HTTP/1.0 read until the server closes", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close",
         State::complete, 200, "until close", false, 1 << 20, true},
        {"HTTP/1.0 before its close is not whole", "HTTP/1.0 200 OK\r\n\r\nsome", State::reading, 200, "some"},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi",
         State::complete, 200, "hi", true},
        {"Connection: close", ok("Connection: close\r\nContent-Length: 2\r\n", "hi"), State::complete, 200, "hi", false},
        {"a header line over the line limit", ok("X-Long: " + longValue + "\r\nContent-Length: 0\r\n"),
         State::protocolFailure, 200},
        {"a header line at the line limit", ok("X-Long: " + valueAtLimit + "\r\nContent-Length: 2\r\n", "ok"),
         State::complete, 200, "ok", true},
        {"header fields over the header limit", ok(field60k.repeated(5) + "Content-Length: 0\r\n"),
         State::protocolFailure, 200},
        {"trailer fields over the header limit",
         ok("Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\n" + field60k.repeated(5) + "\r\n"),
         State::protocolFailure, 200, "x"},
        {"conflicting Content-Length fields", ok("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"),
         State::protocolFailure, 200},
        {"repeated equal Content-Length fields", ok("Content-Length: 3\r\ncontent-length: 3\r\n", "abc"),
         State::complete, 200, "abc", true},
        {"chunked wins over Content-Length", ok("Content-Length: 100\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"),
         State::complete, 200, "abc", true},
        {"a bad chunk size", ok("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), State::protocolFailure, 200},
        {"a chunk without its line end", ok("Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n"),
         State::protocolFailure, 200, "abc"},
        {"a bad Content-Length", ok("Content-Length: -1\r\n"), State::protocolFailure, 200},
        {"a 204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", State::complete, 204, "", true},
        {"a body over the limit, announced", ok("Content-Length: 11\r\n", "0123456789a"), State::oversized, 200, {},
         false, 10},
        {"a chunked body over the limit", ok("Transfer-Encoding: chunked\r\n", "b\r\n0123456789a\r\n0\r\n\r\n"),
         State::oversized, 200, {}, false, 10},
        {"a body until close over the limit", "HTTP/1.0 200 OK\r\n\r\n0123456789a", State::oversized, 200, {}, false,
         10, true},
        {"a body at the limit", ok("Content-Length: 10\r\n", "0123456789"), State::complete, 200, "0123456789", true, 10},
        {"bytes left over after the answer", ok("Content-Length: 2\r\n", "okHTTP/1.1 200 OK\r\n"), State::complete, 200,
         "ok", false},
        {"bytes left over after a 204", "HTTP/1.1 204 No Content\r\n\r\nx", State::complete, 204, "", false},
        {"a body cut short by the close", ok("Content-Length: 10\r\n", "01234"), State::reading, 200, "01234", false,
         1 << 20, true},
        {"not HTTP/1", "HTTP/2 200 OK\r\n\r\n", State::protocolFailure},
        {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", State::protocolFailure},
        {"a header field without a name", ok(": value\r\n"), State::protocolFailure, 200},
        {"a status line over the line limit without its end", "HTTP/1.1 200 " + longValue, State::protocolFailure},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one case and holds the reader fed the whole answer, against which the two
        // split feeds are compared.
        std::optional<CorvelHttpAnswerReader> first;
        for (const std::vector<QByteArray>& pieces : waysToFeed(c.answer)) {
            SCOPED_TRACE(testing::Message() << pieces.size() << " pieces");
            CorvelHttpAnswerReader reader(c.maxBodyBytes);
            // Feeding goes on after the reader is done: byte by byte, the x after the 204 comes in
            // a call of its own once the answer is complete, and must still leave mayKeepAlive()
            // false.
            for (const QByteArray& piece : pieces)
                reader.feed(piece);
            // Comes after the last piece, since the close decides how the body ends: "until close"
            // becomes complete, while 5 of 10 announced bytes stay in State::reading.
            if (c.closeAfter)
                reader.closed();
            EXPECT_EQ(reader.state(), c.state);
            EXPECT_EQ(reader.status(), c.status);
            EXPECT_EQ(reader.mayKeepAlive(), c.keepAlive);
            EXPECT_LE(reader.body().size(), c.maxBodyBytes);
            // How much of an oversized body is kept isn't pinned down; only the limit checked
            // above holds for it.
            if (c.state != State::oversized) {
                EXPECT_EQ(reader.body(), c.body);
            }
            // An empty list means unchecked, not that no headers are expected; such a case still
            // gets the comparison with the first feed below.
            if (!c.headers.isEmpty()) {
                EXPECT_EQ(reader.headers(), c.headers);
            }
            EXPECT_EQ(reader.cookies().size(), c.cookies);
            if (first) {
                EXPECT_EQ(reader.headers(), first->headers());
            } else {
                first = reader;
            }
        }
    }
}
