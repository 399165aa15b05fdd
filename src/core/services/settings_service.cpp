#include "services/settings_service.h"

#include "config/preferences_store.h"
#include "services/device_name_resolver.h"

#include <QLocale>

SettingsService::SettingsService(PreferencesStore &store, const QString &systemLocaleName, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    _initializeLanguageSettings(systemLocaleName);
}

SettingsService &SettingsService::instance()
{
    static SettingsService service(PreferencesStore::instance(), QLocale::system().name());
    return service;
}

void SettingsService::_initializeLanguageSettings(const QString &systemLocaleName)
{
    if (m_store.getBool(QStringLiteral("language_initialized")).value_or(false))
        return;
    // A Chinese system starts in Chinese for good; any other follows the system language.
    const QString language = systemLocaleName.section(QLatin1Char('_'), 0, 0);
    m_store.setString(QStringLiteral("language_code"),
                      language == QLatin1String("zh") ? QStringLiteral("zh") : QStringLiteral("system"));
    m_store.setBool(QStringLiteral("language_initialized"), true);
}

std::optional<int> SettingsService::serverPort() const
{
    const auto port = m_store.getInt(QStringLiteral("server_port"));
    return port ? std::optional<int>(int(*port)) : std::nullopt;
}

void SettingsService::setServerPort(int port)
{
    m_store.setInt(QStringLiteral("server_port"), port);
    Q_EMIT changed();
}

QString SettingsService::languageCode() const
{
    return m_store.getString(QStringLiteral("language_code")).value_or(QStringLiteral("system"));
}

void SettingsService::setLanguageCode(const QString &code)
{
    m_store.setString(QStringLiteral("language_code"), code);
    Q_EMIT changed();
}

bool SettingsService::connectionVerificationEnabled() const
{
    return m_store.getBool(QStringLiteral("connection_verification")).value_or(true);
}

QString SettingsService::deviceName() const
{
    return DeviceNameResolver::getSystemDeviceName();
}
