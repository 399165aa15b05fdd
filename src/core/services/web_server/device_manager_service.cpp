/*
 * Holds the server's own identity and a registry of device records. The identity is a device id
 * kept in the preferences and the computer's name. Records sit in a hash, with a separate list
 * keeping the order in which ids were first stored. Each update goes through store() and then
 * publish(), which adds connection and last-seen fields before handing the JSON to the discovery
 * service.
 */
#include "services/web_server/device_manager_service.h"

#include "config/preferences_store.h"
#include "services/device_name_resolver.h"
#include "services/discovery_service.h"
#include "utils/json_text.h"
#include "utils/timer_source.h"

#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcDeviceManagerService, "DeviceManagerService")

namespace {
// Delay before the second publish of a newly validated device.
constexpr int republishDelayMs = 100;
}

DeviceManagerService::DeviceManagerService(PreferencesStore &store, DiscoveryService &discovery, TimerSource &timers,
                                           QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_discovery(discovery)
    , m_timers(timers)
{
    _initDeviceId();
    _initDeviceModel();
}

// Built on first use from the global preferences, discovery service and system clock.
DeviceManagerService &DeviceManagerService::instance()
{
    static DeviceManagerService service(PreferencesStore::instance(), DiscoveryService::instance(),
                                        TimerSource::system());
    return service;
}

// An empty saved value counts as none. A generated id is "server_" plus a brace-less UUID, kept
// only if sync() reports that the write succeeded. Otherwise the id is "server_" plus nowMs(), and
// the next run tries again.
void DeviceManagerService::_initDeviceId()
{
    const std::optional<QString> saved = m_store.getString(serverDeviceIdKey);
    if (saved && !saved->isEmpty()) {
        m_serverDeviceId = *saved;
        qCInfo(lcDeviceManagerService).noquote() << "Loaded saved server device ID:" << *saved;
        return;
    }
    const QString generated = QStringLiteral("server_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_store.setString(serverDeviceIdKey, generated);
    if (m_store.sync()) {
        m_serverDeviceId = generated;
        qCInfo(lcDeviceManagerService).noquote() << "Generated and saved new server device ID:" << generated;
        return;
    }
    // The preferences cannot be written: an id for this run only.
    m_serverDeviceId = QStringLiteral("server_%1").arg(m_timers.nowMs());
    qCWarning(lcDeviceManagerService).noquote() << "无法保存服务器设备ID，本次运行使用临时ID:" << *m_serverDeviceId;
}

void DeviceManagerService::_initDeviceModel()
{
    m_deviceModelName = DeviceNameResolver::getSystemDeviceName();
}

std::optional<DeviceModel> DeviceManagerService::getDeviceInfo(const QString &deviceId) const
{
    const auto it = m_devices.constFind(deviceId);
    return it == m_devices.constEnd() ? std::nullopt : std::optional<DeviceModel>(*it);
}

// Each id appears once, because store() appends to m_order only for ids it does not yet hold.
QList<DeviceModel> DeviceManagerService::allDevices() const
{
    QList<DeviceModel> devices;
    devices.reserve(m_order.size());
    for (const QString &id : m_order)
        devices.append(m_devices.value(id));
    return devices;
}

// Replacing an existing record keeps its place in the order.
void DeviceManagerService::store(const DeviceModel &device)
{
    if (!m_devices.contains(device.id))
        m_order.append(device.id);
    m_devices.insert(device.id, device);
}

// validated only adds isValidated; with false the flag is left as toJson produced it.
void DeviceManagerService::publish(const DeviceModel &device, bool validated)
{
    JsonText::Json json = device.toJson();
    json["isConnected"] = true;
    json["lastSeen"] = JsonText::toStd(m_timers.nowLocalIso());
    if (validated)
        json["isValidated"] = true;
    m_discovery.addDevice(json);
}

// The deviceId argument overrides any id inside device, so the record is stored and published
// under deviceId.
void DeviceManagerService::updateDeviceInfo(const QString &deviceId, const DeviceModel &device)
{
    DeviceModel stored = device;
    stored.id = deviceId;
    store(stored);
    publish(stored, false);
}

// Unknown ids are ignored. Example: a count of 0 or 1 gives "Web Client", and 3 gives "Web Client
// (3 connections)".
void DeviceManagerService::updateDeviceDisplayName(const QString &deviceId, int connectionCount)
{
    const auto existing = getDeviceInfo(deviceId);
    if (!existing)
        return;
    const QString name = connectionCount < 2 ? QStringLiteral("Web Client")
                                             : QStringLiteral("Web Client (%1 connections)").arg(connectionCount);
    const DeviceModel renamed = existing->copyWith({.name = name});
    store(renamed);
    publish(renamed, false);
    qCInfo(lcDeviceManagerService).noquote() << "Updated web device name:" << renamed.label();
}

// A missing or already validated device publishes nothing. Otherwise the flag is stored and
// published twice: now, and again after republishDelayMs.
void DeviceManagerService::updateDeviceValidationStatusById(const QString &deviceId)
{
    const auto existing = getDeviceInfo(deviceId);
    if (!existing) {
        qCWarning(lcDeviceManagerService).noquote()
            << "Cannot update device validation status: device info not found for" << deviceId;
        return;
    }
    if (existing->isValidated) {
        qCInfo(lcDeviceManagerService).noquote() << "Device" << deviceId << "is already validated";
        return;
    }
    const DeviceModel validated = existing->copyWith({.isValidated = true});
    store(validated);
    publish(validated, true);
    qCInfo(lcDeviceManagerService).noquote() << "Device" << deviceId << "validation status updated to true";
    // Screens that subscribe a moment late still see the validation.
    m_timers.singleShot(republishDelayMs, this, [this, validated] { publish(validated, true); });
}
