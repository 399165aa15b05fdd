#pragma once

class PreferencesStore;

// One-time rewrites of stored preferences from earlier versions.
namespace MigrationService {

// Never fails to its caller; failures are logged.
void runMigrations(PreferencesStore &store);

} // namespace MigrationService
