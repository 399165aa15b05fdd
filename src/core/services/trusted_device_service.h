#pragma once

#include "models/trusted_device_model.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <optional>

class PairingCrypto;
class PreferencesStore;
class TimerSource;

// The devices that may skip the code: kept in the preferences, checked by a signed
// challenge, and published whole after every change.
class TrustedDeviceService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrustedDeviceService)

public:
    static inline const QString storageKey = QStringLiteral("tessaly_trusted_devices");

    TrustedDeviceService(PreferencesStore &store, PairingCrypto &crypto, TimerSource &timers,
                         QObject *parent = nullptr);

    static TrustedDeviceService &instance();
    static void setInstance(TrustedDeviceService *service);

    // Newest trust first.
    QList<TrustedDevice> getTrustedDevices() const;
    bool isTrusted(const QString &deviceId) const { return m_devices.contains(deviceId); }
    std::optional<TrustedDevice> getTrustedDevice(const QString &deviceId) const;

    bool trustDevice(const QString &deviceId, const QString &deviceName, const QString &deviceType,
                     const std::optional<QString> &ipAddress, const QString &publicKey);
    bool removeTrust(const QString &deviceId);
    void revokeAllTrusts();
    void updateLastConnected(const QString &deviceId, const std::optional<QString> &ipAddress);
    bool verifyDeviceIdentity(const QString &deviceId, const QString &challenge, const QString &signature);
    // A text never handed out before.
    QString generateChallenge();

Q_SIGNALS:
    // The trusted devices stream: the full sorted list after every change.
    void trustedDevicesChanged(const QList<TrustedDevice> &devices);

private:
    void load();
    bool save();
    void publish();

    PreferencesStore &m_store;
    PairingCrypto &m_crypto;
    TimerSource &m_timers;
    QList<QString> m_order;
    QHash<QString, TrustedDevice> m_devices;
    qint64 m_lastChallengeMicros = 0;
};
