// Requests over the transfer lane against the stand-in: the request core's answers, retries, limits,
// timeouts and cancellation as on the client's own network, bodies sent whole and at most as often as
// allowed, and the lane's kept-alive connections.
#include "share_client_fixture.h"
#include "transfer_lane_test_access.h"

#include "quillfern/archive/sha256.h"
#include "quillfern/share/transfer_lane.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <random>

using namespace quillfern;
using namespace quillfern::test;
using std::chrono::milliseconds;

namespace {

QCoro::Task<CorvelHttpResponse> getOnLane(CorvelShareClient client, QString path, int attempts,
                                          platform::CancellationToken cancel = {})
{
    CorvelHeaders headers{{"Accept", "application/json"}};
    std::function<void(std::shared_ptr<CorvelLaneExchange>)> atOnce;
    QCoro::Task<CorvelHttpResponse> call = client.requestOnLane(client.resolve(path), std::move(headers), attempts,
                                                                CorvelTransferLane::shared(), std::move(atOnce), cancel);
    co_return co_await std::move(call);
}

// A request on the lane with a transfer timeout of its own.
QCoro::Task<CorvelHttpResponse> sendOnLaneWithin(CorvelShareClient client, QByteArray method, QString path,
                                                 std::optional<QByteArray> body, CorvelHeaders headers,
                                                 milliseconds timeout,
                                                 platform::CancellationToken cancel = {})
{
    CorvelSendOptions options;
    options.lane = &CorvelTransferLane::shared();
    options.timeout = timeout;
    QCoro::Task<CorvelHttpResponse> call = client.send(client.resolve(path), method, std::move(body),
                                                       std::move(headers), std::move(options), cancel);
    co_return co_await std::move(call);
}

// The open TCP connections of this process to `port` on 127.0.0.1.
int connectionsTo(quint16 port) { return int(tcpConnectionsTo(port).size()); }

} // namespace

TEST_F(ShareClientTest, LaneAnswersAsTheRequestCore)
{
    CorvelShareClient client = connectedClient();

    // A plain answer: status, headers and body; the jar's cookies went with the request and the
    // answer's session cookie is kept.
    CorvelHttpResponse spaces = run(getOnLane(client, "/api/spaces?x=1", 2));
    EXPECT_EQ(spaces.status, 200);
    EXPECT_TRUE(spaces.body.contains("\"spaces\"")) << spaces.body.toStdString();
    EXPECT_EQ(spaces.header("content-type"), "application/json");
    EXPECT_EQ(spaces.url, client.resolve("/api/spaces?x=1"));
    const QJsonArray sent = standin().requests("GET", "/api/spaces");
    ASSERT_FALSE(sent.isEmpty());
    const QJsonObject headers = headersOf(sent.last());
    EXPECT_EQ(headers.value("cookie").toString(), "__Host-corvel_session=" + QString::fromLatin1(*jarSessionCookie(client)));
    EXPECT_EQ(headers.value("accept").toString(), "application/json");
    EXPECT_EQ(sent.last().toObject().value("query").toString(), "x=1");

    struct Row {
        const char* name;
        QJsonObject fault;
        int attempts;
        int expectedRequests;
        std::vector<milliseconds> pauses;
        int status;                  // 0: success, -1: a transport error
        CorvelTransportError::Kind kind = CorvelTransportError::Kind::other;
    } rows[] = {
        {"503 twice", {{"status", 503}, {"times", -1}}, 2, 2, {milliseconds(750)}, 503},
        {"404 at once", {{"status", 404}, {"times", -1}}, 5, 1, {}, 404},
        {"429 then success", {{"status", 429}}, 2, 2, {milliseconds(750)}, 0},
        {"cut once, then whole", {{"cut", true}, {"status", 200}, {"body", "{\"spaces\":[]}"}}, 2, 2, {milliseconds(750)}, 0},
        {"cut every time", {{"cut", true}, {"status", 200}, {"body", "{\"spaces\":[]}"}, {"times", -1}}, 2, 2,
         {milliseconds(750)}, -1, CorvelTransportError::Kind::networkConnectionLost},
        {"same-origin redirect", {{"redirect", "web:/api/spaces?again=1"}}, 1, 2, {}, 0},
        {"redirect to another host", {{"redirect", "media:/media/elsewhere"}, {"times", -1}}, 3, 1, {}, 302},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        standin().reset();
        client = connectedClient();
        QJsonObject fault = row.fault;
        fault.insert("path", "/api/spaces");
        standin().addFault(fault);
        const qsizetype before = standin().requests("GET", "/api/spaces").size();
        clock->pauses.clear();
        try {
            const CorvelHttpResponse answer = run(getOnLane(client, "/api/spaces", row.attempts));
            EXPECT_EQ(row.status, 0);
            EXPECT_TRUE(answer.body.contains("\"spaces\""));
        } catch (const CorvelShareError& e) {
            EXPECT_EQ(e.status(), row.status) << e.what();
        } catch (const CorvelTransportError& e) {
            EXPECT_EQ(row.status, -1) << e.what();
            EXPECT_EQ(e.kind(), row.kind) << e.what();
        }
        EXPECT_EQ(standin().requests("GET", "/api/spaces").size() - before, row.expectedRequests);
        EXPECT_EQ(clock->pauses, row.pauses);
    }
    EXPECT_EQ(standin().log("media").size(), 0);

    // 401: the session is cleared and nothing is retried.
    standin().reset();
    client = connectedClient();
    standin().addFault({{"path", "/api/spaces"}, {"status", 401}, {"times", -1}});
    auto error = shareErrorOf(getOnLane(client, "/api/spaces", 5));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated);
    EXPECT_FALSE(jarSessionCookie(client));
}

