#pragma once

#include <QString>

class PreferencesStore;

// The port range that the listener searches: initialPort .. initialPort + maxPortAttempts - 1.
class NetworkConfig final
{
public:
    static constexpr int defaultInitialPort = 5151;
    static constexpr int defaultMaxPortAttempts = 10;
    static inline const QString notInitializedText = QStringLiteral("NetworkConfig 未初始化，请先调用 initialize()");

    // Loads the stored range over the defaults.
    explicit NetworkConfig(PreferencesStore &store);

    // The process-wide configuration; a second call returns the same one without reloading.
    static NetworkConfig &initialize(PreferencesStore &store);
    // Null until initialize() has run.
    static NetworkConfig *instance();
    static void resetInstanceForTests();

    int initialPort() const { return m_initialPort; }
    int maxPortAttempts() const { return m_maxPortAttempts; }
    void setInitialPort(int port);
    void setMaxPortAttempts(int attempts);
    void saveConfig();

private:
    PreferencesStore &m_store;
    int m_initialPort = defaultInitialPort;
    int m_maxPortAttempts = defaultMaxPortAttempts;
};
