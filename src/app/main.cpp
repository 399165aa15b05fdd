/*
 * Starts the background service without a window. It tunes the allocator, creates the Qt core
 * application, installs logging and paths, opens the shared preferences store and migrates it,
 * then builds the server facade and loads the port range. It takes the single-instance lock before
 * anything talks to the terminal. If another process already holds the lock, it prints one line
 * and exits with status 0. Otherwise it hands the server and pairing dialog service to a
 * HeadlessRunner and runs the event loop until that runner ends it.
 */
#include "config/network_config.h"
#include "config/preferences_store.h"
#include "headless_runner.h"
#include "platform/allocator_tuning.h"
#include "platform/single_instance_lock.h"
#include "services/migration_service.h"
#include "services/settings_service.h"
#include "services/verification_dialog_service.h"
#include "services/web_server_service.h"
#include "utils/log_setup.h"
#include "utils/path_manager.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>

namespace {

// True when any argument after the program name is exactly "--headless", or when both DISPLAY and
// WAYLAND_DISPLAY are unset or empty. For example, "app --headless" is true even with a display,
// while no arguments and DISPLAY=:0 is false.
bool wantsHeadless(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--headless") == 0)
            return true;
    }
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocatorForLargeBuffers();
    const bool headless = wantsHeadless(argc, argv);
    std::unique_ptr<QCoreApplication> app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessaly"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSALY_VERSION));

    installLogHandler();
    PathManager::instance().init();
    PreferencesStore &store = PreferencesStore::instance();
    MigrationService::runMigrations(store);

    // Creating the facade builds the server and schedules its start on the event loop.
    WebServerService &server = WebServerService::instance();
    // This runs before app->exec(), so the configuration already exists when the server start
    // scheduled on the event loop gets to run.
    NetworkConfig::initialize(store);

    SingleInstanceLock lock(SingleInstanceLock::defaultDirectory());
    // A failed acquire means another process holds the lock; status 0 reports this as a normal
    // exit, not an error.
    if (!lock.acquire()) {
        std::puts("已有Tessaly实例在运行，激活现有窗口");
        std::fflush(stdout);
        return 0;
    }

    Q_UNUSED(headless);
    // The runner lives on main's stack for the whole event loop; its shutdown is what makes exec()
    // return.
    HeadlessRunner runner(server, VerificationDialogService::instance());
    return app->exec();
}
