#pragma once
// The shared state behind every CorvelShareClient handle.
#include "quillfern/share/client.h"
#include "quillfern/share/cookie_jar.h"
#include "quillfern/share/download_link_store.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/upload_locks.h"
#include "quillfern/share/upload_state.h"
#include "quillfern/share/web_cookies.h"

#include <QNetworkAccessManager>

#include <atomic>

namespace quillfern {

struct CorvelShareClient::State {
    CorvelShareSettings settings;
    QString host; // the web host, normalized as cookie domains are
    std::unique_ptr<QNetworkAccessManager> network;
    CorvelCookieJar* jar = nullptr;
    std::shared_ptr<CorvelRetryClock> clock;
    std::shared_ptr<CorvelWebCookieStore> web; // created on first use when not given
    std::unique_ptr<CorvelShareSessionVault> vault;
    std::filesystem::path stateDirectory;
    std::unique_ptr<CorvelDownloadLinkCreateStore> linkStore;
    std::shared_ptr<CorvelUploadStateStore> uploadStore;
    std::shared_ptr<CorvelUploadLocks> uploadLocks;
    std::optional<QString> csrfToken;
    std::optional<QString> accountId;
    quint64 generation = 0;
    // The generation as other threads may read it (the transfer lane), stored as it rises.
    std::shared_ptr<std::atomic<quint64>> sharedGeneration = std::make_shared<std::atomic<quint64>>(0);
    std::vector<std::function<void()>> signOutHooks;
    std::chrono::milliseconds requestTimeout{60000};
    std::chrono::milliseconds resourceTimeout{1800000};
    // Set when the application object ends: requests still running end as cancelled, none starts.
    bool closing = false;

    CorvelWebCookieStore& webStore()
    {
        if (!web)
            web = corvelWebCookieStore();
        return *web;
    }
};

// "Content-Type: application/json" and "X-CSRF-Token" (built outside coroutine bodies: GCC 12 cannot
// compile initializer lists inside them).
CorvelHeaders jsonChangeHeaders(const QByteArray& csrfToken);

} // namespace quillfern
