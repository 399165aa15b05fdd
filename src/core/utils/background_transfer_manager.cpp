/*
 * Keeps the device awake and a progress notification up while file transfers run.
 * _onTransferStatusChanged starts the monitor when transfers become active and stops it when they
 * go idle. start takes the wake lock, shows the notification and starts the timer. Each tick
 * recounts active transfers from FileTransferManager, logs per-job chunk counts and refreshes the
 * notification text and percent, and the monitor stops itself on the first tick that finds none.
 * m_running makes stop act only once per start.
 */
#include "utils/background_transfer_manager.h"

#include "platform/wake_lock.h"
#include "services/file_service/file_transfer_manager.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcBackgroundTransferManager, "BackgroundTransferManager")

namespace {

double progressOf(const FileTransferJob &job)
{
    // Send jobs report send progress and the others receive progress, both as fractions that
    // callers multiply by 100.
    return job.isSendJob() ? job.sendProgress() : job.receiveProgress();
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

BackgroundTransferManager::BackgroundTransferManager(FileTransferManager &transfers, WakeLock &wakeLock,
                                                     Notifier notifier, QObject *parent)
    : QObject(parent)
    , m_transfers(transfers)
    , m_wakeLock(wakeLock)
    , m_notifier(std::move(notifier))
{
    m_timer.setInterval(monitorIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &BackgroundTransferManager::tick);
}

BackgroundTransferManager::~BackgroundTransferManager()
{
    dispose();
}

void BackgroundTransferManager::_onTransferStatusChanged(bool active)
{
    // Only transitions act: start runs when not running and stop when running, while repeated
    // calls just refresh the count.
    if (active && !m_running)
        start();
    else if (!active && m_running)
        stop();
    updateActivityStatus();
}

void BackgroundTransferManager::updateActivityStatus()
{
    m_activeCount = int(m_transfers.getActiveTransfers().size());
    // Refreshed only while something is active, so it keeps the last time a transfer was seen.
    if (m_activeCount > 0)
        m_lastActivity = QDateTime::currentMSecsSinceEpoch();
    qCInfo(lcBackgroundTransferManager) << "活跃传输数量:" << m_activeCount;
}

QString BackgroundTransferManager::startText() const
{
    const QStringList ids = m_transfers.getActiveTransfers();
    if (ids.size() > 1)
        return QStringLiteral("正在传输%1个文件").arg(ids.size());
    const std::shared_ptr<FileTransferJob> job = ids.isEmpty() ? nullptr : m_transfers.getJobByKey(ids.first());
    // One active id whose job is gone still gets the generic one-file text.
    if (!job)
        return QStringLiteral("正在传输1个文件");
    return QStringLiteral("正在传输: %1 (%2%)").arg(job->fileName, oneDecimal(progressOf(*job) * 100));
}

std::pair<QString, int> BackgroundTransferManager::tickText() const
{
    QList<std::shared_ptr<FileTransferJob>> jobs;
    for (const QString &id : m_transfers.getActiveTransfers()) {
        // Ids whose job has vanished are skipped, so the counts here can be lower than the active
        // list.
        if (std::shared_ptr<FileTransferJob> job = m_transfers.getJobByKey(id))
            jobs.append(job);
    }
    if (jobs.isEmpty())
        return {QString(), 0};
    if (jobs.size() == 1) {
        const double percent = progressOf(*jobs.first()) * 100;
        return {QStringLiteral("正在传输: %1 (%2%)").arg(jobs.first()->fileName, oneDecimal(percent)), int(percent)};
    }
    double sum = 0;
    int completed = 0;
    for (const auto &job : std::as_const(jobs)) {
        const double progress = progressOf(*job);
        sum += progress;
        // A job at 99.9% or more counts as done. With progress 1.0 and 0.5 the sum is 1.5, the
        // percent 75.0 and completed 1.
        completed += progress >= 0.999 ? 1 : 0;
    }
    const double percent = sum / double(jobs.size()) * 100;
    return {QStringLiteral("正在传输%1个文件, 已完成%2个 (%3%)").arg(jobs.size()).arg(completed).arg(oneDecimal(percent)),
            int(percent)};
}

void BackgroundTransferManager::start()
{
    qCInfo(lcBackgroundTransferManager, "正在启动后台传输任务...");
    // Has no guard of its own; its one caller reaches it only while m_running is false.
    m_wakeLock.enable();
    if (m_notifier.show)
        m_notifier.show(startText(), int(m_transfers.getActiveTransfers().size()));
    m_timer.start();
    m_running = true;
    qCInfo(lcBackgroundTransferManager, "后台传输任务启动成功");
}

void BackgroundTransferManager::stop()
{
    if (!m_running)
        return;
    qCInfo(lcBackgroundTransferManager, "正在停止后台传输任务...");
    m_timer.stop();
    m_wakeLock.disable();
    if (m_notifier.cancel)
        m_notifier.cancel();
    m_running = false;
    qCInfo(lcBackgroundTransferManager, "后台传输任务已停止");
}

void BackgroundTransferManager::tick()
{
    updateActivityStatus();
    if (m_activeCount == 0) {
        qCInfo(lcBackgroundTransferManager, "没有检测到活跃的传输，准备停止后台任务");
        stop();
        return;
    }
    for (const QString &id : m_transfers.getActiveTransfers()) {
        if (const std::shared_ptr<FileTransferJob> job = m_transfers.getJobByKey(id))
            qCDebug(lcBackgroundTransferManager).noquote()
                << QStringLiteral("传输: %1, 进度: %2%, 发送块: %3/%4, 接收块: %5/%4")
                       .arg(job->fileName, oneDecimal(progressOf(*job) * 100))
                       .arg(job->inFlightChunks.size())
                       .arg(job->totalChunks)
                       .arg(job->receivedChunks.size());
    }
    const auto [text, percent] = tickText();
    // Empty text means no active job could be looked up, so the notification is withdrawn while
    // the monitor keeps running.
    if (text.isEmpty()) {
        if (m_notifier.cancel)
            m_notifier.cancel();
    } else if (m_notifier.update) {
        m_notifier.update(text, percent);
    }
}

void BackgroundTransferManager::dispose()
{
    // Stops the timer even when not running, because stop returns early in that case.
    m_timer.stop();
    stop();
}
