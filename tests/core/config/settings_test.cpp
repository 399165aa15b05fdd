/*
 * Tests the preference store and the services built on it: defaults and the one-time language
 * choice, change notification and persistence, owner-only storage that keeps JSON text intact, the
 * network configuration singleton, a one-time migration, and the folders handed out for sending.
 * The fixture's store lives in a fresh temporary directory for each test.
 */
#include "config/app_config.h"
#include "config/network_config.h"
#include "config/preferences_store.h"
#include "services/migration_service.h"
#include "services/settings_service.h"
#include "utils/path_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // The store is created from this path, so dir and path must be declared before it.
    QString path = dir.path() + "/config/tessaly/preferences.ini";
    PreferencesStore store{path};
    // Clears the NetworkConfig singleton, so an instance made by one test does not carry into the
    // next.
    ~SettingsTest() override { NetworkConfig::resetInstanceForTests(); }
};

TEST_F(SettingsTest, emptyStoreDefaults)
{
    SettingsService settings(store, "en_US");
    // No port is stored by default; NetworkConfig then falls back to 5151 with 10 attempts.
    EXPECT_FALSE(settings.serverPort());
    EXPECT_EQ(settings.languageCode(), "system");
    EXPECT_TRUE(settings.connectionVerificationEnabled());
    EXPECT_FALSE(settings.deviceName().isEmpty());
    NetworkConfig config(store);
    EXPECT_EQ(config.initialPort(), 5151);
    EXPECT_EQ(config.maxPortAttempts(), 10);
}

TEST_F(SettingsTest, firstStartLanguageChoice)
{
    // Simplified and traditional Chinese locales both choose zh; each other locale listed here,
    // empty and C included, leaves system.
    const std::pair<const char *, const char *> cases[] = {
        {"zh_CN", "zh"}, {"zh_TW", "zh"}, {"en_US", "system"}, {"de", "system"}, {"", "system"}, {"C", "system"},
    };
    for (const auto &[locale, expected] : cases) {
        QTemporaryDir fresh;
        PreferencesStore freshStore(fresh.path() + "/p.ini");
        SettingsService settings(freshStore, locale);
        EXPECT_EQ(settings.languageCode(), expected) << locale;
        // The first start records that the choice was made.
        EXPECT_EQ(freshStore.getBool("language_initialized"), true) << locale;
    }
    // The choice is made once: a later start on another system language keeps it.
    { SettingsService first(store, "zh_CN"); }
    // The braces above ended the first service before this one reads the same store.
    SettingsService later(store, "en_US");
    EXPECT_EQ(later.languageCode(), "zh");
    // A choice the user makes explicitly also survives a start under another system language.
    later.setLanguageCode("en");
    SettingsService again(store, "zh_CN");
    EXPECT_EQ(again.languageCode(), "en");
}

TEST_F(SettingsTest, settersNotifyAndPersist)
{
    SettingsService settings(store, "en_US");
    int notified = 0;
    // The service is its own context object, so the connection ends with it.
    QObject::connect(&settings, &SettingsService::changed, &settings, [&notified] { ++notified; });
    settings.setServerPort(5155);
    settings.setLanguageCode("zh");
    // One changed signal for each setter call.
    EXPECT_EQ(notified, 2);
    // A second store on the same file proves the values reached disk.
    PreferencesStore reopened(path);
    EXPECT_EQ(reopened.getInt("server_port"), 5155);
    EXPECT_EQ(reopened.getString("language_code"), "zh");
}

TEST_F(SettingsTest, theStoreFileIsOwnerOnlyAndKeepsJsonTextIntact)
{
    // Quotes, commas, semicolons, slashes, plus signs and padding are all characters an INI file
    // could mangle.
    const QString json = R"({"publicKey":"a+b/c==","list":[1,2],"quote":"\"x\", y; z"})";
    store.setString("tweetnacl_crypto_keys", json);
    store.setBool("connection_verification", false);
    const QFileInfo info(path);
    // No group or other permission bits may be set on the file.
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther), 0);
    PreferencesStore reopened(path);
    EXPECT_EQ(reopened.getString("tweetnacl_crypto_keys"), json);
    EXPECT_EQ(reopened.getBool("connection_verification"), false);
    // Reading text as an integer gives an empty result rather than a number.
    EXPECT_FALSE(reopened.getInt("tweetnacl_crypto_keys")) << "a text is no integer";
}

