/*
 * Gives the host name, trimmed and read once per process with a fallback when empty, and builds a
 * browser client's display name by dropping everything from the first slash and appending a known
 * platform.
 */
#include "services/device_name_resolver.h"

#include <QLoggingCategory>
#include <QSysInfo>

Q_LOGGING_CATEGORY(lcDeviceNameResolver, "DeviceNameResolver")

QString DeviceNameResolver::getSystemDeviceName()
{
    static const QString name = [] {
        const QString host = QSysInfo::machineHostName().trimmed();
        return host.isEmpty() ? QStringLiteral("Unknown Device") : host;
    }();
    return name;
}

QString DeviceNameResolver::formatWebClientName(const QString &name, const QString &platform)
{
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    const QString bare = slash >= 0 ? name.left(slash) : name;
    if (!platform.isEmpty() && platform != QLatin1String("Unknown"))
        return bare + QStringLiteral(" on ") + platform;
    return bare;
}
