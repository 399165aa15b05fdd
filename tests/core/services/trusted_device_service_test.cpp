#include "config/preferences_store.h"
#include "fake_timer_source.h"
#include "services/crypto_service.h"
#include "services/crypto_service_pairing.h"
#include "services/trusted_device_service.h"
#include "test_ws_client.h"
#include "utils/json_text.h"

#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class TrustedDeviceServiceTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    PreferencesStore store{dir.path() + QStringLiteral("/prefs.ini")};
    FakeTimerSource timers;
    CryptoService crypto{store};
    CryptoServicePairing pairing{crypto};
    std::unique_ptr<TrustedDeviceService> service = std::make_unique<TrustedDeviceService>(store, pairing, timers);

    void reload() { service = std::make_unique<TrustedDeviceService>(store, pairing, timers); }
    // What a handshake leaves in the crypto service.
    void handshake(const TestWsClient &device)
    {
        crypto.storePeerPublicKey(device.deviceId(), device.publicKey());
        crypto.storePeerSigningKey(device.deviceId(), device.signingPublicKey());
    }
};

TEST_F(TrustedDeviceServiceTest, TrustIsPersistedNewestFirstAndReplacedByDeviceId)
{
    QSignalSpy stream(service.get(), &TrustedDeviceService::trustedDevicesChanged);
    ASSERT_TRUE(service->trustDevice(QStringLiteral("a"), QStringLiteral("Phone"), QStringLiteral("iPhone"),
                                     QStringLiteral("192.168.1.4"), QStringLiteral("keyA")));
    timers.advance(1000);
    ASSERT_TRUE(service->trustDevice(QStringLiteral("b"), QStringLiteral("Laptop"), QStringLiteral("Windows"),
                                     std::nullopt, QStringLiteral("keyB")));
    timers.advance(1000);
    ASSERT_TRUE(service->trustDevice(QStringLiteral("a"), QStringLiteral("Phone 2"), QStringLiteral("iPhone"),
                                     QStringLiteral("192.168.1.9"), QStringLiteral("keyA2")));
    EXPECT_EQ(stream.size(), 3);

    reload();
    const QList<TrustedDevice> devices = service->getTrustedDevices();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].deviceId, QStringLiteral("a"));
    EXPECT_EQ(devices[0].deviceName, QStringLiteral("Phone 2"));
    EXPECT_EQ(devices[0].publicKey, QStringLiteral("keyA2"));
    EXPECT_EQ(devices[0].lastIpAddress, QStringLiteral("192.168.1.9"));
    EXPECT_EQ(devices[0].lastConnected, devices[0].trustedAt);
    EXPECT_EQ(devices[1].deviceId, QStringLiteral("b"));
    EXPECT_FALSE(devices[1].lastIpAddress);

    const auto stored = JsonText::parse(*store.getString(TrustedDeviceService::storageKey));
    ASSERT_TRUE(stored.is_array());
    std::vector<std::string> keys;
    for (auto it = stored[0].begin(); it != stored[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "deviceName", "deviceType", "publicKey",
                                              "publicKeyFingerprint", "trustedAt", "lastIpAddress", "lastConnected"}));
}

