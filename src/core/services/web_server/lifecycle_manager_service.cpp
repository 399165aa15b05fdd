/*
 * Carries the server through the application's life-cycle states and through network signals,
 * using only the optional function slots in Server. It broadcasts background-mode status, switches
 * the transfer manager's background mode and restarts the listener. Resume restarts,
 * network-return restarts and network-change restarts all take m_restartGate, and so does the stop
 * on detach, so stop/start pairs never interleave. The network handlers run only after
 * registerLifecycleObserver and stop after dispose. m_backgroundTransfer is set when the app
 * pauses with live transfers; on resume it decides between leaving background mode and restarting,
 * and it also blocks restarts when the network returns.
 */
#include "services/web_server/lifecycle_manager_service.h"

#include "services/file_service/file_transfer_manager.h"
#include "services/network_connectivity_service.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <qcoro/qcorotimer.h>

Q_LOGGING_CATEGORY(lcLifecycleManagerService, "LifecycleManagerService")

LifecycleManagerService::LifecycleManagerService(Server server, NetworkConnectivityService &network,
                                                 FileTransferManager &transfers, QObject *parent)
    : QObject(parent)
    , m_server(std::move(server))
    , m_network(network)
    , m_transfers(transfers)
{
}

void LifecycleManagerService::registerLifecycleObserver()
{
    // Dropping any earlier connections first means a second registration does not deliver each
    // signal twice.
    dispose();
    m_subscriptions.append(connect(&m_network, &NetworkConnectivityService::networkStatusChanged, this,
                                   &LifecycleManagerService::_handleNetworkStatusChange));
    m_subscriptions.append(connect(&m_network, &NetworkConnectivityService::networkChanged, this,
                                   &LifecycleManagerService::_handleSignificantNetworkChange));
    qCInfo(lcLifecycleManagerService, "生命周期观察者已注册");
}

void LifecycleManagerService::dispose()
{
    for (const QMetaObject::Connection &subscription : std::as_const(m_subscriptions))
        disconnect(subscription);
    m_subscriptions.clear();
}

void LifecycleManagerService::addBackgroundTransferCallback(const void *owner, BackgroundTransferCallback callback)
{
    // Owners are compared by pointer only. A repeated owner keeps its first callback, and the new
    // one is discarded.
    for (const auto &[registered, existing] : std::as_const(m_callbacks)) {
        if (registered == owner)
            return;
    }
    m_callbacks.append({owner, std::move(callback)});
}

void LifecycleManagerService::_notifyBackgroundTransferCallbacks(bool value)
{
    // Callbacks run in registration order, and an empty std::function is skipped rather than
    // called.
    for (const auto &[owner, callback] : std::as_const(m_callbacks)) {
        if (callback)
            callback(value);
    }
}

bool LifecycleManagerService::_hasActiveTransfers() const
{
    const QStringList ids = m_transfers.getActiveTransfers();
    qCInfo(lcLifecycleManagerService) << "活跃传输数量:" << ids.size();
    bool active = false;
    for (const QString &id : ids) {
        const std::shared_ptr<FileTransferJob> job = m_transfers.getJobByKey(id);
        if (!job) {
            qCWarning(lcLifecycleManagerService).noquote() << "找不到传输任务:" << id;
            continue;
        }
        // Only a cancelled job with no chunks in flight and none pending counts as idle. Every
        // other status counts as active, including any finished state. For two jobs, one cancelled
        // with empty queues and one sending, the result is true.
        const bool idle = job->status() == FileTransferJob::Status::cancelled && job->inFlightChunks.isEmpty()
                          && job->pendingChunks.isEmpty();
        const double progress = job->isSendJob() ? job->sendProgress() : job->receiveProgress();
        qCInfo(lcLifecycleManagerService).noquote()
            << QStringLiteral("传输 %1: 进度 %2%, 发送中 %3, 待发送 %4").arg(job->fileName).arg(progress * 100, 0, 'f', 1)
                   .arg(job->inFlightChunks.size()).arg(job->pendingChunks.size());
        // The loop keeps going after the first active job so that every job is logged. Ids with no
        // job behind them are skipped and never make the result true.
        active = active || !idle;
    }
    return active;
}

