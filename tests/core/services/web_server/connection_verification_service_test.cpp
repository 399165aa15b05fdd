#include "pairing_test_server.h"
#include "services/web_server/pairing_message_handler.h"
#include "services/web_server/websocket_connection_manager.h"
#include "test_ws_client.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Json = nlohmann::ordered_json;

std::string text(const QString &value)
{
    return value.toStdString();
}

class VerificationTest : public ::testing::Test
{
protected:
    PairingTestServer server;
    std::vector<std::unique_ptr<TestWsClient>> clients;

    // Connects with its device information in the URL and returns once the first pairing
    // message ("verification_required", "trust_challenge" or "device_info") is in.
    TestWsClient &connect(const char *source, const QString &deviceId = QString(), bool withInfo = true)
    {
        clients.push_back(std::make_unique<TestWsClient>(deviceId, QHostAddress(QString::fromLatin1(source))));
        TestWsClient &client = *clients.back();
        const QByteArray path = withInfo ? TestWsClient::pathWithDeviceInfo(client.browserDeviceInfo()) : "/ws";
        EXPECT_TRUE(client.open(server.port(), path));
        EXPECT_TRUE(TestWsClient::waitUntil([&] { return !client.received().isEmpty(); }));
        PairingTestServer::settle(); // the dialog opens after the current step
        return client;
    }
    // What the handshake leaves behind in the crypto service.
    void handshake(const TestWsClient &client)
    {
        server.crypto.storePeerPublicKey(client.deviceId(), client.publicKey());
        server.crypto.storePeerSigningKey(client.deviceId(), client.signingPublicKey());
    }
    static QString verificationIdOf(TestWsClient &client)
    {
        const auto required = client.waitForType(QStringLiteral("verification_required"));
        return required ? QString::fromStdString((*required)["verificationId"]) : QString();
    }
    static Json codeMessage(const QString &code, const QString &verificationId)
    {
        return Json{{"type", "verification_code"}, {"code", text(code)}, {"verificationId", text(verificationId)}};
    }
    static std::optional<Json> answer(TestWsClient &client, const Json &message)
    {
        client.sendJson(message);
        return client.waitForType(QStringLiteral("verification_response"));
    }
    QString wrongCode() const
    {
        return server.presenter.lastCode() == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    }
};

TEST_F(VerificationTest, TheCodeIsShownToTheDesktopUserButNeverSentToTheBrowser)
{
    TestWsClient &client = connect("127.0.0.2");
    const auto required = client.waitForType(QStringLiteral("verification_required"));
    ASSERT_TRUE(required);
    std::vector<std::string> keys;
    for (auto it = required->begin(); it != required->end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "protocolVersion", "message", "verificationId", "codeLength",
                                              "timeout", "timestamp"}));
    EXPECT_EQ((*required)["message"], "请输入验证码以连接到此设备");
    EXPECT_EQ((*required)["codeLength"], 6);
    EXPECT_EQ((*required)["timeout"], 60000);
    EXPECT_TRUE(QString::fromStdString((*required)["verificationId"]).startsWith(QStringLiteral("web_127_0_0_2_")));

    ASSERT_EQ(server.presenter.shownCodes.size(), 1);
    const QString code = server.presenter.lastCode();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch());
    EXPECT_EQ(required->dump().find(text(code)), std::string::npos);
    ASSERT_EQ(server.presenter.devices.size(), 1);
    EXPECT_EQ(server.presenter.devices[0].deviceName(), QStringLiteral("Chrome/120.0"));
    EXPECT_EQ(server.presenter.devices[0].ipAddress, QStringLiteral("127.0.0.2"));

    // The browser's "device_info" renames the waiting device without a new dialog.
    client.sendJson(client.deviceInfoMessage());
    ASSERT_TRUE(TestWsClient::waitUntil([&] {
        return !server.presenter.devices.isEmpty() && server.presenter.devices[0].deviceName() == QStringLiteral("Chrome on Linux");
    }));
    EXPECT_EQ(server.presenter.shownCodes.size(), 1);
    EXPECT_EQ(server.presenter.devices[0].deviceIcon(), QStringLiteral("🌐"));
}