TEST_F(TrustedDeviceServiceTest, RemovalRevocationAndLastConnection)
{
    service->trustDevice(QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("web"), QStringLiteral("10.0.0.1"),
                         QStringLiteral("k"));
    service->trustDevice(QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("web"), QStringLiteral("10.0.0.2"),
                         QStringLiteral("k2"));
    const QString before = *store.getString(TrustedDeviceService::storageKey);
    EXPECT_FALSE(service->removeTrust(QStringLiteral("nobody")));
    EXPECT_EQ(*store.getString(TrustedDeviceService::storageKey), before);

    timers.advance(5000);
    service->updateLastConnected(QStringLiteral("a"), std::nullopt);
    service->updateLastConnected(QStringLiteral("nobody"), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(service->getTrustedDevice(QStringLiteral("a"))->lastIpAddress, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(service->getTrustedDevice(QStringLiteral("a"))->lastConnected, timers.now());
    EXPECT_FALSE(service->isTrusted(QStringLiteral("nobody")));

    EXPECT_TRUE(service->removeTrust(QStringLiteral("a")));
    EXPECT_FALSE(service->isTrusted(QStringLiteral("a")));
    service->revokeAllTrusts();
    EXPECT_EQ(*store.getString(TrustedDeviceService::storageKey), QStringLiteral("[]"));
    EXPECT_FALSE(service->isTrusted(QStringLiteral("b")));
}

TEST_F(TrustedDeviceServiceTest, LoadingStopsAtTheFirstUnreadableRecord)
{
    service->trustDevice(QStringLiteral("good"), QStringLiteral("G"), QStringLiteral("web"), std::nullopt,
                         QStringLiteral("k"));
    auto array = JsonText::parse(*store.getString(TrustedDeviceService::storageKey));
    auto broken = array[0];
    broken["trustedAt"] = "not a date";
    auto after = array[0];
    after["deviceId"] = "after";
    array.push_back(broken);
    array.push_back(after);
    store.setString(TrustedDeviceService::storageKey, JsonText::dump(array));
    reload();
    EXPECT_TRUE(service->isTrusted(QStringLiteral("good")));
    EXPECT_FALSE(service->isTrusted(QStringLiteral("after")));

    for (const char *value : {"{}", "not json", "[1]"}) {
        store.setString(TrustedDeviceService::storageKey, QString::fromUtf8(value));
        reload();
        EXPECT_TRUE(service->getTrustedDevices().isEmpty()) << value;
    }
}

TEST_F(TrustedDeviceServiceTest, FingerprintsIconsAndChallenges)
{
    const QString key = QStringLiteral("3q2+7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhs=");
    const QString fingerprint = TrustedDevice::fingerprintOf(key);
    EXPECT_EQ(fingerprint.size(), 16);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{16}$")).match(fingerprint).hasMatch());
    EXPECT_EQ(TrustedDevice::fingerprintOf(key), fingerprint);
    EXPECT_NE(TrustedDevice::fingerprintOf(key + QLatin1Char('x')), fingerprint);

    const std::pair<const char *, const char *> icons[] = {
        {"Web Browser", "🌐"}, {"Windows 11", "💻"}, {"Android tablet", "📱"}, {"MacBook", "💻"}, {"toaster", "📱"},
    };
    for (const auto &[type, icon] : icons) {
        TrustedDevice device;
        device.deviceType = QString::fromUtf8(type);
        EXPECT_EQ(device.deviceIcon(), QString::fromUtf8(icon)) << type;
    }

    QSet<QString> challenges;
    for (int i = 0; i < 1000; ++i)
        challenges.insert(service->generateChallenge());
    EXPECT_EQ(challenges.size(), 1000);
    EXPECT_TRUE(challenges.begin()->startsWith(QStringLiteral("challenge_")));
}

TEST_F(TrustedDeviceServiceTest, IdentityNeedsTheTrustedBoxKeyAndAValidSignature)
{
    TestWsClient phone;
    handshake(phone);
    ASSERT_TRUE(service->trustDevice(phone.deviceId(), QStringLiteral("Phone"), QStringLiteral("web"), std::nullopt,
                                     phone.publicKey()));
    const QString challenge = service->generateChallenge();
    EXPECT_TRUE(service->verifyDeviceIdentity(phone.deviceId(), challenge, phone.sign(challenge)));

    struct Case { const char *what; QString signature; };
    TestWsClient other;
    const Case bad[] = {
        {"signature of another text", phone.sign(challenge + QLatin1Char('x'))},
        {"signature by another key", other.sign(challenge)},
        {"63 bytes", QString::fromLatin1(QByteArray::fromBase64(phone.sign(challenge).toLatin1()).left(63).toBase64())},
        {"not base64", QStringLiteral("@@@")},
        {"empty", QString()},
    };
    for (const Case &c : bad)
        EXPECT_FALSE(service->verifyDeviceIdentity(phone.deviceId(), challenge, c.signature)) << c.what;
    EXPECT_FALSE(service->verifyDeviceIdentity(QStringLiteral("stranger"), challenge, phone.sign(challenge)));

    // The same device id coming back with another box key is not the trusted device, even
    // though it signs correctly with the keys it presented.
    TestWsClient impostor(phone.deviceId());
    handshake(impostor);
    EXPECT_FALSE(service->verifyDeviceIdentity(phone.deviceId(), challenge, impostor.sign(challenge)));
}

} // namespace