void LifecycleManagerService::_broadcastBackgroundModeStatus(bool isBackground)
{
    // Background mode announces looser limits to the devices: 60000 ms and 2 concurrent chunks,
    // against 30000 ms and 3 in the foreground. The sender id falls back to a fixed name when no
    // serverId slot is set.
    const nlohmann::ordered_json message = {
        {"type", "background_mode_status"},
        {"protocolVersion", "1.0"},
        {"isBackground", isBackground},
        {"timestamp", QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString()},
        {"senderId", m_server.serverId ? m_server.serverId().toStdString() : std::string("unknown_server_device")},
        {"transferTimeout", isBackground ? 60000 : 30000},
        {"maxConcurrentChunks", isBackground ? 2 : 3},
    };
    qCInfo(lcLifecycleManagerService) << "广播后台模式状态: isBackground=" << isBackground;
    if (m_server.broadcast)
        m_server.broadcast(message);
}

void LifecycleManagerService::_showBackgroundTransferNotification()
{
    const QStringList ids = m_transfers.getActiveTransfers();
    if (ids.isEmpty() || !m_server.showBackgroundNotification)
        return;
    // The file is named only when exactly one transfer is active and its job can be found. With
    // several transfers, or an unknown id, a generic label is shown with the count.
    const std::shared_ptr<FileTransferJob> only = ids.size() == 1 ? m_transfers.getJobByKey(ids.first()) : nullptr;
    m_server.showBackgroundNotification(only ? only->fileName : QStringLiteral("文件"), int(ids.size()));
}

QCoro::Task<> LifecycleManagerService::didChangeAppLifecycleState(AppLifecycleState state)
{
    qCInfo(lcLifecycleManagerService) << "应用生命周期状态变化:" << int(state);
    // Running is sampled once, before any wait. An unset isRunning slot counts as not running.
    const bool running = m_server.isRunning && m_server.isRunning();
    switch (state) {
    case AppLifecycleState::resumed:
        qCInfo(lcLifecycleManagerService) << "服务器运行状态:" << running;
        // On resume the callbacks first learn the current transfer state, and then the resume
        // logic decides whether to restart.
        _notifyBackgroundTransferCallbacks(_hasActiveTransfers());
        co_await _handleIntelligentResume();
        break;
    case AppLifecycleState::detached:
        _notifyBackgroundTransferCallbacks(false);
        if (m_server.stop) {
            // The stop on detach takes the same gate as the restarts, so it waits for a restart
            // already in progress instead of stopping a half-started server. The guard is released
            // when the case's scope ends.
            AsyncMutex::Guard gate = co_await m_restartGate.lock();
            co_await m_server.stop();
        }
        break;
    case AppLifecycleState::paused:
        // When the server is not running, a pause changes nothing, and m_backgroundTransfer keeps
        // its previous value.
        if (!running)
            break;
        if (_hasActiveTransfers()) {
            m_backgroundTransfer = true;
            qCInfo(lcLifecycleManagerService, "有活跃传输，服务器在后台继续运行");
            _broadcastBackgroundModeStatus(true);
            m_transfers.setBackgroundMode(true);
            _notifyBackgroundTransferCallbacks(true);
            _showBackgroundTransferNotification();
        } else {
            m_backgroundTransfer = false;
            qCInfo(lcLifecycleManagerService, "无活跃传输，服务器保持运行");
            _notifyBackgroundTransferCallbacks(false);
        }
        break;
    case AppLifecycleState::inactive:
    case AppLifecycleState::hidden:
        break;
    }
}

