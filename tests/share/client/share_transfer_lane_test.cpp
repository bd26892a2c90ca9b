// GETs over the transfer lane against the stand-in: the request core's answers, retries, limits,
// timeouts and cancellation as on the client's own network, and the lane's kept-alive connections.
#include "share_client_fixture.h"

#include "quillfern/share/transfer_lane.h"

#include <QJsonArray>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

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
    CorvelShareClient client = connectedClient(milliseconds(300));
    expectLongAnswersRefused(standin(), [&] { return getOnLane(client, "/api/spaces", 1); });
    // A body whose end is the connection's end is taken whole.
    standin().addFault({{"path", "/api/spaces"}, {"stream", 3000}, {"announce", false}});
    EXPECT_EQ(run(getOnLane(client, "/api/spaces", 1)).body.size(), 3000);

    // No data for longer than the request timeout: timed out.
    standin().addFault({{"path", "/api/spaces"}, {"delay", 1.5}, {"times", -1}});
    try {
        run(getOnLane(client, "/api/spaces", 1));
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
