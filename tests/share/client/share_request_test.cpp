// The request core against the stand-in: retries and pauses, redirects, the sign-in page, single
// delivery, timeouts and cancellation.
#include "share_client_fixture.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

using namespace quillfern;
using namespace quillfern::test;
using std::chrono::milliseconds;

namespace {
// The client is taken by value, so the coroutine frame holds its own copy until the request ends.
// Copies share the session: a 401 met by the copy here also clears the token seen through the
// caller's client. Calling `request` directly lets a test choose the number of attempts.
QCoro::Task<CorvelHttpResponse> getSpaces(CorvelShareClient client, int attempts, platform::CancellationToken cancel = {})
{
    co_return co_await client.request(client.resolve("/api/spaces"), "GET", std::nullopt, {}, attempts, cancel);
}
} // namespace

TEST_F(ShareClientTest, RetryTable)
{
    CorvelShareClient client = connectedClient();
    struct Row {
        const char* name;
        QJsonObject fault;
        int attempts;
        int expectedRequests;
        // Pauses start at 750 ms and double up to a cap of 8000 ms. With six attempts the fifth
        // pause would be 12000 ms and is cut to 8000.
        std::vector<milliseconds> pauses;
        int status; // 0: success
    } rows[] = {
        {"503 twice", {{"status", 503}, {"body", R"({"message":"busy"})"}, {"times", -1}}, 2, 2, {milliseconds(750)}, 503},
        {"500 six times", {{"status", 500}, {"times", -1}}, 6, 6,
         {milliseconds(750), milliseconds(1500), milliseconds(3000), milliseconds(6000), milliseconds(8000)}, 500},
        {"404 at once", {{"status", 404}, {"times", -1}}, 5, 1, {}, 404},
        {"400 at once", {{"status", 400}, {"times", -1}}, 5, 1, {}, 400},
        {"501 at once", {{"status", 501}, {"times", -1}}, 5, 1, {}, 501},
        {"0 attempts send one", {{"status", 503}, {"times", -1}}, 0, 1, {}, 503},
        {"-3 attempts send one", {{"status", 503}, {"times", -1}}, -3, 1, {}, 503},
        {"429 then success", {{"status", 429}, {"times", 1}}, 2, 2, {milliseconds(750)}, 0},
        {"408 then success", {{"status", 408}, {"times", 1}}, 2, 2, {milliseconds(750)}, 0},
        {"425 then success", {{"status", 425}, {"times", 1}}, 2, 2, {milliseconds(750)}, 0},
        {"502 then success", {{"status", 502}, {"times", 1}}, 2, 2, {milliseconds(750)}, 0},
        {"504 then success", {{"status", 504}, {"times", 1}}, 2, 2, {milliseconds(750)}, 0},
    };
    // A fault with "times" -1 answers each matching request, so such a row ends in its error
    // however many attempts it has. With "times" 1 the second attempt gets the normal answer.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJsonObject fault = row.fault;
        fault.insert("path", "/api/spaces");
        standin().addFault(fault);
        // Opening the session has already asked for /api/spaces, so the row is judged by the
        // difference and not by the total.
        int before = standin().requests("GET", "/api/spaces").size();
        clock->pauses.clear();
        try {
            run(getSpaces(client, row.attempts));
            // Reached when nothing was thrown, so a row that expects an error status fails here.
            EXPECT_EQ(row.status, 0);
        } catch (const CorvelShareError& e) {
            EXPECT_EQ(e.status(), row.status) << e.what();
        }
        EXPECT_EQ(standin().requests("GET", "/api/spaces").size() - before, row.expectedRequests);
        EXPECT_EQ(clock->pauses, row.pauses);
        // The reset removes the endless fault before the next client connects; left in place, it
        // would also hit the /api/spaces request made while opening the session.
        standin().reset();
        client = connectedClient();
    }
    // A connection that drops on every attempt: Qt itself may re-send an idempotent GET on a new
    // connection, so only the pauses and the outcome are fixed.
    standin().addFault({{"path", "/api/spaces"}, {"drop", true}, {"times", -1}});
    clock->pauses.clear();
    try {
        run(getSpaces(client, 2));
        ADD_FAILURE() << "the drop did not fail";
    } catch (const CorvelTransportError& e) {
        EXPECT_EQ(e.kind(), CorvelTransportError::Kind::networkConnectionLost) << e.what();
        EXPECT_TRUE(isTransientURLError(std::current_exception()));
    }
    EXPECT_EQ(clock->pauses, std::vector<milliseconds>{milliseconds(750)});
    standin().reset();
    client = connectedClient();

    // The server's message reaches the error text.
    standin().addFault({{"path", "/api/spaces"}, {"status", 503}, {"body", R"({"detail":{"message":"try later"}})"}, {"times", -1}});
    auto error = shareErrorOf(getSpaces(client, 2));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), "Corvel Share returned HTTP 503: try later");
}

