#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>

// Where the pairing and connection services read the time and schedule their delays. The
// system source uses the wall clock and QTimer; tests hand in a source whose time they move.
class TimerSource
{
public:
    virtual ~TimerSource() = default;

    virtual qint64 nowMs() const = 0;
    // Runs `action` once, `delayMs` from now, on the event loop; never after `context` is gone.
    virtual void singleShot(int delayMs, QObject *context, std::function<void()> action) = 0;

    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(nowMs()); }
    // ISO-8601 with milliseconds: UTC with a trailing "Z", or local time without an offset.
    QString nowUtcIso() const { return now().toUTC().toString(Qt::ISODateWithMs); }
    QString nowLocalIso() const { return now().toString(Qt::ISODateWithMs); }

    static TimerSource &system();
};
