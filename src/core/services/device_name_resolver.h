#pragma once

#include <QString>

// The computer's name as the operating system reports it, read once, and the display names
// of browser clients.
class DeviceNameResolver final
{
public:
    static QString getSystemDeviceName();

    // "Chrome/120.0" with "Windows" gives "Chrome on Windows"; an empty or "Unknown" platform
    // leaves the bare browser name.
    static QString formatWebClientName(const QString &name, const QString &platform);
};