// Five attempts are allowed but one is used: a 401 is final. It must also clear the session in
// each place checked here: the token in memory, the cookie in the jar and the entry in the secret
// store. One left behind could bring the ended session back.
TEST_F(ShareClientTest, UnauthorizedClearsTheSessionWithoutRetry)
{
    CorvelShareClient client = connectedClient();
    standin().addFault({{"path", "/api/spaces"}, {"status", 401}, {"times", -1}});
    auto error = shareErrorOf(getSpaces(client, 5));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated);
    EXPECT_EQ(standin().requests("GET", "/api/spaces").size(), 2); // the one in openSession and this one
    EXPECT_TRUE(clock->pauses.empty());
    EXPECT_FALSE(client.csrfToken());
    EXPECT_FALSE(jarSessionCookie(client));
    EXPECT_EQ(secretToolLookup(), "");
}

TEST_F(ShareClientTest, ErrorBodiesAreCutAt500Bytes)
{
    CorvelShareClient client = connectedClient();
    // 499 ASCII bytes, then a two-byte character cut in half at byte 500.
    QString body = QString(499, u'a') + QString::fromUtf8("\xc3\xa9") + QString(100, u'b');
    // Without "times" the fault fires once. That is enough, because a 400 is not retried even with
    // two attempts allowed.
    standin().addFault({{"path", "/api/spaces"}, {"status", 400}, {"body", body}});
    auto error = shareErrorOf(getSpaces(client, 2));
    ASSERT_TRUE(error);
    // The body is 499 + 2 + 100 = 601 bytes. The first 500 end with 0xC3, the lead byte of the
    // split character, which decodes to one U+FFFD; none of the trailing b's remain.
    EXPECT_EQ(QString::fromStdString(error->payload()), QString(499, u'a') + QChar(0xFFFD));
}

// A followed redirect that lands on /login counts as a lost session, for a read as well as for a
// change. Judging by the last reply's status alone could take the page for a good answer, and
// setFavorite would then report a change that was not made.
TEST_F(ShareClientTest, SignInPageAfterARedirectIsNeverSuccess)
{
    for (const char* method : {"GET", "PUT"}) {
        SCOPED_TRACE(method);
        CorvelShareClient client = connectedClient();
        standin().addFault({{"path", "/api/library/.*"}, {"redirect", "web:/login"}});
        auto error = std::string(method) == "GET" ? shareErrorOf(client.fetchFavoriteIDs())
                                                  : shareErrorOf(client.setFavorite("it-1", true));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated);
        EXPECT_FALSE(client.csrfToken());
        EXPECT_EQ(secretToolLookup(), "");
        // The sign-in page was fetched on the service's own host.
        int signInPage = 0;
        for (const auto& entry : standin().log())
            signInPage += entry.toObject().value("path").toString() == "/login" ? 1 : 0;
        // Exactly one fetch shows both that the redirect was followed and that the request was not
        // repeated afterwards.
        EXPECT_EQ(signInPage, 1);
        standin().reset();
    }
}

