/*
 * Checks the device record layer, from the JSON model up to the services that keep records. The
 * DeviceModel tests cover member order, parsing of required members, equality and copying, and
 * DeviceNameResolver builds a label from a browser name and a platform. The fixture builds a
 * DiscoveryService on a FakeTimerSource, so delayed publishes run only when the test advances the
 * clock. DeviceManagerService instances share that service and a PreferencesStore kept in a
 * temporary directory. Manager updates flow into discovery, and its deviceChanged signal is what
 * the tests count.
 */
#include "fake_timer_source.h"
#include "models/device_model.h"
#include "services/device_name_resolver.h"
#include "services/discovery_service.h"
#include "services/web_server/device_manager_service.h"
#include "config/preferences_store.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace {

// The expected key list pins the serialised order, which ordered_json keeps as inserted, so a
// reordering in toJson fails here even when the round trip still works.
TEST(DeviceModelTest, JsonKeepsMemberOrderAndRoundTrips)
{
    DeviceModel device;
    device.id = QStringLiteral("web_1");
    device.name = QStringLiteral("Chrome on Linux");
    device.deviceType = QStringLiteral("Linux computer");
    device.address = QStringLiteral("192.168.1.5");
    device.port = 0;
    device.ip = QStringLiteral("192.168.1.5");
    device.isWebDevice = true;
    device.lastSeen = QDateTime(QDate(2024, 6, 10), QTime(12, 34, 56, 789));
    const Json json = device.toJson();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "deviceType", "address", "port", "ip", "isConnected",
                                              "lastSeen", "nickname", "isWebDevice", "isValidated"}));
    EXPECT_EQ(json["lastSeen"], "2024-06-10T12:34:56.789");
    // The nickname is left unset, so it serialises as JSON null rather than as an empty string.
    EXPECT_TRUE(json["nickname"].is_null());
    const auto back = DeviceModel::fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, device);
    EXPECT_EQ(back->lastSeen, device.lastSeen);
}

TEST(DeviceModelTest, FromJsonRefusesMissingOrMistypedRequiredMembers)
{
    // Holds only the six required members, so this baseline parses and each broken case below
    // differs from it by exactly one member.
    const Json valid = {{"id", "a"}, {"name", "n"}, {"deviceType", "t"}, {"address", "x"}, {"port", 80}, {"ip", "y"}};
    ASSERT_TRUE(DeviceModel::fromJson(valid));
    // Each pair replaces one member: a null or wrongly typed string, a port given as a string or a
    // fraction, a port of 70000 (above 65535), and a lastSeen that is an unparseable text or a
    // number.
    const std::vector<std::pair<const char *, Json>> broken = {
        {"id", nullptr}, {"name", 5}, {"deviceType", Json::array()}, {"address", true}, {"ip", nullptr},
        {"port", "80"}, {"port", 80.5}, {"port", 70000}, {"lastSeen", "yesterday"}, {"lastSeen", 12},
    };
    for (const auto &[key, value] : broken) {
        Json json = valid;
        json[key] = value;
        EXPECT_FALSE(DeviceModel::fromJson(json)) << key << " = " << value.dump();
    }
    // A top-level array is not an object, so it is refused as a whole.
    EXPECT_FALSE(DeviceModel::fromJson(Json::array()));
}

