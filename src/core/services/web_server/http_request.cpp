/*
 * Accessors over a parsed head. Header lookups are linear, and with duplicate names the first one
 * wins.
 */
#include "services/web_server/http_request.h"

// The name must already be lower case. A missing header returns an empty array, the same as an
// empty value, so use hasHeader to tell them apart.
QByteArray HttpRequest::header(const QByteArray &lowerCaseName) const
{
    for (const auto &[name, value] : headers) {
        if (name == lowerCaseName)
            return value;
    }
    return {};
}

bool HttpRequest::hasHeader(const QByteArray &lowerCaseName) const
{
    for (const auto &entry : headers) {
        if (entry.first == lowerCaseName)
            return true;
    }
    return false;
}

QByteArray HttpRequest::rawPath() const
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

QUrlQuery HttpRequest::query() const
{
    const qsizetype mark = target.indexOf('?');
    if (mark < 0)
        return {};
    // "+" is a blank in a query, as browsers and URL libraries write it.
    QByteArray text = target.mid(mark + 1);
    // For example, "q=a+b" reads as "a b". A literal plus sent as %2B is left to QUrlQuery.
    text.replace('+', "%20");
    return QUrlQuery(QString::fromUtf8(text));
}

bool HttpRequest::isWebSocketUpgrade() const
{
    const QByteArray connection = header("connection").toLower();
    // Connection is matched by substring, so "keep-alive, Upgrade" counts.
    return header("upgrade").trimmed().toLower() == "websocket" && connection.contains("upgrade");
}
