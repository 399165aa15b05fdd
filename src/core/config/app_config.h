#pragma once

#include <QString>

namespace AppConfig {

inline const QString websiteBase = QStringLiteral("https://tessaly.app");

// The privacy policy in Chinese for "zh", in English for every other language code.
inline QString getPrivacyPolicyUrl(const QString &languageCode)
{
    return websiteBase
        + (languageCode == QLatin1String("zh") ? QStringLiteral("/privacy-policy/privacy-policy-zh.html")
                                               : QStringLiteral("/privacy-policy/privacy-policy-en.html"));
}

} // namespace AppConfig
