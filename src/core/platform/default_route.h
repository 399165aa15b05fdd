#pragma once

#include <QStringList>
#include <qcoro/qcorotask.h>

class NetworkInterfaceSource;
class ProcessRunner;

// The addresses of the interface that carries the IPv4 default route, best first.
class DefaultRouteSource
{
public:
    virtual ~DefaultRouteSource() = default;
    virtual QCoro::Task<QStringList> defaultRouteAddresses() = 0;
};

// Windows: asks PowerShell for the default route with a real next hop and the lowest metric.
class PowerShellDefaultRoute final : public DefaultRouteSource
{
public:
    static const QString script;
    explicit PowerShellDefaultRoute(ProcessRunner &runner) : m_runner(runner) {}
    QCoro::Task<QStringList> defaultRouteAddresses() override;

private:
    ProcessRunner &m_runner;
};

// Linux: reads the kernel's routing table and the default route's interface addresses.
class ProcRouteDefaultRoute final : public DefaultRouteSource
{
public:
    ProcRouteDefaultRoute(QString routeTablePath, const NetworkInterfaceSource &interfaces)
        : m_routeTablePath(std::move(routeTablePath)), m_interfaces(interfaces) {}
    QCoro::Task<QStringList> defaultRouteAddresses() override;

    // The interface of the default route with a gateway and the lowest metric, or empty.
    static QString defaultRouteInterface(const QByteArray &routeTable);

private:
    QString m_routeTablePath;
    const NetworkInterfaceSource &m_interfaces;
};