TEST(DeviceModelTest, EqualityIgnoresLastSeenAndCopyKeepsIdentity)
{
    DeviceModel a;
    a.id = QStringLiteral("d");
    a.nickname = QStringLiteral("Phone");
    DeviceModel b = a;
    // lastSeen is moved three days, yet a still equals b and both hash alike, so lastSeen must
    // stay out of both operator== and qHash; isValidated is compared.
    b.lastSeen = a.lastSeen.addDays(-3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.isValidated = true;
    EXPECT_FALSE(a == b);

    // copyWith takes designated initialisers for only the members to change, and every other
    // member, id and nickname included, comes from a.
    const DeviceModel copy = a.copyWith({.name = QStringLiteral("New"), .ip = QStringLiteral("10.0.0.2")});
    EXPECT_EQ(copy.id, a.id);
    EXPECT_EQ(copy.nickname, a.nickname);
    EXPECT_EQ(copy.name, QStringLiteral("New"));
    // label() prefers the nickname to the name here: "Phone" wins over "New".
    EXPECT_EQ(copy.label(), QStringLiteral("Phone"));
}

TEST(DeviceNameResolverTest, FormatsWebClientNames)
{
    struct Case { const char *name; const char *platform; const char *expected; };
    // Only the text before the first slash is kept ("a/b/c" gives "a", "/1.0" gives an empty
    // name), and a platform of "Unknown" or an empty one drops the " on ..." suffix.
    const Case cases[] = {
        {"Chrome/120.0", "Windows", "Chrome on Windows"},
        {"Chrome/120.0", "Unknown", "Chrome"},
        {"Chrome/120.0", "", "Chrome"},
        {"Firefox", "Android", "Firefox on Android"},
        {"a/b/c", "iOS", "a on iOS"},
        {"/1.0", "Linux", " on Linux"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DeviceNameResolver::formatWebClientName(QString::fromUtf8(c.name), QString::fromUtf8(c.platform)),
                  QString::fromUtf8(c.expected))
            << c.name << " / " << c.platform;
    }
}

// Members are built in declaration order: the temporary directory exists before the store's ini
// path inside it, and the timer source exists before the discovery service that holds it.
class DeviceRecordsTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    PreferencesStore store{dir.path() + QStringLiteral("/prefs.ini")};
    FakeTimerSource timers;
    DiscoveryService discovery{timers};
};

TEST_F(DeviceRecordsTest, AddDeviceFillsDefaultsAndRefusesBadPorts)
{
    // The spy is set up before the adds, so it counts every accepted record.
    QSignalSpy stream(&discovery, &DiscoveryService::deviceChanged);
    // Only the id is given, so every other member falls back to the defaults checked below.
    discovery.addDevice(Json{{"id", "only-id"}});
    // A null name counts as missing, and the given address also fills ip.
    discovery.addDevice(Json{{"id", "with-address"}, {"address", "10.0.0.7"}, {"name", nullptr}});
    // A non-numeric port refuses the whole record, and the array payload is refused too, so only
    // two of the four adds emit deviceChanged.
    discovery.addDevice(Json{{"id", "bad-port"}, {"port", "eighty"}});
    discovery.addDevice(Json::array());

    ASSERT_EQ(stream.size(), 2);
    const QList<DeviceModel> all = discovery.getAllDevices();
    ASSERT_EQ(all.size(), 2);
    // getAllDevices returns records in insertion order, so index 0 is "only-id".
    const DeviceModel &bare = all[0];
    EXPECT_EQ(bare.name, QStringLiteral("Web Client"));
    EXPECT_EQ(bare.deviceType, QStringLiteral("web"));
    EXPECT_EQ(bare.address, QStringLiteral("unknown"));
    EXPECT_EQ(bare.ip, QStringLiteral("unknown"));
    EXPECT_EQ(bare.port, 80);
    EXPECT_FALSE(bare.isConnected || bare.isValidated || bare.isWebDevice);
    EXPECT_EQ(all[1].ip, QStringLiteral("10.0.0.7"));
    EXPECT_EQ(all[1].name, QStringLiteral("Web Client"));
    EXPECT_TRUE(discovery.getConnectedDevices().isEmpty());
    // An unknown id simply reports false.
    EXPECT_FALSE(discovery.isWebDevice(QStringLiteral("missing")));
}

TEST_F(DeviceRecordsTest, OfflineMarkAndRemovalKeepInsertionOrder)
{
    discovery.addDevice(Json{{"id", "a"}, {"isConnected", true}});
    discovery.addDevice(Json{{"id", "b"}, {"isConnected", true}, {"isWebDevice", true}});
    // A second add with the same id replaces the record in place, keeping its first position and
    // taking the new name.
    discovery.addDevice(Json{{"id", "a"}, {"isConnected", true}, {"name", "renamed"}});
    QStringList disconnected;
    // The disconnector is called only for known ids, so "nobody" never reaches it.
    discovery.setDisconnector([&](const QString &id) { disconnected.append(id); });

    discovery.disconnectDevice(QStringLiteral("a"));
    discovery.disconnectDevice(QStringLiteral("nobody"));
    EXPECT_EQ(disconnected, QStringList{QStringLiteral("a")});
    const QList<DeviceModel> all = discovery.getAllDevices();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].id, QStringLiteral("a"));
    EXPECT_EQ(all[0].name, QStringLiteral("renamed"));
    // disconnectDevice marks the record offline but keeps it, and only permanentlyRemoveDevice
    // drops it.
    EXPECT_FALSE(all[0].isConnected);
    ASSERT_EQ(discovery.getConnectedDevices().size(), 1);
    EXPECT_TRUE(discovery.isWebDevice(QStringLiteral("b")));

    discovery.permanentlyRemoveDevice(QStringLiteral("a"));
    EXPECT_EQ(discovery.getAllDevices().size(), 1);
}