TEST_F(ShareClientTest, RedirectsStayOnTheServiceOrigin)
{
    CorvelStandin::Session session = savedSession();
    CorvelShareClient client = makeClient();
    // This makes the first /api/spaces request, so the counts below start at one.
    run(client.openSession());
    // Same origin: followed, with the cookie.
    standin().addFault({{"path", "/api/spaces"}, {"redirect", "web:/api/spaces?again=1"}});
    EXPECT_EQ(run(client.fetchSpaces()).size(), 2u);
    QJsonArray hops = standin().requests("GET", "/api/spaces");
    ASSERT_EQ(hops.size(), 3); // openSession, then the redirect and its target
    EXPECT_EQ(hops[2].toObject().value("query").toString(), "again=1");
    EXPECT_FALSE(headersOf(hops[2]).value("cookie").toString().isEmpty());

    // Another host: an error, not retried, and nothing reaches that host.
    for (const char* path : {"/api/spaces", "/api/library/items/it-1/favorite"}) {
        // These faults last, so a retry would be redirected as well and show up in the counts
        // below.
        standin().addFault({{"path", path}, {"redirect", "media:/media/elsewhere"}, {"times", -1}});
    }
    auto read = shareErrorOf(client.fetchSpaces());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->errorCase(), CorvelShareError::Case::badResponse);
    // The refused redirect itself is the final answer, so the error carries its 302 and not a
    // status from the target.
    EXPECT_EQ(read->status(), 302);
    EXPECT_TRUE(clock->pauses.empty());
    auto change = shareErrorOf(client.setFavorite("it-1", false));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->status(), 302);
    // Each went to the service once and was answered with the redirect.
    EXPECT_EQ(standin().requests("GET", "/api/spaces").size(), 4);
    EXPECT_EQ(standin().requests("DELETE", "/api/library/items/it-1/favorite").size(), 1);
    EXPECT_EQ(standin().log("media").size(), 0);
    // The media host's log does record what reaches it: a request made here, to the redirect's target.
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(standin().mediaOrigin().resolved(QUrl("/media/elsewhere"))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // `finished` is emitted once. Entering the loop after it had fired would wait forever, hence
    // the check.
    if (!reply->isFinished())
        loop.exec();
    reply->deleteLater();
    const QJsonArray media = standin().log("media");
    ASSERT_EQ(media.size(), 1);
    EXPECT_EQ(media[0].toObject().value("path").toString(), "/media/elsewhere");
}

