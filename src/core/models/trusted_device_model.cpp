/*
 * Stores a trusted device as JSON and reads it back, derives the short key fingerprint, and picks
 * an icon from the device type. toJson writes every key, with null for an absent last-connection
 * time. fromJson rejects the whole record on any missing text member or unreadable date. Dates use
 * ISO format with milliseconds in both directions.
 */
#include "models/trusted_device_model.h"

#include "utils/json_text.h"

#include <QCryptographicHash>

using JsonText::Json;

namespace {

std::optional<QDateTime> parseTime(const Json &json, const char *key, bool *bad)
{
    const auto it = json.find(key);
    // A missing or null key is not an error: the result is empty and bad is left alone.
    if (it == json.end() || it->is_null())
        return std::nullopt;
    const QDateTime time = it->is_string()
        ? QDateTime::fromString(JsonText::fromStd(it->get<std::string>()), Qt::ISODateWithMs)
        : QDateTime();
    // A non-string value, or text that is not an ISO date, gives an invalid time and flags the
    // caller through bad.
    if (!time.isValid())
        *bad = true;
    return time;
}

} // namespace

Json TrustedDevice::toJson() const
{
    Json json = Json::object();
    json["deviceId"] = JsonText::toStd(deviceId);
    json["deviceName"] = JsonText::toStd(deviceName);
    json["deviceType"] = JsonText::toStd(deviceType);
    json["publicKey"] = JsonText::toStd(publicKey);
    json["publicKeyFingerprint"] = JsonText::toStd(publicKeyFingerprint);
    json["trustedAt"] = JsonText::toStd(trustedAt.toString(Qt::ISODateWithMs));
    json["lastIpAddress"] = JsonText::textOrNull(lastIpAddress);
    json["lastConnected"] = lastConnected ? Json(JsonText::toStd(lastConnected->toString(Qt::ISODateWithMs)))
                                          : Json(nullptr);
    return json;
}

std::optional<TrustedDevice> TrustedDevice::fromJson(const Json &json)
{
    TrustedDevice device;
    const auto deviceId = JsonText::string(json, "deviceId");
    const auto deviceName = JsonText::string(json, "deviceName");
    const auto deviceType = JsonText::string(json, "deviceType");
    const auto publicKey = JsonText::string(json, "publicKey");
    const auto fingerprint = JsonText::string(json, "publicKeyFingerprint");
    if (!deviceId || !deviceName || !deviceType || !publicKey || !fingerprint)
        return std::nullopt;
    bool bad = false;
    const auto trustedAt = parseTime(json, "trustedAt", &bad);
    // trustedAt must be present and readable. bad is still false past this check, so the next
    // parse starts clean.
    if (!trustedAt || bad)
        return std::nullopt;
    // lastConnected may be absent or null, but a present value that cannot be read rejects the
    // record.
    device.lastConnected = parseTime(json, "lastConnected", &bad);
    if (bad)
        return std::nullopt;
    device.deviceId = *deviceId;
    device.deviceName = *deviceName;
    device.deviceType = *deviceType;
    device.publicKey = *publicKey;
    device.publicKeyFingerprint = *fingerprint;
    device.trustedAt = *trustedAt;
    device.lastIpAddress = JsonText::string(json, "lastIpAddress");
    return device;
}

QString TrustedDevice::fingerprintOf(const QString &publicKey)
{
    const QByteArray digest = QCryptographicHash::hash(publicKey.toUtf8(), QCryptographicHash::Sha256);
    // The 32-byte digest encodes to 44 Base64 characters, and the first 16 of them carry 96 bits
    // of it.
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding)).left(16);
}

QString TrustedDevice::deviceIcon() const
{
    const QString type = deviceType.toLower();
    const auto containsAny = [&type](std::initializer_list<const char *> words) {
        for (const char *word : words) {
            if (type.contains(QLatin1String(word)))
                return true;
        }
        return false;
    };
    // The groups are tried in order and the first match wins. For example, "Windows Web Browser"
    // hits the computer words before the web ones and gets 💻, and a type that matches nothing gets
    // 📱.
    if (containsAny({"iphone", "android", "ipad", "tablet"}))
        return QStringLiteral("📱");
    if (containsAny({"mac", "windows", "linux"}))
        return QStringLiteral("💻");
    if (containsAny({"web", "browser"}))
        return QStringLiteral("🌐");
    return QStringLiteral("📱");
}