TEST_F(VerificationTest, ARightCodeAdmitsValidatesAndTrustsTheDevice)
{
    TestWsClient &client = connect("127.0.0.2");
    const QString connectionId = verificationIdOf(client);
    handshake(client);
    client.sendJson(client.deviceInfoMessage());
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.devices.getDeviceInfo(client.deviceId()).has_value(); }));
    EXPECT_FALSE(server.devices.getDeviceInfo(client.deviceId())->isValidated);

    const auto response = answer(client, codeMessage(server.presenter.lastCode(), connectionId));
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["success"], true);
    EXPECT_EQ((*response)["message"], "验证成功");
    EXPECT_EQ((*response)["auto_trust"], true);
    EXPECT_EQ((*response)["device_info"]["id"], text(*server.devices.serverDeviceId()));
    EXPECT_EQ((*response)["device_info"]["type"], "Server");
    EXPECT_EQ((*response)["device_info"]["ip"], "");
    const auto identity = client.waitForType(QStringLiteral("device_info"));
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)["nickname"], "Server");
    EXPECT_EQ((*identity)["senderId"], text(*server.devices.serverDeviceId()));
    EXPECT_EQ((*identity)["isWebDevice"], false);

    EXPECT_TRUE(server.verification.isConnectionAdmitted(connectionId));
    EXPECT_TRUE(server.devices.getDeviceInfo(client.deviceId())->isValidated);
    const auto trusted = server.trusted.getTrustedDevice(client.deviceId());
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->publicKey, client.publicKey());
    EXPECT_EQ(trusted->deviceName, QStringLiteral("Chrome on Linux"));
    EXPECT_EQ(trusted->lastIpAddress, QStringLiteral("127.0.0.2"));
    EXPECT_FALSE(server.presenter.open);
    EXPECT_TRUE(server.verification.pendingRequests().isEmpty());
}

TEST_F(VerificationTest, ADeviceWithoutAKnownPublicKeyIsValidatedButNotTrusted)
{
    TestWsClient &client = connect("127.0.0.2");
    const QString connectionId = verificationIdOf(client);
    client.sendJson(client.deviceInfoMessage());
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.devices.getDeviceInfo(client.deviceId()).has_value(); }));
    const auto response = answer(client, codeMessage(server.presenter.lastCode(), connectionId));
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["success"], true);
    EXPECT_TRUE(server.devices.getDeviceInfo(client.deviceId())->isValidated);
    EXPECT_FALSE(server.trusted.isTrusted(client.deviceId()));
}

TEST_F(VerificationTest, ThreeWrongCodesEndTheConnection)
{
    TestWsClient &client = connect("127.0.0.2");
    const QString connectionId = verificationIdOf(client);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto response = answer(client, codeMessage(wrongCode(), connectionId));
        ASSERT_TRUE(response) << attempt;
        EXPECT_EQ((*response)["success"], false);
        EXPECT_EQ((*response)["message"], "验证失败：验证码不匹配");
        EXPECT_FALSE(response->contains("device_info"));
        PairingTestServer::settle();
        EXPECT_EQ(client.receivesType(QStringLiteral("disconnect"), 0), attempt == 3) << attempt;
    }
    EXPECT_EQ((*client.waitForType(QStringLiteral("disconnect")))["reason"], "verification_failed");
    server.timers.advance(100);
    ASSERT_TRUE(client.waitForClosed());
    EXPECT_EQ(client.closeCode(), 1000);
    EXPECT_EQ(client.closeReason(), QStringLiteral("verification_failed"));
    EXPECT_FALSE(server.verification.isConnectionAdmitted(connectionId));
    EXPECT_FALSE(server.presenter.open);
}

TEST_F(VerificationTest, ACodeCountsOnlyForTheConnectionThatSendsIt)
{
    TestWsClient &owner = connect("127.0.0.2");
    TestWsClient &stranger = connect("127.0.0.3");
    const QString ownerId = verificationIdOf(owner);
    const QString strangerId = verificationIdOf(stranger);
    const QString code = server.presenter.lastCode();

    const QString foreignIds[] = {ownerId, QStringLiteral("web_unknown_1"), QString()};
    for (const QString &foreign : foreignIds) {
        for (const QString &tried : {wrongCode(), code}) {
            const auto response = answer(stranger, codeMessage(tried, foreign));
            ASSERT_TRUE(response);
            EXPECT_EQ((*response)["success"], false);
            EXPECT_EQ((*response)["message"], "验证失败：无效的验证请求");
        }
    }
    EXPECT_FALSE(server.verification.isConnectionAdmitted(ownerId));
    EXPECT_FALSE(server.verification.isConnectionAdmitted(strangerId));
    EXPECT_EQ(server.verification.getVerificationRequest(ownerId)->attempts, 0);
    EXPECT_EQ(server.verification.getVerificationRequest(strangerId)->attempts, 0);
    PairingTestServer::settle();
    EXPECT_TRUE(stranger.isOpen());

    const auto own = answer(owner, codeMessage(code, ownerId));
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)["success"], true);
}

