#include "services/web_server/byte_range.h"

#include <QRegularExpression>

std::optional<ByteRange> parseByteRange(const QByteArray &rangeHeader, qint64 fileLength)
{
    static const QRegularExpression pattern(QStringLiteral("bytes=(\\d+)-(\\d*)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(rangeHeader));
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    ByteRange range;
    range.start = match.captured(1).toLongLong(&ok);
    if (!ok) // too many digits for any file
        return std::nullopt;
    if (match.captured(2).isEmpty()) {
        range.end = fileLength - 1;
    } else {
        range.end = match.captured(2).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    if (range.start < fileLength && range.start <= range.end && range.end < fileLength)
        return range;
    return std::nullopt;
}
