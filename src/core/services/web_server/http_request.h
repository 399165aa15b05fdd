#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

// One parsed HTTP request head; requests never carry a body here.
struct HttpRequest
{
    QByteArray method;
    QByteArray target;        // as sent: path and query, still percent-encoded
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QHostAddress remoteAddress;

    QByteArray header(const QByteArray &lowerCaseName) const;
    bool hasHeader(const QByteArray &lowerCaseName) const;
    // The path before "?", still percent-encoded.
    QByteArray rawPath() const;
    QUrlQuery query() const;
    bool isHead() const { return method == "HEAD"; }
    // An HTTP upgrade to the WebSocket protocol, whatever the path.
    bool isWebSocketUpgrade() const;
};
