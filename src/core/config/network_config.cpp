/*
 * Keeps the listener's port range in one process-wide object. Values are loaded from the
 * preferences store over the compiled defaults and written back whenever a setter runs. instance()
 * stays null until initialize() has built the object. Each setter stores its value and then saves
 * both keys.
 */
#include "config/network_config.h"

#include "config/preferences_store.h"

#include <QLoggingCategory>
#include <memory>

Q_LOGGING_CATEGORY(lcNetworkConfig, "NetworkConfig")

namespace {
const QString initialPortKey = QStringLiteral("network_initial_port");
const QString maxPortAttemptsKey = QStringLiteral("network_max_port_attempts");
std::unique_ptr<NetworkConfig> s_instance;
} // namespace

NetworkConfig::NetworkConfig(PreferencesStore &store)
    : m_store(store)
{
    // A stored value overrides a default only when getInt can parse it as an integer; it is then
    // narrowed to int.
    if (const auto port = store.getInt(initialPortKey))
        m_initialPort = int(*port);
    if (const auto attempts = store.getInt(maxPortAttemptsKey))
        m_maxPortAttempts = int(*attempts);
    qCInfo(lcNetworkConfig, "网络配置已加载: initialPort=%d, maxPortAttempts=%d", m_initialPort, m_maxPortAttempts);
}

NetworkConfig &NetworkConfig::initialize(PreferencesStore &store)
{
    // A later call ignores its store argument and returns the object built the first time.
    if (!s_instance)
        s_instance = std::make_unique<NetworkConfig>(store);
    return *s_instance;
}

NetworkConfig *NetworkConfig::instance()
{
    return s_instance.get();
}

void NetworkConfig::resetInstanceForTests()
{
    s_instance.reset();
}

void NetworkConfig::setInitialPort(int port)
{
    m_initialPort = port;
    // saveConfig writes both keys, and each setInt syncs to disk on its own, so one setter call
    // means two disk writes.
    saveConfig();
}

void NetworkConfig::setMaxPortAttempts(int attempts)
{
    m_maxPortAttempts = attempts;
    saveConfig();
}

void NetworkConfig::saveConfig()
{
    m_store.setInt(initialPortKey, m_initialPort);
    m_store.setInt(maxPortAttemptsKey, m_maxPortAttempts);
    qCInfo(lcNetworkConfig, "网络配置已保存: initialPort=%d, maxPortAttempts=%d", m_initialPort, m_maxPortAttempts);
}