TEST_F(VerificationTest, OneCodePerWindowAndBothRequestsExpireWithIt)
{
    TestWsClient &first = connect("127.0.0.2");
    server.timers.advance(20000);
    TestWsClient &second = connect("127.0.0.3");
    EXPECT_EQ(server.presenter.shownCodes.size(), 1);
    EXPECT_EQ(server.presenter.count, 2);
    ASSERT_EQ(server.verification.pendingRequests().size(), 2);
    EXPECT_EQ(server.verification.pendingRequests()[1].codeIssuedAt, server.verification.pendingRequests()[0].codeIssuedAt);

    server.timers.advance(40000); // 60 s after the code: not yet expired
    PairingTestServer::settle();
    EXPECT_FALSE(first.receivesType(QStringLiteral("disconnect"), 0));
    server.timers.advance(5000); // the next check finds both expired
    for (TestWsClient *client : {&first, &second}) {
        const auto notice = client->waitForType(QStringLiteral("disconnect"));
        ASSERT_TRUE(notice);
        EXPECT_EQ((*notice)["reason"], "verification_timeout");
    }
    server.timers.advance(100);
    EXPECT_TRUE(first.waitForClosed());
    EXPECT_EQ(first.closeReason(), QStringLiteral("verification_timeout"));
    EXPECT_TRUE(second.waitForClosed());
    EXPECT_FALSE(server.presenter.open);
}

TEST_F(VerificationTest, ALateArrivalGetsANewCodeAndTheOldRequestsVanishSilently)
{
    TestWsClient &first = connect("127.0.0.2");
    const QString firstId = verificationIdOf(first);
    const QString oldCode = server.presenter.lastCode();
    server.timers.advance(61000);
    TestWsClient &second = connect("127.0.0.3");
    ASSERT_EQ(server.presenter.shownCodes.size(), 2);
    ASSERT_EQ(server.verification.pendingRequests().size(), 1);
    EXPECT_FALSE(server.verification.hasVerificationRequest(firstId));
    PairingTestServer::settle();
    EXPECT_FALSE(first.receivesType(QStringLiteral("disconnect"), 0));
    EXPECT_TRUE(first.isOpen());

    const auto stale = answer(first, codeMessage(oldCode, firstId));
    ASSERT_TRUE(stale);
    EXPECT_EQ((*stale)["message"], "验证失败：无效的验证请求");
    const auto fresh = answer(second, codeMessage(server.presenter.lastCode(), verificationIdOf(second)));
    EXPECT_EQ((*fresh)["success"], true);
}

TEST_F(VerificationTest, ACodeSentAfterItsMinuteIsExpiredThenUnknown)
{
    TestWsClient &client = connect("127.0.0.2");
    const QString connectionId = verificationIdOf(client);
    const QString code = server.presenter.lastCode();
    server.timers.advance(60001); // past the lifetime, before the checker's next round
    const auto expired = answer(client, codeMessage(code, connectionId));
    ASSERT_TRUE(expired);
    EXPECT_EQ((*expired)["message"], "验证失败：验证码已过期");
    const auto again = answer(client, codeMessage(code, connectionId));
    EXPECT_EQ((*again)["message"], "验证失败：无效的验证请求");
    PairingTestServer::settle();
    EXPECT_TRUE(client.isOpen());
    EXPECT_FALSE(server.presenter.open);
}

