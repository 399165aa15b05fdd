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
