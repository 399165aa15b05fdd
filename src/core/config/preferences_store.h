#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

// The per-user key-value store behind every preference. It also holds the secret keys, so
// its file is readable by its owner only.
class PreferencesStore final
{
public:
    explicit PreferencesStore(const QString &filePath);

    // The process-wide store, in the user's configuration directory.
    static PreferencesStore &instance();
    static QString defaultFilePath();

    bool contains(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;

    void setString(const QString &key, const QString &value);
    void setInt(const QString &key, qint64 value);
    void setBool(const QString &key, bool value);
    void remove(const QString &key);

    // Writes pending changes to disk; false when the file cannot be written.
    bool sync();
    QString filePath() const { return m_settings->fileName(); }

private:
    std::unique_ptr<QSettings> m_settings;
};