QCoro::Task<> LifecycleManagerService::_handleIntelligentResume()
{
    // Live connections mean the server is reachable, so it is left alone. This return comes before
    // the background check, which leaves m_backgroundTransfer and the transfer manager's mode as
    // they were.
    if (m_server.openConnectionCount && m_server.openConnectionCount() > 0) {
        qCInfo(lcLifecycleManagerService, "存在活跃连接，服务器保持运行");
        _broadcastBackgroundModeStatus(false);
        co_return;
    }
    // After a background transfer the server kept running, so leaving background mode is enough
    // and no restart happens.
    if (m_backgroundTransfer) {
        qCInfo(lcLifecycleManagerService, "退出后台传输状态");
        m_backgroundTransfer = false;
        _broadcastBackgroundModeStatus(false);
        m_transfers.setBackgroundMode(false);
        co_return;
    }
    qCInfo(lcLifecycleManagerService, "无活跃连接，重启服务器以确保可访问");
    // The restart result is ignored, and the foreground status is broadcast either way.
    co_await _restartServerSafely();
    _broadcastBackgroundModeStatus(false);
}

QCoro::Task<bool> LifecycleManagerService::_restartServerSafely()
{
    // The guard stays held across both stop and start, so a second restart cannot bind in between.
    AsyncMutex::Guard gate = co_await m_restartGate.lock();
    if (m_server.stop)
        co_await m_server.stop();
    // An unset start slot counts as a successful start.
    const std::optional<QString> error = m_server.start ? co_await m_server.start() : std::nullopt;
    if (error) {
        qCCritical(lcLifecycleManagerService).noquote() << "服务器重启失败:" << *error;
        co_return false;
    }
    qCInfo(lcLifecycleManagerService, "服务器重启成功");
    co_return true;
}

void LifecycleManagerService::_handleNetworkStatusChange(NetworkStatus status)
{
    // Only a transition to connected can trigger a restart; every other status is just logged.
    if (status != NetworkStatus::connected) {
        qCInfo(lcLifecycleManagerService, "网络状态: 未连接或未知");
        return;
    }
    const bool running = m_server.isRunning && m_server.isRunning();
    // A restart is skipped while a background transfer keeps the server in use or while a
    // network-change restart owns the sequence. The returned task is not awaited here.
    if (!running && !m_backgroundTransfer && !m_networkRestartInProgress) {
        qCInfo(lcLifecycleManagerService, "网络恢复，尝试重启服务器");
        _restartServerSafely();
    }
}

void LifecycleManagerService::_handleSignificantNetworkChange()
{
    // This is only a log line; the restart below happens whether or not the server is running.
    if (m_server.isRunning && m_server.isRunning())
        qCInfo(lcLifecycleManagerService, "网络变化，服务器需要重启以更新地址");
    _restartDueToNetworkChange();
}

QCoro::Task<> LifecycleManagerService::_restartDueToNetworkChange()
{
    // The flag stops overlapping network-change restarts. A change that arrives while one is
    // running, even while it is still waiting on the gate, is dropped.
    if (m_networkRestartInProgress) {
        qCInfo(lcLifecycleManagerService, "Network restart already in progress, skipping");
        co_return;
    }
    m_networkRestartInProgress = true;
    // The gate is held from the stop to the bind, so a life-cycle restart waits its turn.
    AsyncMutex::Guard gate = co_await m_restartGate.lock();
    qCInfo(lcLifecycleManagerService, "Network change detected, restarting server...");
    if (m_server.stop)
        co_await m_server.stop();
    // With the default waits, start is tried at most 1000 + 10 × 500 = 6000 ms after the stop. It
    // is tried even if the network never comes back.
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_settleMs));
    if (!m_network.isConnected()) {
        qCWarning(lcLifecycleManagerService, "Network not available, waiting for connection...");
        for (int attempt = 0; attempt < 10 && !m_network.isConnected(); ++attempt)
            co_await QCoro::sleepFor(std::chrono::milliseconds(m_pollMs));
    }
    const std::optional<QString> error = m_server.start ? co_await m_server.start() : std::nullopt;
    if (error) {
        qCCritical(lcLifecycleManagerService).noquote() << "Failed to restart server after network change:" << *error;
        // Unlike the resume restart, this failure is also passed to the reportError slot when one
        // is set.
        if (m_server.reportError)
            m_server.reportError(*error);
    } else {
        qCInfo(lcLifecycleManagerService, "Server successfully restarted after network change");
    }
    // The flag is cleared only after start has finished, so a later network change can restart
    // again.
    m_networkRestartInProgress = false;
}
