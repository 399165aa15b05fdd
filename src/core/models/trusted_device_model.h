#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// A device that once entered the right code, with the box key it used then.
class TrustedDevice final
{
public:
    QString deviceId;
    QString deviceName;
    QString deviceType;
    QString publicKey;
    QString publicKeyFingerprint;
    QDateTime trustedAt;
    std::optional<QString> lastIpAddress;
    std::optional<QDateTime> lastConnected;

    nlohmann::ordered_json toJson() const;
    // Nothing when a text member is missing or a date cannot be read.
    static std::optional<TrustedDevice> fromJson(const nlohmann::ordered_json &json);

    // The first 16 characters of the URL-safe Base64 SHA-256 of the key text.
    static QString fingerprintOf(const QString &publicKey);
    QString deviceIcon() const;

    bool operator==(const TrustedDevice &other) const { return deviceId == other.deviceId; }
};
