/*
 * Keeps delayed actions in a list. On each advance it repeatedly takes the earliest one due by the
 * target and sets the clock to its due time before running it.
 */
#include "fake_timer_source.h"

#include <algorithm>

void FakeTimerSource::singleShot(int delayMs, QObject *context, std::function<void()> action)
{
    // Negative delays count as zero, and the order counter keeps actions with equal due times in
    // scheduling order.
    m_pending.append({m_now + std::max(delayMs, 0), m_nextOrder++, context, std::move(action)});
}

void FakeTimerSource::advance(qint64 ms)
{
    const qint64 target = m_now + ms;
    // The earliest action is searched afresh on each pass, so one scheduled from inside another
    // still runs if due by the target. Example: from 0, advance(100) with an action at 30 that
    // schedules 50 runs both, the second at 80.
    for (;;) {
        const auto next = std::min_element(m_pending.begin(), m_pending.end(), [](const Pending &a, const Pending &b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == m_pending.end() || next->due > target)
            break;
        Pending due = std::move(*next);
        m_pending.erase(next);
        m_now = std::max(m_now, due.due);
        // An action whose context object is gone is removed without running.
        if (due.context)
            due.action();
    }
    m_now = target;
}
