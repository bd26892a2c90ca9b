#pragma once
// What the client's own HTTP/1.1 connections (the transfer lane, a media download) write and report
// alike: the connection to the URL's host, the request line with its Host field, and a socket's
// failure as a network reply's error.
#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkReply>
#include <QSslSocket>
#include <QUrl>

namespace quillfern {

bool isHttpsUrl(const QUrl& url);

// Connects `socket` to the URL's host and port (the scheme's own port when it names none), encrypted
// for an https URL.
void connectToUrl(QSslSocket& socket, const QUrl& url);

// "METHOD target HTTP/1.1" and the Host field (with the port where it is not the scheme's own), each
// line ended by CRLF: the start of a request's head.
QByteArray httpRequestStart(const QByteArray& method, const QUrl& url);

// The network reply error that stands for a socket's failure.
QNetworkReply::NetworkError replyErrorOfSocket(QAbstractSocket::SocketError error);

} // namespace quillfern