TEST_F(SettingsTest, networkConfigSavesBothKeysAndLoadsOnce)
{
    store.setInt("network_max_port_attempts", 4);
    // initialize loads from the store, so the preset 4 attempts is read.
    NetworkConfig &config = NetworkConfig::initialize(store);
    EXPECT_EQ(NetworkConfig::instance(), &config);
    EXPECT_EQ(config.maxPortAttempts(), 4);
    config.setInitialPort(8080);
    // Setting the port saves both keys, including the attempts value it did not change.
    EXPECT_EQ(store.getInt("network_initial_port"), 8080);
    EXPECT_EQ(store.getInt("network_max_port_attempts"), 4);

    store.setInt("network_initial_port", 9000);
    // A second initialize hands back the first instance without reading the store's 9000.
    EXPECT_EQ(&NetworkConfig::initialize(store), &config) << "a second initialize returns the same instance";
    EXPECT_EQ(config.initialPort(), 8080) << "and does not reload";

    NetworkConfig::resetInstanceForTests();
    EXPECT_EQ(NetworkConfig::instance(), nullptr);
    // Also pins the exact text of the not-initialized message.
    EXPECT_EQ(NetworkConfig::notInitializedText, QStringLiteral("NetworkConfig 未初始化，请先调用 initialize()"));
}

TEST_F(SettingsTest, deviceNameMigrationRunsOnce)
{
    store.setString("device_name", "Old name");
    MigrationService::runMigrations(store);
    // The first run removes the old device name and sets its marker.
    EXPECT_FALSE(store.contains("device_name"));
    EXPECT_EQ(store.getBool("migration_device_name_v1"), true);

    store.setString("device_name", "Written later");
    MigrationService::runMigrations(store);
    // With the marker set, a device name written afterwards is left alone.
    EXPECT_EQ(store.getString("device_name"), "Written later") << "the second start only logs";
}

TEST_F(SettingsTest, pathsAndSendDirectories)
{
    PathManager paths(dir.path() + "/Documents", dir.path() + "/tmp");
    // Before init the manager hands out no folder, even for a well-formed 32-character id.
    EXPECT_TRUE(paths.getSendFileDir("0123456789abcdef0123456789abcdef").isEmpty()) << "nothing before init";
    paths.init();
    EXPECT_TRUE(QDir(dir.path() + "/Documents/send_files").exists());
    EXPECT_TRUE(QDir(dir.path() + "/Documents/receive_files").exists());
    EXPECT_TRUE(QDir(dir.path() + "/tmp/Temp").exists());

    const QString id = "0123456789abcdef0123456789abcdef";
    const QString sendDir = paths.getSendFileDir(id);
    EXPECT_EQ(sendDir, dir.path() + "/Documents/send_files/" + id);
    EXPECT_TRUE(QDir(sendDir).exists());
    // A second call returns the same folder.
    EXPECT_EQ(paths.getSendFileDir(id), sendDir);
    // Dot names, an empty id, separators of either kind and absolute paths are all refused with an
    // empty result.
    for (const char *hostile : {"..", ".", "", "../x", "a/b", "..\\x", "/etc"})
        EXPECT_TRUE(paths.getSendFileDir(hostile).isEmpty()) << hostile;
    // A refused name such as ../x must not create anything next to send_files.
    EXPECT_FALSE(QDir(dir.path() + "/Documents/x").exists());
}

TEST(AppConfigTest, privacyPolicyByLanguage)
{
    EXPECT_TRUE(AppConfig::getPrivacyPolicyUrl("zh").endsWith("/privacy-policy/privacy-policy-zh.html"));
    EXPECT_TRUE(AppConfig::getPrivacyPolicyUrl("en").endsWith("/privacy-policy/privacy-policy-en.html"));
    // The system setting gets the English page, just as en does.
    EXPECT_TRUE(AppConfig::getPrivacyPolicyUrl("system").endsWith("/privacy-policy/privacy-policy-en.html"));
    EXPECT_TRUE(AppConfig::getPrivacyPolicyUrl("zh").startsWith("https://"));
}

} // namespace
