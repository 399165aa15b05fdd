#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class FileTransferManager;
class WakeLock;

// While the window is in the background with files moving: holds the wake lock, keeps a
// progress notification up to date, and stops by itself once no transfer is left.
class BackgroundTransferManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackgroundTransferManager)

public:
    static constexpr int monitorIntervalMs = 5000;

    struct Notifier
    {
        std::function<void(const QString &text, int count)> show;
        std::function<void(const QString &text, int percent)> update;
        std::function<void()> cancel;
    };

    BackgroundTransferManager(FileTransferManager &transfers, WakeLock &wakeLock, Notifier notifier,
                              QObject *parent = nullptr);
    ~BackgroundTransferManager() override;

    void onTransferStatusChanged(bool active) { _onTransferStatusChanged(active); }
    void _onTransferStatusChanged(bool active);
    void dispose();

    bool isRunning() const { return m_running; }
    int activeCount() const { return m_activeCount; }
    void setMonitorInterval(int ms) { m_timer.setInterval(ms); }
    // The notification text of a tick and its whole percent; empty text when no job is left.
    std::pair<QString, int> tickText() const;
    QString startText() const;

private:
    void start();
    void stop();
    void tick();
    void updateActivityStatus();

    FileTransferManager &m_transfers;
    WakeLock &m_wakeLock;
    Notifier m_notifier;
    QTimer m_timer;
    bool m_running = false;
    int m_activeCount = 0;
    qint64 m_lastActivity = 0;
};
