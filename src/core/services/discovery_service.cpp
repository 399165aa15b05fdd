/*
 * Keeps the device registry: a hash from id to record plus a list that remembers first-appearance
 * order, both written through store, which emits deviceChanged for every add, update or offline
 * mark. addDevice fills missing or null members with defaults before parsing; removeDevice keeps
 * the record but marks it offline; permanentlyRemoveDevice drops it from both containers without a
 * signal; disconnectDevice marks it offline, then calls the injected disconnector. The TimerSource
 * supplies the clock for generated ids and timestamps.
 */
#include "services/discovery_service.h"

#include "utils/json_text.h"
#include "utils/timer_source.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDiscoveryService, "DiscoveryService")

using JsonText::Json;

DiscoveryService::DiscoveryService(TimerSource &timers, QObject *parent)
    : QObject(parent)
    , m_timers(timers)
{
}

DiscoveryService &DiscoveryService::instance()
{
    // The shared instance uses the system clock; the public constructor can build instances with a
    // different TimerSource.
    static DiscoveryService service(TimerSource::system());
    return service;
}

void DiscoveryService::addDevice(const Json &device)
{
    if (!device.is_object()) {
        qCCritical(lcDiscoveryService, "添加设备失败：设备信息不是对象");
        return;
    }
    // A member counts as absent when it is missing or JSON null, so {"name": null} yields "Web
    // Client".
    const auto member = [&device](const char *key, Json fallback) {
        const auto it = device.find(key);
        return it == device.end() || it->is_null() ? fallback : *it;
    };
    Json full = Json::object();
    // Without an id, one is made from the clock, such as "web_12345" at millisecond 12345; two
    // id-less adds in the same millisecond get the same id, and the second replaces the first.
    full["id"] = member("id", "web_" + std::to_string(m_timers.nowMs()));
    full["name"] = member("name", "Web Client");
    full["deviceType"] = member("deviceType", "web");
    full["address"] = member("address", "unknown");
    full["port"] = member("port", 80);
    // ip falls back to the address, which itself defaults to "unknown".
    full["ip"] = member("ip", member("address", "unknown"));
    full["isConnected"] = member("isConnected", false);
    full["lastSeen"] = member("lastSeen", JsonText::toStd(m_timers.nowLocalIso()));
    full["nickname"] = member("nickname", nullptr);
    full["isWebDevice"] = member("isWebDevice", false);
    full["isValidated"] = member("isValidated", false);

    const std::optional<DeviceModel> model = DeviceModel::fromJson(full);
    if (!model) {
        qCCritical(lcDiscoveryService, "添加设备失败：设备信息格式无效");
        return;
    }
    // Checked before store, because store inserts the id and the check would then always be true.
    const bool known = m_devices.contains(model->id);
    store(*model);
    qCInfo(lcDiscoveryService).noquote() << (known ? QStringLiteral("Device updated:") : QStringLiteral("New device:"))
                                         << model->label() << QStringLiteral("(%1)").arg(model->id)
                                         << (model->isConnected ? QStringLiteral("online") : QStringLiteral("offline"));
}

void DiscoveryService::store(const DeviceModel &device)
{
    // Only new ids are appended, so an updated device keeps its place in the order.
    if (!m_devices.contains(device.id))
        m_order.append(device.id);
    m_devices.insert(device.id, device);
    Q_EMIT deviceChanged(device);
}

void DiscoveryService::removeDevice(const QString &deviceId)
{
    const auto it = m_devices.constFind(deviceId);
    if (it == m_devices.constEnd())
        return;
    const DeviceModel offline = it->copyWith({.isConnected = false, .lastSeen = m_timers.now()});
    store(offline);
    qCInfo(lcDiscoveryService).noquote() << "Device marked as offline:" << offline.label()
                                         << QStringLiteral("(%1)").arg(deviceId);
}

void DiscoveryService::permanentlyRemoveDevice(const QString &deviceId)
{
    const auto it = m_devices.constFind(deviceId);
    if (it == m_devices.constEnd())
        return;
    const QString label = it->label();
    m_devices.remove(deviceId);
    m_order.removeOne(deviceId);
    qCInfo(lcDiscoveryService).noquote() << "Permanently removed device:" << label << QStringLiteral("(%1)").arg(deviceId);
}

void DiscoveryService::disconnectDevice(const QString &deviceId)
{
    if (!m_devices.contains(deviceId)) {
        qCWarning(lcDiscoveryService).noquote() << "Cannot disconnect unknown device" << deviceId;
        return;
    }
    // The device is marked offline first, then the disconnector runs; if none is set, the device
    // is only marked offline.
    removeDevice(deviceId);
    if (m_disconnector)
        m_disconnector(deviceId);
}

QList<DeviceModel> DiscoveryService::getConnectedDevices() const
{
    QList<DeviceModel> devices;
    for (const QString &id : m_order) {
        // Every id in m_order has a record, because store and permanentlyRemoveDevice change both
        // containers together.
        if (m_devices.value(id).isConnected)
            devices.append(m_devices.value(id));
    }
    return devices;
}

QList<DeviceModel> DiscoveryService::getAllDevices() const
{
    QList<DeviceModel> devices;
    for (const QString &id : m_order)
        devices.append(m_devices.value(id));
    return devices;
}

bool DiscoveryService::isWebDevice(const QString &deviceId) const
{
    const auto it = m_devices.constFind(deviceId);
    return it != m_devices.constEnd() && it->isWebDevice;
}
