/*
 * Supplies the process-wide default TimerSource, backed by the wall clock and QTimer.
 */
#include "utils/timer_source.h"

#include <QPointer>
#include <QTimer>

namespace {

class SystemTimerSource final : public TimerSource
{
public:
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }

    void singleShot(int delayMs, QObject *context, std::function<void()> action) override
    {
        QTimer::singleShot(delayMs, context, std::move(action));
    }
};

} // namespace

TimerSource &TimerSource::system()
{
    // Constructed on the first call; every caller shares this one instance.
    static SystemTimerSource source;
    return source;
}
