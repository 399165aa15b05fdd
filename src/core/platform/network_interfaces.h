#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct InterfaceAddresses
{
    QString name;
    QStringList addresses; // IPv4 and IPv6 texts, loopback and link-local left out
};

// The machine's network interfaces, in the order the system lists them.
class NetworkInterfaceSource
{
public:
    virtual ~NetworkInterfaceSource() = default;
    virtual QList<InterfaceAddresses> interfaces() const = 0;
};

class SystemNetworkInterfaces final : public NetworkInterfaceSource
{
public:
    QList<InterfaceAddresses> interfaces() const override;
};
