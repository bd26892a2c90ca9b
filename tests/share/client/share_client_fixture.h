#pragma once
// Shared pieces of the Corvel Share client tests: the stand-in, a client pointed at it, a retry
// clock that records its pauses instead of sleeping, and helpers to run coroutines and catch errors.
#include "quillfern/archive/error.h"
#include "quillfern/platform/background.h"
#include "quillfern/share/client.h"
#include "quillfern/share/cookie_jar.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/web_cookies.h"

#include "saved_session.h"
#include "standin.h"
#include "test_support.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace quillfern::test {

// The descriptors of this process's open TCP connections to `port` on 127.0.0.1.
inline std::vector<int> tcpConnectionsTo(quint16 port)
{
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int protocol = 0;
        socklen_t protocolLength = sizeof protocol;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocolLength) != 0 || protocol != IPPROTO_TCP)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port)
            fds.push_back(fd);
    }
    return fds;
}

// Records every pause and returns at once (after honouring cancellation).
class RecordingClock final : public CorvelRetryClock {
public:
    std::vector<std::chrono::milliseconds> pauses;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, platform::CancellationToken cancel) override
    {
        pauses.push_back(duration);
        if (cancel.isCancelled())
            throwCancelled();
        co_return;
    }
};

template <typename T>
T run(QCoro::Task<T>&& task)
{
    return platform::waitForTask(std::move(task));
}

// Runs the task and returns the CorvelShareError it ends with (a test failure when it ends otherwise).
template <typename T>
std::optional<CorvelShareError> shareErrorOf(QCoro::Task<T>&& task)
{
    try {
        platform::waitForTask(std::move(task));
        ADD_FAILURE() << "the operation succeeded";
    } catch (const CorvelShareError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
    return std::nullopt;
}

// Asks with `get` for answers far over the reply limit, one with its length announced and one
// counted as it comes: each is refused as too large, and the client hangs up before the stand-in
// got much past the limit out.
template <typename Get>
void expectLongAnswersRefused(CorvelStandin& standin, Get get)
{
    const qint64 huge = qint64(1) << 30;
    struct Row {
        const char* name;
        bool announce;
        qint64 mostSent; // what the stand-in may get out before the client hangs up
    } rows[] = {
        {"announced length", true, kCorvelMaxReplyBytes / 2},
        {"counted length", false, kCorvelMaxReplyBytes + (qint64(32) << 20)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        standin.addFault({{"path", "/api/spaces"}, {"stream", double(huge)}, {"announce", row.announce}});
        auto error = shareErrorOf(get());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), CorvelShareError::Case::invalidResponse);
        EXPECT_EQ(error->payload(), "the reply is larger than 64 MiB");
        EXPECT_LT(qint64(standin.state().value("streamed_bytes").toDouble()), row.mostSent);
    }
}

inline std::string secretToolLookup()
{
    return runCommand(std::string("secret-tool lookup server ") + kCorvelKeychainService + " user " + kCorvelSessionCookieName
                      + " 2>/dev/null");
}

class ShareClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin().reset();
        for (const auto& cookie : CorvelCookieJar::processWide()->allCookies())
            CorvelCookieJar::processWide()->deleteCookie(cookie);
    }

    static CorvelStandin& standin() { return CorvelStandin::shared(); }

    CorvelShareClient makeClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000))
    {
        CorvelShareClientOptions options;
        options.settings.origin = standin().webOrigin();
        options.settings.mediaOrigin = standin().mediaOrigin();
        options.stateDirectory = stateDir.path() / "state";
        options.webCookies = emptyWebCookieStore();
        options.clock = clock;
        options.requestTimeout = timeout;
        return CorvelShareClient(options);
    }

    // A session saved by an earlier run of the application: the stand-in knows it and the keychain
    // holds its cookie.
    CorvelStandin::Session savedSession()
    {
        CorvelStandin::Session session = standin().createSession();
        saveSessionCookie(standin().webOrigin(), session.cookie);
        return session;
    }

    // A client with an open session.
    CorvelShareClient connectedClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000))
    {
        savedSession();
        CorvelShareClient client = makeClient(timeout);
        run(client.openSession());
        return client;
    }

    static std::optional<QByteArray> jarSessionCookie(const CorvelShareClient& client)
    {
        for (const auto& cookie : client.cookieJar()->cookiesForUrl(client.origin()))
            if (cookie.name() == kCorvelSessionCookieName)
                return cookie.value();
        return std::nullopt;
    }

    static QJsonObject headersOf(const QJsonValue& entry) { return entry.toObject().value("headers").toObject(); }

    TempDir stateDir;
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
};

} // namespace quillfern::test