TEST_F(ShareClientTest, LaneRefusesLongAnswersAndTellsTimeoutsFromCancels)
{
    CorvelShareClient client = connectedClient();
    expectLongAnswersRefused(standin(), [&] { return getOnLane(client, "/api/spaces", 1); });
    // A body whose end is the connection's end is taken whole.
    standin().addFault({{"path", "/api/spaces"}, {"stream", 3000}, {"announce", false}});
    EXPECT_EQ(run(getOnLane(client, "/api/spaces", 1)).body.size(), 3000);

    // No data for longer than the request timeout: timed out. Only this request has the short
    // timeout (a streamed answer may pause longer than that on a busy machine).
    standin().addFault({{"path", "/api/spaces"}, {"delay", 1.5}, {"times", -1}});
    try {
        run(sendOnLaneWithin(client, "GET", "/api/spaces", std::nullopt, {{"Accept", "application/json"}}, milliseconds(300)));
        ADD_FAILURE() << "no timeout";
    } catch (const CorvelTransportError& e) {
        EXPECT_EQ(e.kind(), CorvelTransportError::Kind::timedOut);
    }

    // A cancel during the transfer: cancellation, even on the last attempt.
    CorvelShareClient patient = connectedClient(milliseconds(5000));
    platform::CancellationSource source;
    QTimer::singleShot(100, [&] { source.cancel(); });
    try {
        run(getOnLane(patient, "/api/spaces", 1, source.token()));
        ADD_FAILURE() << "not cancelled";
    } catch (const QuillfernError& e) {
        EXPECT_TRUE(e.isCancellation());
    }
}

