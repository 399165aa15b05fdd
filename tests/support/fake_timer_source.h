#pragma once

#include "utils/timer_source.h"

#include <QList>
#include <QPointer>

// A clock that only moves when the test says so. Delayed actions run, in order of their due
// time, while advance() passes them.
class FakeTimerSource final : public TimerSource
{
public:
    explicit FakeTimerSource(qint64 startMs = 1'718'000'000'000) : m_now(startMs) {}

    qint64 nowMs() const override { return m_now; }
    void singleShot(int delayMs, QObject *context, std::function<void()> action) override;

    // Moves the clock forward, running every action that falls due on the way.
    void advance(qint64 ms);
    int pendingCount() const { return int(m_pending.size()); }

private:
    struct Pending
    {
        qint64 due;
        quint64 order;
        QPointer<QObject> context;
        std::function<void()> action;
    };

    qint64 m_now;
    quint64 m_nextOrder = 0;
    QList<Pending> m_pending;
};
