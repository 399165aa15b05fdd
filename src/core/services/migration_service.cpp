#include "services/migration_service.h"

#include "config/preferences_store.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMigrationService, "MigrationService")

namespace {

// The device name is no longer stored: it always comes from the operating system.
void _migrateDeviceNames(PreferencesStore &store)
{
    const QString doneKey = QStringLiteral("migration_device_name_v1");
    if (store.getBool(doneKey).value_or(false)) {
        qCInfo(lcMigrationService, "Device name migration already complete");
        return;
    }
    if (const auto name = store.getString(QStringLiteral("device_name"))) {
        qCInfo(lcMigrationService) << "移除已存储的设备名称:" << *name;
        store.remove(QStringLiteral("device_name"));
    }
    store.setBool(doneKey, true);
    qCInfo(lcMigrationService, "Device name migration completed");
}

} // namespace

void MigrationService::runMigrations(PreferencesStore &store)
{
    _migrateDeviceNames(store);
    if (store.sync())
        qCInfo(lcMigrationService, "All migrations completed successfully");
    else
        qCCritical(lcMigrationService, "Migration failed: %s", "preferences could not be written");
}