TEST_F(VerificationTest, RejectingClosesTheDialogAndEveryWaitingConnection)
{
    TestWsClient &first = connect("127.0.0.2");
    TestWsClient &second = connect("127.0.0.3");
    ASSERT_TRUE(server.presenter.open);
    server.dialog.reject();
    EXPECT_FALSE(server.presenter.open);
    for (TestWsClient *client : {&first, &second}) {
        const auto notice = client->waitForType(QStringLiteral("disconnect"));
        ASSERT_TRUE(notice);
        EXPECT_EQ((*notice)["reason"], "verification_rejected");
    }
    server.timers.advance(100);
    for (TestWsClient *client : {&first, &second}) {
        ASSERT_TRUE(client->waitForClosed());
        EXPECT_EQ(client->closeCode(), 1000);
        EXPECT_EQ(client->closeReason(), QStringLiteral("verification_rejected"));
    }
    PairingTestServer::settle();
    EXPECT_TRUE(server.verification.pendingRequests().isEmpty());
    // The next browser gets a fresh code.
    connect("127.0.0.4");
    EXPECT_EQ(server.presenter.shownCodes.size(), 2);
}

TEST_F(VerificationTest, ClosingTheOnlyWaitingConnectionClosesTheDialog)
{
    TestWsClient &client = connect("127.0.0.2");
    ASSERT_TRUE(server.presenter.open);
    client.sendClose();
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return !server.presenter.open; }));
    EXPECT_TRUE(server.verification.pendingRequests().isEmpty());
}

TEST_F(VerificationTest, WithVerificationOffEveryConnectionIsAdmittedAtOnce)
{
    server.env.store.setBool(QStringLiteral("connection_verification"), false);
    TestWsClient &client = connect("127.0.0.2");
    const auto identity = client.waitForType(QStringLiteral("device_info"));
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)["nickname"], "Server");
    EXPECT_FALSE(client.receivesType(QStringLiteral("verification_required"), 100));
    EXPECT_TRUE(server.presenter.shownCodes.isEmpty());
    const WebSocketChannel *socket = server.server->connectionManager().allConnections().value(0);
    EXPECT_TRUE(server.verification.isConnectionAdmitted(
        *server.server->connectionManager().getConnectionId(const_cast<WebSocketChannel *>(socket))));
}

class TrustedReturnTest : public VerificationTest
{
protected:
    TestWsClient device;

    void SetUp() override
    {
        handshake(device);
        ASSERT_TRUE(server.trusted.trustDevice(device.deviceId(), QStringLiteral("Chrome on Linux"),
                                               QStringLiteral("Linux computer"), QStringLiteral("127.0.0.9"),
                                               device.publicKey()));
    }
    TestWsClient &comeBack(const char *source = "127.0.0.2")
    {
        TestWsClient &client = connect(source, device.deviceId());
        client.adoptIdentity(device);
        return client;
    }
};

TEST_F(TrustedReturnTest, ASignedChallengeAdmitsWithoutACode)
{
    TestWsClient &client = comeBack();
    const auto challenge = client.waitForType(QStringLiteral("trust_challenge"));
    ASSERT_TRUE(challenge);
    EXPECT_TRUE(QString::fromStdString((*challenge)["senderId"]).startsWith(QStringLiteral("server_")));
    const QString text = QString::fromStdString((*challenge)["challenge"]);
    client.sendJson(Json{{"type", "trust_response"}, {"challenge", (*challenge)["challenge"]},
                         {"signature", client.sign(text).toStdString()}});
    const auto identity = client.waitForType(QStringLiteral("device_info"));
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)["nickname"], "Server");
    EXPECT_FALSE(client.receivesType(QStringLiteral("verification_required"), 100));
    EXPECT_TRUE(server.presenter.shownCodes.isEmpty());
    EXPECT_EQ(server.trusted.getTrustedDevice(device.deviceId())->lastIpAddress, QStringLiteral("127.0.0.2"));
    // The challenge is spent: the timer no longer matters.
    server.timers.advance(10000);
    EXPECT_FALSE(client.receivesType(QStringLiteral("verification_required"), 100));
}

