#pragma once

#include <QObject>
#include <optional>

class PreferencesStore;

// The user's general settings. Observers hear `changed` after every setter.
class SettingsService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsService)

public:
    // Makes the first-start language choice from the platform's locale name (e.g. "zh_CN").
    SettingsService(PreferencesStore &store, const QString &systemLocaleName, QObject *parent = nullptr);

    static SettingsService &instance();

    std::optional<int> serverPort() const;
    void setServerPort(int port);
    QString languageCode() const;
    void setLanguageCode(const QString &code);
    bool connectionVerificationEnabled() const;
    QString deviceName() const;

Q_SIGNALS:
    void changed();

private:
    void _initializeLanguageSettings(const QString &systemLocaleName);

    PreferencesStore &m_store;
};
