/*
 * Turns a URL into the parts of an HTTP/1.1 exchange over a socket: the connection, the start of
 * the request, and socket errors expressed as QNetworkReply errors. Every scheme other than https
 * is treated as plain HTTP, with port 80 as its default. The request start ends after the Host
 * line, so the caller still has to add its other headers and the empty line that closes them.
 */
#include "quillfern/share/http_wire.h"

namespace quillfern {

bool isHttpsUrl(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

void connectToUrl(QSslSocket& socket, const QUrl& url)
{
    const bool https = isHttpsUrl(url);
    const auto port = quint16(url.port(https ? 443 : 80));
    if (https)
        socket.connectToHostEncrypted(url.host(), port);
    else
        socket.connectToHost(url.host(), port);
}

QByteArray httpRequestStart(const QByteArray& method, const QUrl& url)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty() || target.startsWith('?'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 address without brackets, but the Host header needs them to tell the
    // address from a port: "::1" becomes "[::1]".
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port(-1);
    // Names the port only when it differs from the scheme's default: https on 8443 gives
    // "host:8443", on 443 just "host".
    if (port != -1 && port != (isHttpsUrl(url) ? 443 : 80))
        host += ':' + QByteArray::number(port);
    QByteArray bytes;
    bytes.reserve(256);
    bytes += method;
    bytes += ' ';
    bytes += target;
    bytes += " HTTP/1.1\r\nHost: ";
    bytes += host;
    bytes += "\r\n";
    return bytes;
}

// Several TLS errors become the one handshake error, and socket errors not listed here become
// UnknownNetworkError.
QNetworkReply::NetworkError replyErrorOfSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::NetworkError:
        return QNetworkReply::TemporaryNetworkFailureError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace quillfern
