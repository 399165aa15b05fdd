#include "services/trusted_device_service.h"

#include "config/preferences_store.h"
#include "services/crypto_service_pairing.h"
#include "services/pairing_crypto.h"
#include "utils/json_text.h"
#include "utils/timer_source.h"

#include <QLoggingCategory>
#include <algorithm>
#include <chrono>

Q_LOGGING_CATEGORY(lcTrustedDeviceService, "TrustedDeviceService")

using JsonText::Json;

namespace {
TrustedDeviceService *s_instance = nullptr;
}

TrustedDeviceService::TrustedDeviceService(PreferencesStore &store, PairingCrypto &crypto, TimerSource &timers,
                                           QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_crypto(crypto)
    , m_timers(timers)
{
    load();
}

TrustedDeviceService &TrustedDeviceService::instance()
{
    if (!s_instance) {
        static TrustedDeviceService service(PreferencesStore::instance(), CryptoServicePairing::instance(),
                                            TimerSource::system());
        s_instance = &service;
    }
    return *s_instance;
}

void TrustedDeviceService::setInstance(TrustedDeviceService *service)
{
    s_instance = service;
}

void TrustedDeviceService::load()
{
    const std::optional<QString> stored = m_store.getString(storageKey);
    if (!stored)
        return;
    const Json array = JsonText::parse(*stored);
    if (!array.is_array()) {
        qCCritical(lcTrustedDeviceService, "加载受信任设备失败：存储的值不是数组");
        return;
    }
    m_devices.clear();
    m_order.clear();
    for (const Json &entry : array) {
        const std::optional<TrustedDevice> device = TrustedDevice::fromJson(entry);
        if (!device) {
            qCCritical(lcTrustedDeviceService, "加载受信任设备失败：记录无法读取，其后的记录被忽略");
            break;
        }
        if (!m_devices.contains(device->deviceId))
            m_order.append(device->deviceId);
        m_devices.insert(device->deviceId, *device);
    }
    qCInfo(lcTrustedDeviceService) << "Loaded" << m_devices.size() << "trusted devices";
    publish();
}

bool TrustedDeviceService::save()
{
    Json array = Json::array();
    for (const QString &id : m_order)
        array.push_back(m_devices.value(id).toJson());
    m_store.setString(storageKey, JsonText::dump(array));
    if (!m_store.sync()) {
        qCWarning(lcTrustedDeviceService, "保存受信任设备失败");
        return false;
    }
    return true;
}

void TrustedDeviceService::publish()
{
    Q_EMIT trustedDevicesChanged(getTrustedDevices());
}

QList<TrustedDevice> TrustedDeviceService::getTrustedDevices() const
{
    QList<TrustedDevice> devices;
    for (const QString &id : m_order)
        devices.append(m_devices.value(id));
    std::stable_sort(devices.begin(), devices.end(),
                     [](const TrustedDevice &a, const TrustedDevice &b) { return a.trustedAt > b.trustedAt; });
    return devices;
}

std::optional<TrustedDevice> TrustedDeviceService::getTrustedDevice(const QString &deviceId) const
{
    const auto it = m_devices.constFind(deviceId);
    return it == m_devices.constEnd() ? std::nullopt : std::optional<TrustedDevice>(*it);
}

bool TrustedDeviceService::trustDevice(const QString &deviceId, const QString &deviceName, const QString &deviceType,
                                       const std::optional<QString> &ipAddress, const QString &publicKey)
{
    if (deviceId.isEmpty() || publicKey.isEmpty()) {
        qCWarning(lcTrustedDeviceService, "信任设备失败：设备ID或公钥为空");
        return false;
    }
    m_crypto.storePeerPublicKey(deviceId, publicKey);
    TrustedDevice device;
    device.deviceId = deviceId;
    device.deviceName = deviceName;
    device.deviceType = deviceType;
    device.publicKey = publicKey;
    device.publicKeyFingerprint = TrustedDevice::fingerprintOf(publicKey);
    device.trustedAt = m_timers.now();
    device.lastConnected = device.trustedAt;
    device.lastIpAddress = ipAddress;
    // A renewed trust counts as the newest.
    m_order.removeOne(deviceId);
    m_order.append(deviceId);
    m_devices.insert(deviceId, device);
    if (!save())
        return false;
    qCInfo(lcTrustedDeviceService).noquote() << "Device trusted:" << deviceName << QStringLiteral("(%1)").arg(deviceId)
                                             << "fingerprint" << device.publicKeyFingerprint;
    publish();
    return true;
}

bool TrustedDeviceService::removeTrust(const QString &deviceId)
{
    if (!m_devices.remove(deviceId))
        return false;
    m_order.removeOne(deviceId);
    const bool saved = save();
    publish();
    return saved;
}

void TrustedDeviceService::revokeAllTrusts()
{
    m_devices.clear();
    m_order.clear();
    save();
    publish();
    qCInfo(lcTrustedDeviceService, "All trusted devices revoked");
}

void TrustedDeviceService::updateLastConnected(const QString &deviceId, const std::optional<QString> &ipAddress)
{
    const auto it = m_devices.find(deviceId);
    if (it == m_devices.end())
        return;
    it->lastConnected = m_timers.now();
    if (ipAddress)
        it->lastIpAddress = ipAddress;
    save();
    publish();
}

bool TrustedDeviceService::verifyDeviceIdentity(const QString &deviceId, const QString &challenge,
                                                const QString &signature)
{
    const auto it = m_devices.constFind(deviceId);
    if (it == m_devices.constEnd()) {
        qCWarning(lcTrustedDeviceService).noquote() << "Identity check for a device that is not trusted:" << deviceId;
        return false;
    }
    const TrustedDevice device = *it;
    const std::optional<QString> presented = m_crypto.getPeerPublicKeyPem(deviceId);
    if (presented && *presented != device.publicKey) {
        qCWarning(lcTrustedDeviceService).noquote()
            << "Device" << device.deviceName << "presented a box key other than the trusted one";
        return false;
    }
    m_crypto.storePeerPublicKey(deviceId, device.publicKey);
    const bool valid = m_crypto.verifySignature(deviceId, challenge, signature);
    if (valid)
        qCInfo(lcTrustedDeviceService).noquote() << "Device identity verified:" << device.deviceName;
    else
        qCWarning(lcTrustedDeviceService).noquote() << "Device identity check failed:" << device.deviceName;
    return valid;
}

QString TrustedDeviceService::generateChallenge()
{
    using namespace std::chrono;
    const qint64 millis = m_timers.nowMs();
    qint64 micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Two challenges within one microsecond still differ.
    micros = std::max(micros, m_lastChallengeMicros + 1);
    m_lastChallengeMicros = micros;
    return QStringLiteral("challenge_%1_%2").arg(millis).arg(micros);
}
