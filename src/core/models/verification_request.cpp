/*
 * Picks the name and icon the pairing dialog shows for a waiting connection, reading only the
 * device information JSON and not the struct's own deviceType field.
 */
#include "models/verification_request.h"

#include "utils/json_text.h"

QString VerificationRequest::deviceName() const
{
    if (!deviceInfo)
        return QStringLiteral("Unknown Device");
    if (const auto name = JsonText::string(*deviceInfo, "name"))
        return *name;
    if (const auto type = JsonText::string(*deviceInfo, "deviceType"))
        return *type;
    return QStringLiteral("Unknown Device");
}

QString VerificationRequest::deviceIcon() const
{
    if (!deviceInfo)
        return QStringLiteral("📱");
    // The web-device flag wins over any type. Unlike TrustedDevice::deviceIcon, type words alone
    // never give 🌐.
    if (JsonText::boolean(*deviceInfo, "isWebDevice").value_or(false))
        return QStringLiteral("🌐");
    const QString type = JsonText::string(*deviceInfo, "deviceType").value_or(QString()).toLower();
    for (const char *word : {"iphone", "android", "ipad", "tablet"}) {
        if (type.contains(QLatin1String(word)))
            return QStringLiteral("📱");
    }
    for (const char *word : {"mac", "windows", "linux"}) {
        if (type.contains(QLatin1String(word)))
            return QStringLiteral("💻");
    }
    return QStringLiteral("📱");
}
