#pragma once

#include <QString>

// The computer's name as the operating system reports it, read once.
class DeviceNameResolver final
{
public:
    static QString getSystemDeviceName();
};