TEST_F(TrustedReturnTest, AFailedOrMissingAnswerLeadsToTheCode)
{
    struct Case
    {
        const char *what;
        std::function<Json(const QString &challenge, TestWsClient &client)> response; // null: no answer
    };
    TestWsClient other;
    const Case cases[] = {
        {"no answer", nullptr},
        {"bad signature", [&](const QString &c, TestWsClient &) { return Json{{"type", "trust_response"}, {"challenge", text(c)}, {"signature", text(other.sign(c))}}; }},
        {"other challenge", [](const QString &c, TestWsClient &client) { return Json{{"type", "trust_response"}, {"challenge", text(c + QLatin1Char('x'))}, {"signature", text(client.sign(c + QLatin1Char('x')))}}; }},
        {"wrong types", [](const QString &, TestWsClient &) { return Json{{"type", "trust_response"}, {"challenge", 42}, {"signature", Json::array()}}; }},
        {"missing signature", [](const QString &c, TestWsClient &) { return Json{{"type", "trust_response"}, {"challenge", text(c)}}; }},
    };
    int source = 2;
    for (const Case &c : cases) {
        const QByteArray address = "127.0.1." + QByteArray::number(source++);
        TestWsClient &client = comeBack(address.constData());
        const auto challenge = client.waitForType(QStringLiteral("trust_challenge"));
        ASSERT_TRUE(challenge) << c.what;
        if (c.response) {
            client.sendJson(c.response(QString::fromStdString((*challenge)["challenge"]), client));
            EXPECT_TRUE(client.receivesType(QStringLiteral("verification_required"), 5000)) << c.what;
        } else {
            server.timers.advance(9999);
            EXPECT_FALSE(client.receivesType(QStringLiteral("verification_required"), 100)) << c.what;
            server.timers.advance(1);
            EXPECT_TRUE(client.receivesType(QStringLiteral("verification_required"), 5000)) << c.what;
        }
        EXPECT_FALSE(client.receivesType(QStringLiteral("device_info"), 0)) << c.what;
        client.sendClose();
        ASSERT_TRUE(client.waitForClosed()) << c.what;
        PairingTestServer::settle();
    }
}

TEST_F(TrustedReturnTest, AnotherConnectionNamingAValidatedDeviceCannotRenameOrRebindIt)
{
    // The trusted device is connected and validated.
    TestWsClient &genuine = comeBack("127.0.0.2");
    const auto challenge = genuine.waitForType(QStringLiteral("trust_challenge"));
    ASSERT_TRUE(challenge);
    genuine.sendJson(Json{{"type", "trust_response"}, {"challenge", (*challenge)["challenge"]},
                          {"signature", text(genuine.sign(QString::fromStdString((*challenge)["challenge"])))}});
    ASSERT_TRUE(genuine.waitForType(QStringLiteral("device_info")));
    genuine.sendJson(genuine.deviceInfoMessage());
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.devices.getDeviceInfo(device.deviceId()).has_value(); }));
    DeviceModel validated = *server.devices.getDeviceInfo(device.deviceId());
    server.devices.updateDeviceValidationStatusById(device.deviceId());
    validated = *server.devices.getDeviceInfo(device.deviceId());
    ASSERT_TRUE(validated.isValidated);

    // A stranger names the same id without being admitted.
    TestWsClient &stranger = connect("127.0.0.3");
    const QString strangerId = verificationIdOf(stranger);
    Json claim = genuine.deviceInfoMessage();
    claim["name"] = "Evil/1.0";
    claim["platform"] = "Nowhere";
    stranger.sendJson(claim);
    ASSERT_TRUE(TestWsClient::waitUntil([&] {
        const auto request = server.verification.getVerificationRequest(strangerId);
        return request && request->deviceName() == QStringLiteral("Evil on Nowhere");
    }));
    const DeviceModel after = *server.devices.getDeviceInfo(device.deviceId());
    EXPECT_EQ(after.name, validated.name);
    EXPECT_EQ(after.ip, QStringLiteral("127.0.0.2"));
    WebSocketChannel *strangerSocket = server.server->connectionManager().getSocketByConnectionId(strangerId);
    EXPECT_FALSE(server.server->connectionManager().getDeviceInfoByWebSocket(strangerSocket));
    EXPECT_EQ(server.server->connectionManager().getDeviceConnections(device.deviceId())->size(), 1);

    // Leaving does not take the genuine device offline.
    QSignalSpy stream(&server.discovery, &DiscoveryService::deviceChanged);
    stranger.sendClose();
    ASSERT_TRUE(stranger.waitForClosed());
    PairingTestServer::settle(100);
    EXPECT_TRUE(stream.isEmpty());
    EXPECT_TRUE(genuine.isOpen());
}

