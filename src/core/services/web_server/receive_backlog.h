#pragma once

#include <QObject>
#include <atomic>

// The received work still in progress over all connections: file chunks being opened,
// checked and written, envelope signatures being checked. Past the high mark every
// connection stops reading until the backlog is back under the low mark, so a device that
// sends faster than the processor and the disk keep up waits in TCP's flow control instead
// of in the desktop's memory.
class ReceiveBacklog final : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 highMarkBytes = 32 * 1024 * 1024;
    static constexpr qint64 lowMarkBytes = 16 * 1024 * 1024;

    // Counts its bytes as in progress until it goes; it may go on any thread.
    class Ticket final
    {
    public:
        Ticket() = default;
        Ticket(Ticket &&other) noexcept;
        Ticket &operator=(Ticket &&other) noexcept;
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        ~Ticket();

    private:
        friend class ReceiveBacklog;
        Ticket(ReceiveBacklog *backlog, qint64 bytes);

        ReceiveBacklog *m_backlog = nullptr;
        qint64 m_bytes = 0;
    };

    // Created on first use, which must be on the thread that owns the connections.
    static ReceiveBacklog &instance();

    // On the owning thread only.
    Ticket enter(qint64 bytes);
    bool isFull() const { return m_full; }
    qint64 bytes() const { return m_bytes.load(); }

Q_SIGNALS:
    void fullChanged(bool full);

private:
    ReceiveBacklog() = default;
    void leave(qint64 bytes);
    void update();

    std::atomic<qint64> m_bytes{0};
    bool m_full = false;
};
