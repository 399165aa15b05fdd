#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// ISO-8601 texts as they travel on the wire and in records: milliseconds always, a trailing
// "Z" for UTC times and no offset for local ones.
class IsoTimestamp final
{
public:
    // "2024-06-10T12:34:56.789" for a local time, "2024-06-10T12:34:56.789Z" for UTC; a time
    // with an explicit offset is written as its UTC instant.
    static QString format(const QDateTime &time);
    static QString nowLocal();
    static QString nowUtc();

    // Date, optional time (':' optional, fraction of any length, ',' or '.'), optional "Z"
    // or numeric offset. Without a zone the time is local; with one it is the UTC instant.
    // nullopt for anything else, including impossible dates.
    static std::optional<QDateTime> parse(const QString &text);
};
