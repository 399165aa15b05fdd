#pragma once

#include "models/device_model.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <functional>
#include <nlohmann/json.hpp>

class TimerSource;

// The devices the screens show, in order of first appearance, with a stream of every
// addition, change and offline mark.
class DiscoveryService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DiscoveryService)

public:
    explicit DiscoveryService(TimerSource &timers, QObject *parent = nullptr);

    static DiscoveryService &instance();

    // Adds or replaces a record built from the object; absent members take their defaults.
    void addDevice(const nlohmann::ordered_json &device);
    void removeDevice(const QString &deviceId);
    void permanentlyRemoveDevice(const QString &deviceId);
    // The desktop user's disconnect: marks the device offline and closes its sockets.
    void disconnectDevice(const QString &deviceId);

    QList<DeviceModel> getConnectedDevices() const;
    QList<DeviceModel> getAllDevices() const;
    bool isWebDevice(const QString &deviceId) const;

    // How disconnectDevice reaches the server's sockets; set by the web server facade.
    void setDisconnector(std::function<void(const QString &deviceId)> disconnector)
    {
        m_disconnector = std::move(disconnector);
    }

Q_SIGNALS:
    // The device stream.
    void deviceChanged(const DeviceModel &device);

private:
    void store(const DeviceModel &device);

    TimerSource &m_timers;
    QList<QString> m_order;
    QHash<QString, DeviceModel> m_devices;
    std::function<void(const QString &)> m_disconnector;
};
