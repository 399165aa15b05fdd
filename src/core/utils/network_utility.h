#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

class DefaultRouteSource;
class NetworkInterfaceSource;

// Chooses the LAN address that a phone on the same network can reach.
class NetworkUtility final
{
public:
    NetworkUtility(const NetworkInterfaceSource &interfaces, DefaultRouteSource &defaultRoute);

    // The system's interfaces and default route (PowerShell on Windows, the kernel table elsewhere).
    static NetworkUtility &instance();

    QCoro::Task<std::optional<QString>> findBestLocalIp();
    // Candidates, best first, without duplicates.
    QCoro::Task<QStringList> getValidIpAddresses();

    static bool isValidLocalIP(const QString &address);
    static bool isExcludedInterface(const QString &name);
    enum class InterfaceGroup { wired, wireless, other };
    static InterfaceGroup groupOf(const QString &name);

private:
    QCoro::Task<std::optional<QString>> _getPrimaryIpByRouting();
    QStringList _getSortedValidIPs() const;

    const NetworkInterfaceSource &m_interfaces;
    DefaultRouteSource &m_defaultRoute;
};
