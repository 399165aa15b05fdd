/*
 * Reports the machine's connection types from Qt's network-information backend, or polls the
 * interface list when no backend with reachability support loads. In backend mode, both backend
 * signals re-emit a fresh currentTypes list. In polling mode, the timer compares each new list
 * with the last one and emits only on a difference.
 */
#include "platform/connectivity_source.h"

#include <QLoggingCategory>
#include <QNetworkInformation>
#include <QNetworkInterface>

Q_LOGGING_CATEGORY(lcConnectivitySource, "ConnectivitySource")

SystemConnectivitySource::SystemConnectivitySource(QObject *parent)
    : ConnectivitySource(parent)
{
    m_useBackend = QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance()
                   && QNetworkInformation::instance()->supports(QNetworkInformation::Feature::Reachability);
    if (m_useBackend) {
        QNetworkInformation *info = QNetworkInformation::instance();
        qCInfo(lcConnectivitySource).noquote() << "使用网络信息后端:" << info->backendName();
        connect(info, &QNetworkInformation::reachabilityChanged, this, [this] { Q_EMIT typesChanged(currentTypes()); });
        connect(info, &QNetworkInformation::transportMediumChanged, this, [this] { Q_EMIT typesChanged(currentTypes()); });
        // Returning here leaves the poll timer stopped while the backend is in use.
        return;
    }
    qCInfo(lcConnectivitySource, "无网络信息后端，每2秒轮询网络接口");
    // Seeded before the timer starts, so the first poll emits only if something really changed.
    m_lastTypes = typesFromInterfaces();
    m_pollTimer.setInterval(pollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &SystemConnectivitySource::poll);
    m_pollTimer.start();
}

QStringList SystemConnectivitySource::currentTypes()
{
    if (!m_useBackend)
        return typesFromInterfaces();
    const QNetworkInformation *info = QNetworkInformation::instance();
    if (info->reachability() == QNetworkInformation::Reachability::Disconnected)
        return {QStringLiteral("none")};
    switch (info->transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet: return {QStringLiteral("ethernet")};
    case QNetworkInformation::TransportMedium::WiFi: return {QStringLiteral("wifi")};
    case QNetworkInformation::TransportMedium::Cellular: return {QStringLiteral("mobile")};
    // The backend yields a single type, and media such as Bluetooth or unknown ones map to
    // "other".
    default: return {QStringLiteral("other")};
    }
}

QStringList SystemConnectivitySource::typesFromInterfaces()
{
    QStringList types;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack) || interface.addressEntries().isEmpty())
            continue;
        QString type;
        switch (interface.type()) {
        case QNetworkInterface::Ethernet: type = QStringLiteral("ethernet"); break;
        case QNetworkInterface::Wifi: type = QStringLiteral("wifi"); break;
        case QNetworkInterface::Virtual:
        // Virtual and point-to-point links are both reported as vpn.
        case QNetworkInterface::Ppp: type = QStringLiteral("vpn"); break;
        default: type = QStringLiteral("other"); break;
        }
        if (!types.contains(type))
            types.append(type);
    }
    if (types.isEmpty())
        types.append(QStringLiteral("none"));
    // Sorting makes the list independent of interface order, so poll's comparison sees only real
    // changes. For example, wifi then ethernet becomes ["ethernet", "wifi"].
    types.sort();
    return types;
}

void SystemConnectivitySource::poll()
{
    const QStringList types = typesFromInterfaces();
    if (types == m_lastTypes)
        return;
    m_lastTypes = types;
    Q_EMIT typesChanged(types);
}
