#include "services/file_service/async_mutex.h"

#include <QCoreApplication>
#include <QMetaObject>

void AsyncMutex::unlock()
{
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // The lock passes straight to the next waiter; resuming it later keeps the releasing
    // coroutine's stack from growing into the waiter's.
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
}
