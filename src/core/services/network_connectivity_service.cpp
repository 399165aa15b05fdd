#include "services/network_connectivity_service.h"

#include "platform/connectivity_source.h"

#include <QLoggingCategory>
#include <QSet>

Q_LOGGING_CATEGORY(lcNetworkConnectivityService, "NetworkConnectivityService")

namespace {

NetworkConnectivityService *s_override = nullptr;

bool anyConnection(const QStringList &types)
{
    for (const QString &type : types) {
        if (type != QLatin1String("none"))
            return true;
    }
    return false;
}

const char *statusName(NetworkStatus status)
{
    switch (status) {
    case NetworkStatus::connected: return "connected";
    case NetworkStatus::disconnected: return "disconnected";
    case NetworkStatus::unknown: break;
    }
    return "unknown";
}

} // namespace

NetworkConnectivityService::NetworkConnectivityService(ConnectivitySource &source, QObject *parent)
    : QObject(parent)
    , m_source(source)
{
}

NetworkConnectivityService &NetworkConnectivityService::instance()
{
    if (s_override)
        return *s_override;
    static SystemConnectivitySource source;
    static NetworkConnectivityService service(source);
    return service;
}

void NetworkConnectivityService::setInstance(NetworkConnectivityService *service)
{
    s_override = service;
}

void NetworkConnectivityService::initialize()
{
    if (m_initialized)
        return;
    m_initialized = true;
    m_types = m_source.currentTypes();
    _updateNetworkStatus(m_types);
    connect(&m_source, &ConnectivitySource::typesChanged, this, &NetworkConnectivityService::_handleConnectivityChange);
    qCInfo(lcNetworkConnectivityService) << "Network connectivity monitoring initialized with status:" << statusName(m_status);
}

bool NetworkConnectivityService::isConnected() const
{
    return anyConnection(m_source.currentTypes());
}

void NetworkConnectivityService::_updateNetworkStatus(const QStringList &types)
{
    const NetworkStatus status = anyConnection(types) ? NetworkStatus::connected : NetworkStatus::disconnected;
    if (status == m_status)
        return;
    m_status = status;
    qCInfo(lcNetworkConnectivityService) << "Network status changed:" << statusName(status);
    Q_EMIT networkStatusChanged(status);
}

bool NetworkConnectivityService::_hasSignificantNetworkChange(const QStringList &previous, const QStringList &current)
{
    QSet<QString> before(previous.begin(), previous.end());
    QSet<QString> after(current.begin(), current.end());
    before.remove(QStringLiteral("none"));
    after.remove(QStringLiteral("none"));
    return before != after;
}

void NetworkConnectivityService::_handleConnectivityChange(const QStringList &types)
{
    qCInfo(lcNetworkConnectivityService) << "Connectivity changed:" << types << "previous:" << m_types;
    const bool significant = _hasSignificantNetworkChange(m_types, types);
    m_types = types;
    _updateNetworkStatus(types);
    if (significant) {
        qCInfo(lcNetworkConnectivityService, "Significant network change detected, notifying listeners");
        Q_EMIT networkChanged();
    }
}
