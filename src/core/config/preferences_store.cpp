/*
 * Wraps a QSettings INI file at a given path. Before QSettings opens the file, the constructor
 * makes sure the file and its folder exist and that only the owner can read and write it. Getters
 * return nothing when the key is missing or its value is not in the expected form. Every setter
 * and remove call writes to disk at once through sync. instance() lazily builds one store at the
 * user's configuration path.
 */
#include "config/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

void createOwnerOnly(const QString &filePath)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QFile file(filePath);
    // An empty file is created only if none exists. The permissions are set either way, so an
    // existing file is also narrowed to its owner.
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

PreferencesStore::PreferencesStore(const QString &filePath)
{
    createOwnerOnly(filePath);
    m_settings = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
}

PreferencesStore &PreferencesStore::instance()
{
    // As a function-local static, the store is built on the first call, and C++ guarantees that
    // initialisation runs once even with concurrent callers.
    static PreferencesStore store(defaultFilePath());
    return store;
}

QString PreferencesStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/tessaly/preferences.ini");
}

bool PreferencesStore::contains(const QString &key) const
{
    return m_settings->contains(key);
}

std::optional<QString> PreferencesStore::getString(const QString &key) const
{
    if (!contains(key))
        return std::nullopt;
    return m_settings->value(key).toString();
}

std::optional<qint64> PreferencesStore::getInt(const QString &key) const
{
    if (!contains(key))
        return std::nullopt;
    bool ok = false;
    // A stored "12" gives 12; "abc" gives nothing rather than 0.
    const qint64 value = m_settings->value(key).toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const
{
    if (!contains(key))
        return std::nullopt;
    // Only the exact texts "true" and "false" count, which is how a bool written by setBool reads
    // back. "1" or "True" gives nothing.
    const QString text = m_settings->value(key).toString();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return std::nullopt;
}

void PreferencesStore::setString(const QString &key, const QString &value)
{
    m_settings->setValue(key, value);
    sync();
}

void PreferencesStore::setInt(const QString &key, qint64 value)
{
    m_settings->setValue(key, value);
    sync();
}

void PreferencesStore::setBool(const QString &key, bool value)
{
    m_settings->setValue(key, value);
    sync();
}

void PreferencesStore::remove(const QString &key)
{
    m_settings->remove(key);
    sync();
}

bool PreferencesStore::sync()
{
    m_settings->sync();
    // The result is false when QSettings reports an access or format error after the write.
    return m_settings->status() == QSettings::NoError;
}
