/*
 * Lists each interface that is up with its address texts. An interface whose addresses are all
 * loopback or link-local still appears, with an empty list.
 */
#include "platform/network_interfaces.h"

#include <QNetworkInterface>

QList<InterfaceAddresses> SystemNetworkInterfaces::interfaces() const
{
    QList<InterfaceAddresses> result;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (!(interface.flags() & QNetworkInterface::IsUp))
            continue;
        InterfaceAddresses entry{interface.humanReadableName(), {}};
        for (const QNetworkAddressEntry &address : interface.addressEntries()) {
            const QHostAddress ip = address.ip();
            if (ip.isLoopback() || ip.isLinkLocal())
                continue;
            entry.addresses.append(ip.toString());
        }
        result.append(entry);
    }
    return result;
}