TEST_F(ShareClientTest, LaneKeepsItsConnectionAndSendsAgainWhenAKeptOneCloses)
{
    CorvelShareClient client = connectedClient();
    const quint16 port = quint16(standin().webOrigin().port());
    // Settle earlier tests' connections of the lane (a stand-in reset does not close them).
    run(getOnLane(client, "/api/spaces", 1));
    const int before = connectionsTo(port);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run(getOnLane(client, "/api/spaces", 1)).status, 200);
    EXPECT_EQ(connectionsTo(port), before) << "one kept-alive connection served them all";

    // The server closes the kept connection on the next request without answering: the lane sends
    // it once more on a new connection (one attempt, no retry pause).
    standin().addFault({{"path", "/api/spaces"}, {"drop", true}});
    const qsizetype sentBefore = standin().requests("GET", "/api/spaces").size();
    clock->pauses.clear();
    EXPECT_EQ(run(getOnLane(client, "/api/spaces", 1)).status, 200);
    EXPECT_EQ(standin().requests("GET", "/api/spaces").size() - sentBefore, 2);
    EXPECT_TRUE(clock->pauses.empty());

    // Dropped again on the new connection: a lost connection, not a third sending.
    standin().addFault({{"path", "/api/spaces"}, {"drop", true}, {"times", -1}});
    try {
        run(getOnLane(client, "/api/spaces", 1));
        ADD_FAILURE() << "the drop did not fail";
    } catch (const CorvelTransportError& e) {
        EXPECT_EQ(e.kind(), CorvelTransportError::Kind::networkConnectionLost) << e.what();
    }
}

namespace {

// A request of the request core with its hops over the process's lane.
QCoro::Task<CorvelHttpResponse> sendOnLane(CorvelShareClient client, QByteArray method, QString path,
                                           std::optional<QByteArray> body, CorvelHeaders headers, int attempts,
                                           platform::CancellationToken cancel = {})
{
    QCoro::Task<CorvelHttpResponse> call = client.request(client.resolve(path), std::move(method), std::move(body),
                                                          std::move(headers), attempts, CorvelTransferLane::shared(), cancel);
    co_return co_await std::move(call);
}

// A PUT over the lane, one attempt, with its own transfer timeout (the client's session was opened
// with the default one).

QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(random());
    return bytes;
}

QString sha256Of(const QByteArray& bytes)
{
    return QString::fromStdString(sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), size_t(bytes.size()))));
}

// The stand-in logs a request once it has read or dropped its body (hashing megabytes, slow on a busy
// machine): waits for `count` of them, a minute at most.
QJsonArray loggedRequests(CorvelStandin& standin, const QString& method, const QString& path, qsizetype count)
{
    QJsonArray found;
    for (QDeadlineTimer deadline(60000);;) {
        found = standin.requests(method, path);
        if (found.size() >= count || deadline.hasExpired())
            break;
        QThread::msleep(20);
    }
    return found;
}

} // namespace