// Creating an album is not safe to repeat: a second POST could make a second album. Failures that
// leave open whether the first one took effect are therefore reported as `outcomeUnknown` and not
// retried.
TEST_F(ShareClientTest, SingleDeliveryAlbumCreation)
{
    CorvelShareClient client = connectedClient();
    // The connection drops after the request arrived: one delivery, outcome unknown.
    standin().addFault({{"method", "POST"}, {"path", "/api/library/personal-albums"}, {"drop", true}, {"times", -1}});
    auto dropped = shareErrorOf(client.createPersonalAlbum("Trip"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->errorCase(), CorvelShareError::Case::outcomeUnknown);
    EXPECT_EQ(dropped->errorDescription(), kOutcomeUnknownMessage);
    EXPECT_EQ(standin().requests("POST", "/api/library/personal-albums").size(), 1);
    EXPECT_TRUE(clock->pauses.empty());

    struct Row {
        int status;
        // 409 and 422 are clear refusals, so nothing was created and `badResponse` is right. 408,
        // 429, 500 and 503, which a GET would retry, do not settle whether the album exists, and
        // neither does 304.
        CorvelShareError::Case expected;
    } rows[] = {
        {409, CorvelShareError::Case::badResponse},   {422, CorvelShareError::Case::badResponse},
        {408, CorvelShareError::Case::outcomeUnknown}, {429, CorvelShareError::Case::outcomeUnknown},
        {500, CorvelShareError::Case::outcomeUnknown}, {503, CorvelShareError::Case::outcomeUnknown},
        {304, CorvelShareError::Case::outcomeUnknown},
    };
    for (const Row& row : rows) {
        // The reset also empties the request log, so each row can expect exactly one POST.
        standin().reset();
        client = connectedClient();
        standin().addFault({{"method", "POST"}, {"path", "/api/library/personal-albums"}, {"status", row.status}});
        auto error = shareErrorOf(client.createPersonalAlbum("Trip"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), row.expected) << row.status;
        EXPECT_EQ(standin().requests("POST", "/api/library/personal-albums").size(), 1) << row.status;
    }
}

TEST_F(ShareClientTest, TimeoutsAndCancelsAreToldApart)
{
    CorvelShareClient client = connectedClient(milliseconds(300));
    // The answer is held back 1.5 s, five times the client's 300 ms limit. One attempt keeps the
    // retry loop out of the result.
    standin().addFault({{"path", "/api/spaces"}, {"delay", 1.5}, {"times", -1}});
    try {
        run(getSpaces(client, 1));
        ADD_FAILURE() << "no timeout";
    } catch (const CorvelTransportError& e) {
        EXPECT_EQ(e.kind(), CorvelTransportError::Kind::timedOut);
        EXPECT_TRUE(isTransientURLError(std::current_exception()));
    }

    // The limit on a whole exchange ends a transfer that keeps the connection alive too long.
    {
        savedSession();
        CorvelShareClientOptions options;
        options.settings.origin = standin().webOrigin();
        options.stateDirectory = stateDir.path() / "s3";
        options.webCookies = emptyWebCookieStore();
        options.clock = clock;
        // The request limit is set well above the 1.5 s delay, so the 400 ms limit on the whole
        // exchange is the one that can end it. With a lower value the test could not tell which
        // limit fired.
        options.requestTimeout = milliseconds(5000);
        options.resourceTimeout = milliseconds(400);
        CorvelShareClient limited(options);
        standin().addFault({{"path", "/"}, {"delay", 1.5}});
        try {
            run(limited.openSession());
            ADD_FAILURE() << "no timeout";
        } catch (const CorvelTransportError& e) {
            EXPECT_EQ(e.kind(), CorvelTransportError::Kind::timedOut);
        }
    }

    // A cancel during the transfer ends as cancellation, even on the last attempt.
    CorvelShareClient patient = connectedClient(milliseconds(5000));
    standin().addFault({{"path", "/api/library/favorites"}, {"delay", 1.5}, {"times", -1}});
    platform::CancellationSource source;
    QTimer::singleShot(100, [&] { source.cancel(); });
    try {
        run(patient.fetchFavoriteIDs(source.token()));
        ADD_FAILURE() << "not cancelled";
    } catch (const QuillfernError& e) {
        EXPECT_TRUE(e.isCancellation());
    }

    // A cancel during the retry pause ends the pause at once (on the real clock): the cancel comes
    // 50 ms into the 750 ms pause.
    struct CancelInPause final : CorvelRetryClock {
        platform::CancellationSource* source = nullptr;
        // Stays -1 if no pause is ever entered, which the check for at least 0 below would catch.
        qint64 slept = -1;
        QCoro::Task<void> sleep(milliseconds duration, platform::CancellationToken cancel) override
        {
            QTimer::singleShot(50, [s = source] { s->cancel(); });
            QElapsedTimer timer;
            timer.start();
            try {
                co_await steadyRetryClock()->sleep(duration, cancel);
            } catch (...) {
                slept = timer.elapsed();
                throw;
            }
            slept = timer.elapsed();
        }
    };
    platform::CancellationSource second;
    auto cancelling = std::make_shared<CancelInPause>();
    cancelling->source = &second;
    CorvelShareClientOptions options;
    options.settings.origin = standin().webOrigin();
    options.stateDirectory = stateDir.path() / "s2";
    options.webCookies = emptyWebCookieStore();
    options.clock = cancelling;
    CorvelShareClient realClock(options);
    // The 503 sends the client into its first retry pause, where the cancel is waiting. One logged
    // request at the end shows that no second attempt followed.
    standin().addFault({{"path", "/api/me"}, {"status", 503}, {"times", -1}});
    try {
        run(realClock.accountID(second.token()));
        ADD_FAILURE() << "not cancelled";
    } catch (const QuillfernError& e) {
        EXPECT_TRUE(e.isCancellation());
    }
    EXPECT_GE(cancelling->slept, 0);
    // The pause should end near 50 ms. The bound of 600 leaves room for a slow machine and is
    // still short of 750.
    EXPECT_LT(cancelling->slept, 600); // the 750 ms pause did not run out
    EXPECT_EQ(standin().requests("GET", "/api/me").size(), 1);
}

TEST_F(ShareClientTest, BodyCutMidwayIsALostConnectionAndRetried)
{
    CorvelShareClient client = connectedClient();
    // The cut body lists one space and the normal answer two, so a count of two proves that the
    // retry's reply was decoded.
    const QJsonObject spaces{{"spaces", QJsonArray{QJsonObject{{"id", "sp-x"}, {"name", "Cut"}, {"role", "owner"}}}}};
    // A typed GET: the cut answer is retried and the whole one decoded.
    standin().addFault({{"path", "/api/spaces"}, {"cut", true}, {"status", 200}, {"body", spaces}});
    clock->pauses.clear();
    EXPECT_EQ(run(client.fetchSpaces()).size(), 2u);
    EXPECT_EQ(standin().requests("GET", "/api/spaces").size(), 3); // openSession's, the cut one, the retry
    EXPECT_EQ(clock->pauses, std::vector<milliseconds>{milliseconds(750)});

    // Cut on every attempt: the last attempt's transport error, never a success with half a body.
    for (int status : {200, 503}) {
        SCOPED_TRACE(status);
        standin().addFault({{"path", "/api/spaces"}, {"cut", true}, {"status", status}, {"body", spaces}, {"times", 2}});
        clock->pauses.clear();
        try {
            run(getSpaces(client, 2));
            ADD_FAILURE() << "a cut body came back as an answer";
        } catch (const CorvelTransportError& e) {
            EXPECT_EQ(e.kind(), CorvelTransportError::Kind::networkConnectionLost) << e.what();
        }
        EXPECT_EQ(clock->pauses, std::vector<milliseconds>{milliseconds(750)});
    }
    EXPECT_TRUE(client.csrfToken()); // a transport failure leaves the session alone
}

TEST_F(ShareClientTest, RepliesOverTheCapAreRefusedUnread)
{
    CorvelShareClient client = connectedClient();
    // With one attempt, a refused reply is not asked for again by the retry loop.
    expectLongAnswersRefused(standin(), [&] { return getSpaces(client, 1); });
}

TEST_F(ShareClientTest, LibraryOfFiftyThousandPhotosLoadsWholeOrKept)
{
    CorvelShareClient client = connectedClient();
    standin().setState({{"library_generated_photos", 50000}});
    std::vector<CorvelShareItem> items =
        run(client.fetchLibraryPhotos(CorvelLibrarySort::capture, CorvelLibraryMediaFilter::all));
    ASSERT_EQ(items.size(), 50000u);
    for (int n : {0, 1, 12345, 31999, 49999}) // the reply came in many pieces: every item is whole, in order
        EXPECT_EQ(items[n].id, QString::asprintf("it-gen-%06d", n).toStdString());
    EXPECT_EQ(items.back().role, "owner");
    EXPECT_EQ(items[12345].size, 2000000 + 12345);

    // A kept listing: only the items `keep` accepts, in the listing's order.
    const CorvelItemKeep everyThousandth = [](const CorvelShareItem& item) { return item.id.ends_with("000"); };
    items = run(client.fetchLibraryPhotos(CorvelLibrarySort::capture, CorvelLibraryMediaFilter::all, everyThousandth));
    ASSERT_EQ(items.size(), 50u);
    EXPECT_EQ(items[0].id, "it-gen-000000");
    EXPECT_EQ(items[49].id, "it-gen-049000");
    EXPECT_EQ(items[49].name, "IMG_049000.HEIC");
}

TEST(RequestCoreHelpers, ClassificationAndPauses)
{
    // The upload error code is the part of the message before the colon, in lower case. A 409 is
    // an answer from the service, so it is not transient.
    auto info = classifyRequestFailure(std::make_exception_ptr(CorvelShareError::badResponse(409, "UPLOAD_KEY_CONFLICT: taken")));
    EXPECT_EQ(info.status, 409);
    EXPECT_EQ(info.uploadErrorCode, "upload_key_conflict");
    EXPECT_FALSE(info.isTransient);
    info = classifyRequestFailure(std::make_exception_ptr(CorvelShareError::notAuthenticated()));
    EXPECT_EQ(info.status, 401);
    info = classifyRequestFailure(std::make_exception_ptr(CorvelTransportError(CorvelTransportError::Kind::networkConnectionLost, 2)));
    EXPECT_TRUE(info.isTransient);
    // A transport failure has no HTTP answer, so the status stays empty.
    EXPECT_FALSE(info.status);
    // Not each transport failure is transient: a lost connection is worth another try, a failed
    // secure connection is not.
    EXPECT_FALSE(classifyRequestFailure(std::make_exception_ptr(CorvelTransportError(CorvelTransportError::Kind::secureConnectionFailed, 6))).isTransient);

    EXPECT_EQ(retryPause(1), milliseconds(750));
    EXPECT_EQ(retryPause(4), milliseconds(6000));
    EXPECT_EQ(retryPause(5), milliseconds(8000));
    // The cap must hold for large counts too: 750 doubled 39 times no longer fits in 32 bits.
    EXPECT_EQ(retryPause(40), milliseconds(8000));
    for (int status : {408, 425, 429, 500, 502, 503, 504})
        EXPECT_TRUE(isRetryableStatus(status));
    // 501 and 505 show that retryable statuses are a chosen set and not the whole 5xx range.
    for (int status : {400, 401, 404, 409, 501, 505})
        EXPECT_FALSE(isRetryableStatus(status));

    EXPECT_EQ(jsonBody({{"a", std::nullopt}}), "{}");
    // Members without a value are left out and not written as null. The others keep the order
    // given, the quote is escaped and the slash is not.
    EXPECT_EQ(jsonBody({{"name", jsonString("x\"/")}, {"n", std::nullopt}, {"b", jsonBool(true)}}), R"({"name":"x\"/","b":true})");
}

// Qt leaves Nagle's algorithm on for its connections; a request written in several pieces (a chunk
// body, one TLS record per 16 KiB) then waited for the service's delayed acknowledgement, about
// 40 ms a request. Every connection the client opens must have it off.
TEST_F(ShareClientTest, ConnectionsToTheServiceSendWithoutDelay)
{
    CorvelShareClient client = connectedClient();
    // Runs a request first so that there is a connection to inspect.
    run(getSpaces(client, 1));
    const quint16 port = quint16(standin().webOrigin().port());
    int connections = 0;
    for (const int fd : tcpConnectionsTo(port)) {
        int noDelay = 0;
        socklen_t noDelayLength = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength), 0);
        EXPECT_EQ(noDelay, 1) << "descriptor " << fd;
        ++connections;
    }
    // Without this the test would pass when no connection was found, since the loop would have
    // checked nothing.
    EXPECT_GE(connections, 1);
}