TEST_F(DeviceRecordsTest, ServerIdIsGeneratedOnceAndKept)
{
    std::optional<QString> first;
    {
        // The first manager is scoped so it is destroyed before the second is built, which must
        // then read the id back from the store.
        DeviceManagerService manager(store, discovery, timers);
        first = manager.serverDeviceId();
    }
    ASSERT_TRUE(first);
    // The suffix must be a version 4 UUID in lowercase hex: the fixed 4 and the [89ab] digit are
    // its version and variant marks.
    static const QRegularExpression form(QStringLiteral(
        "^server_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    EXPECT_TRUE(form.match(*first).hasMatch()) << first->toStdString();
    EXPECT_EQ(store.getString(DeviceManagerService::serverDeviceIdKey), first);
    DeviceManagerService again(store, discovery, timers);
    EXPECT_EQ(again.serverDeviceId(), first);
}

TEST_F(DeviceRecordsTest, DisplayNameFollowsConnectionCountAndKeepsValidation)
{
    DeviceManagerService manager(store, discovery, timers);
    DeviceModel device;
    device.id = QStringLiteral("web_phone");
    device.name = QStringLiteral("Safari on iOS");
    device.isValidated = true;
    manager.updateDeviceInfo(device.id, device);

    // Counts above one add a "(n connections)" suffix, while one and zero both give the plain
    // name; going 3, 2, 1, 0 checks that the suffix is removed again.
    const std::pair<int, const char *> cases[] = {{3, "Web Client (3 connections)"}, {2, "Web Client (2 connections)"},
                                                  {1, "Web Client"}, {0, "Web Client"}};
    for (const auto &[count, expected] : cases) {
        manager.updateDeviceDisplayName(device.id, count);
        const auto stored = manager.getDeviceInfo(device.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, QString::fromUtf8(expected)) << count;
        // Renaming rewrites only the name, so the validation set earlier stays.
        EXPECT_TRUE(stored->isValidated);
        // The same rename is pushed into the discovery service, where this device is the last
        // record.
        EXPECT_EQ(discovery.getAllDevices().constLast().name, QString::fromUtf8(expected));
    }
    // An unknown id is ignored, and no record is created for it.
    manager.updateDeviceDisplayName(QStringLiteral("unknown"), 2);
    EXPECT_FALSE(manager.getDeviceInfo(QStringLiteral("unknown")));
}

TEST_F(DeviceRecordsTest, ValidationPublishesTwiceOnceAndNeverAgain)
{
    DeviceManagerService manager(store, discovery, timers);
    DeviceModel device;
    device.id = QStringLiteral("web_tab");
    manager.updateDeviceInfo(device.id, device);
    QSignalSpy stream(&discovery, &DiscoveryService::deviceChanged);

    // An absent id publishes nothing.
    manager.updateDeviceValidationStatusById(QStringLiteral("absent"));
    EXPECT_EQ(stream.size(), 0);

    // The first validation publishes once at once, with isValidated and isConnected set, and once
    // more after 100 timer ticks: at 99 nothing new arrives, and the 100th tick brings the second.
    manager.updateDeviceValidationStatusById(device.id);
    ASSERT_EQ(stream.size(), 1);
    EXPECT_TRUE(stream[0][0].value<DeviceModel>().isValidated);
    EXPECT_TRUE(stream[0][0].value<DeviceModel>().isConnected);
    EXPECT_TRUE(manager.getDeviceInfo(device.id)->isValidated);
    timers.advance(99);
    EXPECT_EQ(stream.size(), 1);
    timers.advance(1);
    ASSERT_EQ(stream.size(), 2);
    EXPECT_TRUE(stream[1][0].value<DeviceModel>().isValidated);

    // A device that is already validated is not published again, even after a long wait.
    manager.updateDeviceValidationStatusById(device.id);
    timers.advance(1000);
    EXPECT_EQ(stream.size(), 2);
}

} // namespace