TEST_F(ShareClientTest, LaneSendsMethodsAndBodiesAsTheRequestCore)
{
    CorvelShareClient client = connectedClient();
    const QByteArray token = client.requireCsrfToken();
    // A resumable upload made over the lane: its create, one chunk PUT and a finalize without a body.
    const QByteArray chunk = randomBytes((qsizetype(3) << 20) + 5, 11);
    const QByteArray createBody = R"({"space_id":"sp-gallery","name":"lane.bin","size":)" + QByteArray::number(chunk.size())
                                + R"(,"mime":"application/octet-stream"})";
    CorvelHeaders createHeaders{{"Content-Type", "application/json"}, {"X-CSRF-Token", token}, {"X-Corvel-Upload-Key", "lane-1"}};
    const CorvelHttpResponse created = run(sendOnLane(client, "POST", "/api/uploads", createBody, createHeaders, 5));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QString id = QJsonDocument::fromJson(created.body).object().value("upload_id").toString();
    ASSERT_FALSE(id.isEmpty());

    CorvelHeaders putHeaders{{"Content-Type", "application/octet-stream"}, {"X-CSRF-Token", token},
                             {"X-Chunk-SHA256", sha256Of(chunk).toLatin1()}};
    EXPECT_EQ(run(sendOnLane(client, "PUT", "/api/uploads/" + id + "/chunks/0", chunk, putHeaders, 5)).status, 200);
    CorvelHeaders finalizeHeaders{{"X-CSRF-Token", token}};
    const CorvelHttpResponse finalized = run(sendOnLane(client, "POST", "/api/uploads/" + id + "/finalize", std::nullopt, finalizeHeaders, 1));
    EXPECT_EQ(QJsonDocument::fromJson(finalized.body).object().value("sha256").toString(), sha256Of(chunk));

    // Each body arrived byte for byte with its length, and the session cookie went with each.
    const QString cookie = "__Host-corvel_session=" + QString::fromLatin1(*jarSessionCookie(client));
    const QJsonObject create = standin().requests("POST", "/api/uploads").last().toObject();
    EXPECT_EQ(create.value("body").toString().toUtf8(), createBody);
    const QJsonObject put = standin().requests("PUT", "/api/uploads/" + id + "/chunks/0").last().toObject();
    EXPECT_EQ(put.value("body_length").toInteger(), chunk.size());
    EXPECT_EQ(put.value("body_sha256").toString(), sha256Of(chunk));
    EXPECT_EQ(headersOf(put).value("content-length").toString(), QString::number(chunk.size()));
    const QJsonObject finalize = standin().requests("POST", "/api/uploads/" + id + "/finalize").last().toObject();
    EXPECT_EQ(headersOf(finalize).value("content-length").toString(), "0");
    for (const QJsonObject& sent : {create, put, finalize})
        EXPECT_EQ(headersOf(sent).value("cookie").toString(), cookie);

    // A POST redirected with 302 goes on as a GET without its body or its type.
    standin().addFault({{"path", "/api/lane-moved"}, {"redirect", "web:/api/spaces?moved=1"}});
    const qsizetype gets = standin().requests("GET", "/api/spaces").size();
    EXPECT_EQ(run(sendOnLane(client, "POST", "/api/lane-moved", createBody, createHeaders, 1)).status, 200);
    const QJsonArray moved = standin().requests("GET", "/api/spaces");
    ASSERT_EQ(moved.size(), gets + 1);
    EXPECT_EQ(moved.last().toObject().value("query").toString(), "moved=1");
    EXPECT_EQ(moved.last().toObject().value("body_length").toInteger(), 0);
    EXPECT_FALSE(headersOf(moved.last()).contains("content-type"));
    EXPECT_FALSE(headersOf(moved.last()).contains("content-length"));
}

TEST_F(ShareClientTest, LaneSendsARequestAgainOnlyWhenItMayGoTwice)
{
    // "drop": the server reads the request on a kept-alive connection, then closes it without an
    // answer. A 503 is retried by the request core, after its pause, the body sent whole again.
    const QJsonObject drop{{"drop", true}};
    const QJsonObject unavailable{{"status", 503}};
    struct Row {
        const char* method;
        int attempts;
        QJsonObject fault;
        int deliveries;
        bool answered;
        std::vector<milliseconds> pauses;
    } rows[] = {
        {"PUT", 2, drop, 2, true, {}},   // sent once more on a new connection, no retry pause
        {"POST", 3, drop, 2, true, {}},  // a POST that may be retried may go again too
        {"POST", 1, drop, 1, false, {}}, // one delivery: the lost connection is the outcome
        {"POST", 2, unavailable, 2, true, {milliseconds(750)}},
    };
    const QByteArray body = randomBytes(256 * 1024, 5);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " x" + std::to_string(row.attempts) + (row.fault.contains("drop") ? " drop" : " 503"));
        standin().reset();
        CorvelShareClient client = connectedClient();
        run(getOnLane(client, "/api/spaces", 1)); // a kept-alive connection of the lane
        QJsonObject fault = row.fault;
        fault.insert("path", "/api/lane-echo");
        standin().addFault(fault);
        standin().addFault({{"path", "/api/lane-echo"}, {"status", 200}, {"body", QJsonObject{{"ok", true}}}, {"times", -1}});
        clock->pauses.clear();
        CorvelHeaders headers{{"Content-Type", "application/octet-stream"}, {"X-CSRF-Token", client.requireCsrfToken()}};
        try {
            EXPECT_EQ(run(sendOnLane(client, row.method, "/api/lane-echo", body, headers, row.attempts)).status, 200);
            EXPECT_TRUE(row.answered);
        } catch (const CorvelTransportError& e) {
            EXPECT_FALSE(row.answered) << e.what();
            EXPECT_EQ(e.kind(), CorvelTransportError::Kind::networkConnectionLost) << e.what();
        }
        const QJsonArray sent = standin().requests(row.method, "/api/lane-echo");
        EXPECT_EQ(sent.size(), row.deliveries);
        for (const auto& entry : sent)
            EXPECT_EQ(entry.toObject().value("body_sha256").toString(), sha256Of(body));
        EXPECT_EQ(clock->pauses, row.pauses);
    }
}

