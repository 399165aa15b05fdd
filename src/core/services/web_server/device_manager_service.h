#pragma once

#include "models/device_model.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <optional>

class DiscoveryService;
class PreferencesStore;
class TimerSource;

// The server's registry of device records, and the desktop's own identity: a device id kept
// in the preferences and the computer's name.
class DeviceManagerService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceManagerService)

public:
    static inline const QString serverDeviceIdKey = QStringLiteral("tessaly_server_device_id");
    static inline const QString unknownServerDeviceId = QStringLiteral("unknown_server_device");

    DeviceManagerService(PreferencesStore &store, DiscoveryService &discovery, TimerSource &timers,
                         QObject *parent = nullptr);

    static DeviceManagerService &instance();

    std::optional<DeviceModel> getDeviceInfo(const QString &deviceId) const;
    // All records, in the order they were first stored.
    QList<DeviceModel> allDevices() const;
    void updateDeviceInfo(const QString &deviceId, const DeviceModel &device);
    void updateDeviceDisplayName(const QString &deviceId, int connectionCount);
    void updateDeviceValidationStatusById(const QString &deviceId);

    std::optional<QString> serverDeviceId() const { return m_serverDeviceId; }
    // The server id, or "unknown_server_device" while there is none.
    QString serverDeviceIdOrUnknown() const { return m_serverDeviceId.value_or(unknownServerDeviceId); }
    QString deviceModelName() const { return m_deviceModelName; }

private:
    void _initDeviceId();
    void _initDeviceModel();
    void store(const DeviceModel &device);
    void publish(const DeviceModel &device, bool validated);

    PreferencesStore &m_store;
    DiscoveryService &m_discovery;
    TimerSource &m_timers;
    std::optional<QString> m_serverDeviceId;
    QString m_deviceModelName;
    QList<QString> m_order;
    QHash<QString, DeviceModel> m_devices;
};
