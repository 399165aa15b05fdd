/*
 * Writes and reads ISO-8601 timestamps with milliseconds. format emits local times bare and every
 * other time as UTC with a trailing Z. parse accepts a broader grammar through one regular
 * expression, then builds the date, time and zone from its captures.
 */
#include "utils/iso_timestamp.h"

#include <QRegularExpression>
#include <QTimeZone>

QString IsoTimestamp::format(const QDateTime &time)
{
    // Only Qt::LocalTime is written without a suffix; UTC, offset and time-zone times are
    // converted to UTC first.
    if (time.timeSpec() == Qt::LocalTime)
        return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

QString IsoTimestamp::nowLocal()
{
    return format(QDateTime::currentDateTime());
}

QString IsoTimestamp::nowUtc()
{
    return format(QDateTime::currentDateTimeUtc());
}

std::optional<QDateTime> IsoTimestamp::parse(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // A missing optional group reads as 0, so "2024-06-10" becomes local midnight.
    const auto number = [&m](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    int millis = 0;
    if (const QString fraction = m.captured(7); !fraction.isEmpty())
        millis = (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(number(4), number(5), number(6), millis);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    if (m.captured(8).isEmpty())
        return QDateTime(date, time, Qt::LocalTime);
    int offsetSeconds = 0;
    if (!m.captured(9).isEmpty()) {
        const int hours = number(10), minutes = number(11);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // "+02:00" gives 7200 and the instant is moved back by it, so 12:00+02:00 becomes 10:00
        // UTC; "Z" leaves the offset at 0.
        offsetSeconds = (hours * 3600 + minutes * 60) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}