TEST_F(ShareClientTest, LaneEndsWithAnAnswerThatComesBeforeTheBody)
{
    CorvelShareClient client = connectedClient();
    const quint16 port = quint16(standin().webOrigin().port());
    run(getOnLane(client, "/api/spaces", 1));
    const int before = connectionsTo(port);
    // The stand-in refuses before it reads the body, far larger than the connection's buffers.
    standin().addFault({{"method", "PUT"}, {"path", "/api/lane-refused"}, {"early", true}, {"status", 413},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "too_large"}}}}}});
    const QByteArray body(qsizetype(32) << 20, 'q');
    CorvelHeaders headers{{"Content-Type", "application/octet-stream"}, {"X-CSRF-Token", client.requireCsrfToken()}};
    auto refused = shareErrorOf(sendOnLane(client, "PUT", "/api/lane-refused", body, headers, 3));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 413);
    // The connection is out of step: it is closed, not kept for the next request, which goes well.
    EXPECT_EQ(connectionsTo(port), before - 1);
    EXPECT_EQ(run(getOnLane(client, "/api/spaces", 1)).status, 200);
    const QJsonArray sent = loggedRequests(standin(), "PUT", "/api/lane-refused", 1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_LT(sent[0].toObject().value("body_length").toInteger(), body.size());
}

