#pragma once
// CorvelShareSessionVault: keeps the session cookie "__Host-corvel_session" as one item in the
// keychain (QtKeychain over the freedesktop secret service). A keychain failure means "no saved
// session": there is no clear-text fallback. The operations of every vault of the process run one at
// a time in the order they were asked for, so a clear asked after a save is never overtaken by it.
#include <QNetworkCookie>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace quillfern {

inline constexpr const char* kCorvelSessionCookieName = "__Host-corvel_session";
inline constexpr const char* kCorvelKeychainService = "com.brackwell.quillfern.macos.corvel-share";

class CorvelShareSessionVault {
public:
    // `origin` is the service's web origin (the restored cookie's domain is its host). A keychain call
    // that takes longer than `timeout` counts as failed; a read whose keychain job went away without
    // an answer is asked once more.
    CorvelShareSessionVault(QUrl origin, QString service = QString::fromLatin1(kCorvelKeychainService),
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Saves a cookie named "__Host-corvel_session" (other names are ignored). Never fails. A save of
    // the value this process wrote last, within a minute of that write and with an expiry moved on by
    // less than a minute, writes nothing (the service sends the cookie again with every answer).
    QCoro::Task<void> save(QNetworkCookie cookie);
    // The saved cookie, or nothing (no item, unreadable item, keychain failure). An expired item is
    // deleted.
    QCoro::Task<std::optional<QNetworkCookie>> restore();
    // Deletes the item. Never fails.
    QCoro::Task<void> clear();

    // The item's data: {"value": ..., "expiresAt": seconds since 1970 (only when the cookie expires)}.
    static QByteArray encodePayload(const QNetworkCookie& cookie);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace quillfern