TEST_F(TrustedReturnTest, HeldDeviceInformationAppliesOnceTheConnectionIsAdmitted)
{
    // A validated record exists; the device comes back from a new browser with new keys.
    DeviceModel record;
    record.id = device.deviceId();
    record.name = QStringLiteral("Old name");
    record.ip = QStringLiteral("127.0.0.9");
    record.isValidated = true;
    server.devices.updateDeviceInfo(record.id, record);

    TestWsClient &client = comeBack("127.0.0.2");
    ASSERT_TRUE(client.waitForType(QStringLiteral("trust_challenge")));
    TestWsClient renewed(device.deviceId());
    client.adoptIdentity(renewed);
    client.sendJson(client.deviceInfoMessage());
    server.timers.advance(10000); // no answer: the code path
    const QString connectionId = verificationIdOf(client);
    ASSERT_FALSE(connectionId.isEmpty());
    EXPECT_EQ(server.devices.getDeviceInfo(record.id)->name, QStringLiteral("Old name"));

    const auto response = answer(client, codeMessage(server.presenter.lastCode(), connectionId));
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["success"], true);
    const DeviceModel now = *server.devices.getDeviceInfo(record.id);
    EXPECT_EQ(now.name, QStringLiteral("Chrome on Linux"));
    EXPECT_EQ(now.ip, QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(now.isValidated);
    EXPECT_TRUE(server.server->connectionManager().getDeviceInfoByWebSocket(
        server.server->connectionManager().getSocketByConnectionId(connectionId)));
}

TEST_F(VerificationTest, MalformedPairingMessagesAreAnsweredOrIgnoredWithoutHarm)
{
    TestWsClient &client = connect("127.0.0.2", QString(), false);
    const QString connectionId = verificationIdOf(client);
    const QByteArray frames[] = {
        "not json", "[1,2,3]", "42", "null", "{\"type\":5}",
        "{\"type\":\"device_info\",\"id\":5,\"senderId\":[],\"name\":{},\"isWebDevice\":\"yes\",\"platform\":7}",
        "{\"type\":\"trust_response\",\"challenge\":1}",
        "{\"type\":\"device_info\",\"name\":\"\\ud800\"}",
    };
    for (const QByteArray &frame : frames)
        client.sendText(frame);
    client.sendBinary(QByteArray(1024, '\xff'));
    client.sendJson(Json{{"type", "verification_code"}, {"code", 123456}, {"verificationId", text(connectionId)}});
    const auto typed = client.waitForType(QStringLiteral("verification_response"));
    ASSERT_TRUE(typed);
    EXPECT_EQ((*typed)["message"], "验证失败：验证码不匹配");
    client.sendJson(Json{{"type", "verification_code"}, {"code", text(server.presenter.lastCode())}, {"verificationId", 1}});
    EXPECT_EQ((*client.waitForType(QStringLiteral("verification_response")))["message"], "验证失败：无效的验证请求");

    PairingTestServer::settle(100);
    EXPECT_TRUE(client.isOpen());
    const auto fallback = server.devices.getDeviceInfo(QStringLiteral("web_device_browser"));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->name, QStringLiteral("Web Browser")); // the fallback id is a "web_" id
    EXPECT_EQ(fallback->deviceType, QStringLiteral("Unknown"));
    EXPECT_TRUE(fallback->isWebDevice);
    EXPECT_EQ(server.verification.getVerificationRequest(connectionId)->attempts, 1);
}

TEST(VerificationRequestTest, IconsAndNamesFollowTheDeviceInformation)
{
    struct Case { std::optional<Json> info; const char *icon; const char *name; };
    const Case cases[] = {
        {std::nullopt, "📱", "Unknown Device"},
        {Json{{"isWebDevice", true}, {"deviceType", "MacBook"}}, "🌐", "MacBook"},
        {Json{{"deviceType", "macOS laptop"}, {"name", "Safari"}}, "💻", "Safari"},
        {Json{{"deviceType", "Android tablet"}}, "📱", "Android tablet"},
        {Json{{"deviceType", "smart fridge"}}, "📱", "smart fridge"},
        {Json::object(), "📱", "Unknown Device"},
    };
    for (const Case &c : cases) {
        VerificationRequest request;
        request.deviceInfo = c.info;
        EXPECT_EQ(request.deviceIcon(), QString::fromUtf8(c.icon)) << c.name;
        EXPECT_EQ(request.deviceName(), QString::fromUtf8(c.name));
    }
}

} // namespace
