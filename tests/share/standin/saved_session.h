#pragma once
// A session left by an earlier sign-in: its cookie saved in the keychain the way the client keeps it.
#include <QByteArray>
#include <QUrl>

namespace quillfern::test {

// Saves `cookie` as the session cookie of the service at `origin` (blocks until the keychain answers).
void saveSessionCookie(const QUrl& origin, const QByteArray& cookie);

} // namespace quillfern::test
