/*
 * Counts bytes received but not yet consumed, possibly across threads, and emits fullChanged with
 * hysteresis: true once the total rises above the high mark, false once it falls below the low
 * mark. Each enter returns a move-only Ticket that gives its bytes back when destroyed or assigned
 * over.
 */
#include "services/web_server/receive_backlog.h"

#include <QThread>
#include <utility>

ReceiveBacklog::Ticket::Ticket(ReceiveBacklog *backlog, qint64 bytes)
    : m_backlog(backlog)
    , m_bytes(bytes)
{
}

ReceiveBacklog::Ticket::Ticket(Ticket &&other) noexcept
    : m_backlog(std::exchange(other.m_backlog, nullptr))
    , m_bytes(std::exchange(other.m_bytes, 0))
{
}

ReceiveBacklog::Ticket &ReceiveBacklog::Ticket::operator=(Ticket &&other) noexcept
{
    if (this != &other) {
        // A live ticket being overwritten releases its own bytes first, so they are neither
        // counted twice nor kept forever.
        if (m_backlog)
            m_backlog->leave(m_bytes);
        m_backlog = std::exchange(other.m_backlog, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

ReceiveBacklog::Ticket::~Ticket()
{
    if (m_backlog)
        m_backlog->leave(m_bytes);
}

ReceiveBacklog &ReceiveBacklog::instance()
{
    static ReceiveBacklog backlog;
    return backlog;
}

ReceiveBacklog::Ticket ReceiveBacklog::enter(qint64 bytes)
{
    m_bytes += bytes;
    update();
    return Ticket(this, bytes);
}

void ReceiveBacklog::leave(qint64 bytes)
{
    m_bytes -= bytes;
    // Tickets can end on other threads; update is then queued to the backlog's own thread, so
    // fullChanged is emitted there.
    if (QThread::currentThread() == thread())
        update();
    else
        QMetaObject::invokeMethod(this, &ReceiveBacklog::update, Qt::QueuedConnection);
}

void ReceiveBacklog::update()
{
    const qint64 now = m_bytes.load();
    if (!m_full && now > highMarkBytes) {
        m_full = true;
        Q_EMIT fullChanged(true);
    } else if (m_full && now < lowMarkBytes) {
        m_full = false;
        Q_EMIT fullChanged(false);
    }
}
