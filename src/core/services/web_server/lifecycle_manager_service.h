#pragma once

#include "services/file_service/async_mutex.h"

#include <QList>
#include <QObject>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class FileTransferManager;
class NetworkConnectivityService;
enum class NetworkStatus;

enum class AppLifecycleState { resumed, inactive, paused, detached, hidden };

// Keeps the server useful across the application's life-cycle and network changes: tells the
// devices about background mode, switches the transfers into it, stops the server at the end,
// and restarts the listener on resume, when the network returns, or on a significant network
// change. Every restart passes one gate, so no two ever bind at the same time.
class LifecycleManagerService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LifecycleManagerService)

public:
    struct Server
    {
        std::function<QCoro::Task<>()> stop;
        // Finds the address anew, binds and routes requests; the failure text or nothing.
        std::function<QCoro::Task<std::optional<QString>>()> start;
        std::function<bool()> isRunning;
        std::function<QString()> serverId;
        std::function<void(const nlohmann::ordered_json &)> broadcast;
        std::function<int()> openConnectionCount;
        std::function<void(const QString &error)> reportError;
        std::function<void(const QString &fileName, int count)> showBackgroundNotification;
    };
    using BackgroundTransferCallback = std::function<void(bool active)>;

    LifecycleManagerService(Server server, NetworkConnectivityService &network, FileTransferManager &transfers,
                            QObject *parent = nullptr);

    void registerLifecycleObserver();
    QCoro::Task<> didChangeAppLifecycleState(AppLifecycleState state);
    // Registered once per owner; the same owner registering again changes nothing.
    void addBackgroundTransferCallback(const void *owner, BackgroundTransferCallback callback);
    void dispose();

    bool isBackgroundTransfer() const { return m_backgroundTransfer; }
    bool _hasActiveTransfers() const;
    QCoro::Task<> _restartDueToNetworkChange();
    QCoro::Task<bool> _restartServerSafely();
    // Test seams for the network-change waits (1 s, then up to 10 polls of 500 ms).
    void setNetworkWaits(int settleMs, int pollMs) { m_settleMs = settleMs; m_pollMs = pollMs; }

private:
    void _broadcastBackgroundModeStatus(bool isBackground);
    void _notifyBackgroundTransferCallbacks(bool value);
    QCoro::Task<> _handleIntelligentResume();
    void _handleNetworkStatusChange(NetworkStatus status);
    void _handleSignificantNetworkChange();
    void _showBackgroundTransferNotification();

    Server m_server;
    NetworkConnectivityService &m_network;
    FileTransferManager &m_transfers;
    QList<std::pair<const void *, BackgroundTransferCallback>> m_callbacks;
    QList<QMetaObject::Connection> m_subscriptions;
    AsyncMutex m_restartGate;
    bool m_backgroundTransfer = false;
    bool m_networkRestartInProgress = false;
    int m_settleMs = 1000;
    int m_pollMs = 500;
};