TEST_F(ShareClientTest, LaneCutsARequestWhoseBodyIsGoingOut)
{
    // The stand-in reads nothing of the body until it is let go (after the request has ended): the
    // request stays half written, and only the client can end it.
    standin().addFault({{"method", "PUT"}, {"path", "/api/lane-stalled"}, {"early", true}, {"hold", "stalled"}, {"times", -1}});
    const QByteArray body(qsizetype(32) << 20, 's');
    // A body goes to the socket a piece at a time as the network takes it: what waits in the
    // client's own buffers stays far below the body, on a new connection too (whose handshake comes
    // first), whether the server reads nothing or reads slowly.
    constexpr qint64 mostHeld = qint64(1) << 20;
    CorvelTransferLaneTestAccess::resetMostHeldRequestBytes(CorvelTransferLane::shared());
    struct Row {
        const char* name;
        milliseconds timeout;
        int cancelAfterMs; // -1: never
    } rows[] = {
        {"transfer timeout", milliseconds(300), -1},
        {"cancel", milliseconds(60000), 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The session opens with the default timeout: only the stalled request has the row's.
        CorvelShareClient client = connectedClient();
        CorvelHeaders headers{{"Content-Type", "application/octet-stream"}, {"X-CSRF-Token", client.requireCsrfToken()}};
        platform::CancellationSource source;
        if (row.cancelAfterMs >= 0)
            QTimer::singleShot(row.cancelAfterMs, [&] { source.cancel(); });
        try {
            run(sendOnLaneWithin(client, "PUT", "/api/lane-stalled", body, headers, row.timeout, source.token()));
            ADD_FAILURE() << "the request went through";
        } catch (const CorvelTransportError& e) {
            EXPECT_EQ(row.cancelAfterMs, -1) << e.what();
            EXPECT_EQ(e.kind(), CorvelTransportError::Kind::timedOut) << e.what();
        } catch (const QuillfernError& e) {
            EXPECT_TRUE(e.isCancellation()) << e.what();
            EXPECT_GE(row.cancelAfterMs, 0);
        }
        standin().release();
    }
    EXPECT_LT(CorvelTransferLaneTestAccess::mostHeldRequestBytes(CorvelTransferLane::shared()), mostHeld);
    CorvelTransferLaneTestAccess::resetMostHeldRequestBytes(CorvelTransferLane::shared());

    // A body the stand-in takes slowly but steadily, for longer than the transfer timeout: the request
    // is not cut while its bytes keep going out. Its first 16 MiB go at 1 MiB/s at most, 16 s or
    // more, twice the timeout; the rest is read at once. The rest is larger than what the system's
    // socket buffers hold, so the client's own writing is seen all through the slow part, and the
    // end (those buffers drained, the whole body hashed and logged) takes no paced time.
    standin().addFault({{"method", "PUT"}, {"path", "/api/lane-slow"}, {"pace", QJsonArray{1 << 19, 0.5, 16 << 20}}, {"status", 200}});
    CorvelShareClient client = connectedClient();
    CorvelHeaders headers{{"Content-Type", "application/octet-stream"}, {"X-CSRF-Token", client.requireCsrfToken()}};
    const QByteArray slow(qsizetype(40) << 20, 'p');
    // Answered once all was read.
    EXPECT_EQ(run(sendOnLaneWithin(client, "PUT", "/api/lane-slow", slow, headers, milliseconds(8000))).status, 200);
    EXPECT_LT(CorvelTransferLaneTestAccess::mostHeldRequestBytes(CorvelTransferLane::shared()), mostHeld);
}

// The lane stops inside the application object's destructor. Work that outlives it and starts a request
// through the process's lane finds a lane that ends it as cancelled before start() returns and sends
// nothing; work awaiting an exchange ended that way is resumed at once on its own thread. Started or
// aborted from another thread, the exchange still ends as cancelled, with a warning, and its work is
// never run there: it waits for its own thread's next turn of events. (A process of its own: this
// binary's application object lives until its end.)
TEST_F(ShareClientTest, LaneStoppedWithTheApplicationCancelsWhatItIsGivenAndSendsNothing)
{
    // Runs the helper in one of its modes; its output, once it ended normally with 0 (its messages
    // in `errors`).
    QString errors;
    auto helperOutput = [&](const QStringList& arguments) -> std::optional<std::string> {
        QProcess helper;
        helper.start(SHARE_LANE_STOP_HELPER, arguments);
        if (!helper.waitForFinished(300000))
            return std::nullopt;
        errors = QString::fromUtf8(helper.readAllStandardError());
        if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(helper.readAllStandardOutput()).toStdString();
    };
    EXPECT_EQ(helperOutput({"cancels", standin().webOrigin().toString(), standin().caPath()}),
              "before: answered yes\n"
              "after: ended at once yes, cancelled yes, lane stopped yes, answered no\n"
              "held back: resumed here at once yes\n")
        << errors.toStdString();
    // The helper has ended: whatever it sent, the stand-in has logged. Only the request made while
    // the application ran reached it.
    EXPECT_EQ(standin().requests("GET", "/lane/before-stop").size(), 1);
    EXPECT_TRUE(standin().requests("GET", "/lane/after-stop").isEmpty());
    EXPECT_TRUE(standin().requests("GET", "/lane/held-back").isEmpty());

    EXPECT_EQ(helperOutput({"other-thread", standin().webOrigin().toString()}),
              "aborted: ended yes, cancelled yes, lane stopped yes, resumed at once no\n"
              "started: ended yes, cancelled yes, lane stopped yes, resumed at once no\n"
              "aborted: resumed on the awaiting thread\n"
              "started: resumed on the awaiting thread\n")
        << errors.toStdString();
    EXPECT_EQ(errors.count("ended on a thread other than the one awaiting it"), 2) << errors.toStdString();
    EXPECT_TRUE(standin().requests("GET", "/lane/other-thread").isEmpty());
}
