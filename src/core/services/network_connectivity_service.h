#pragma once

#include <QObject>
#include <QStringList>

class ConnectivitySource;

enum class NetworkStatus { connected, disconnected, unknown };

// Watches the machine's connectivity: publishes connected/disconnected, and a significant
// change whenever the set of active connection types changes (so the listener can move to
// the new LAN address).
class NetworkConnectivityService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkConnectivityService)

public:
    explicit NetworkConnectivityService(ConnectivitySource &source, QObject *parent = nullptr);

    static NetworkConnectivityService &instance();
    static void setInstance(NetworkConnectivityService *service);

    void initialize();
    bool isConnected() const;
    NetworkStatus status() const { return m_status; }
    QStringList lastTypes() const { return m_types; }

    static bool _hasSignificantNetworkChange(const QStringList &previous, const QStringList &current);

Q_SIGNALS:
    void networkStatusChanged(NetworkStatus status);
    void networkChanged();

private:
    void _handleConnectivityChange(const QStringList &types);
    void _updateNetworkStatus(const QStringList &types);

    ConnectivitySource &m_source;
    NetworkStatus m_status = NetworkStatus::unknown;
    QStringList m_types;
    bool m_initialized = false;
};
