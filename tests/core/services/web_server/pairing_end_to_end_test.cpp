/*
 * Runs a whole browser lifecycle against MessagingTestServer: pairing by the displayed code, then
 * sealed texts in each direction. It ends with a fresh connection from another address that reuses
 * the same keys and passes the trust challenge. The checks span the trusted-device list, the
 * device registry, the message store, the code presenter and the frames the browser actually
 * receives.
 */
#include "messaging_test_server.h"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

// A browser pairs with the code the desktop shows, exchanges sealed texts both ways, then
// comes back later as a trusted device and is admitted by its signature alone.
TEST(PairingEndToEndTest, PairTalkSealedAndReturnAsTrustedDevice)
{
    MessagingTestServer server;
    TestWsClient *browser = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(browser);
    const QString deviceId = browser->deviceId();
    // Pairing showed exactly one code; the returning visit must not show another.
    ASSERT_EQ(server.presenter.shownCodes.size(), 1);
    ASSERT_TRUE(server.trusted.isTrusted(deviceId));
    EXPECT_EQ(server.trusted.getTrustedDevice(deviceId)->publicKey, browser->publicKey());
    EXPECT_TRUE(server.devices.getDeviceInfo(deviceId)->isValidated);

    // Browser to desktop, sealed.
    browser->sendJson(browser->seal(Json{{"type", "text"}, {"id", "m-1"}, {"content", "hello desktop"},
                                         {"senderId", deviceId.toStdString()}}));
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.store.containsMessageId(QStringLiteral("m-1")); }));
    EXPECT_EQ(server.store.getMessagesForDevice(deviceId).value(0).content, QStringLiteral("hello desktop"));

    // Desktop to browser, sealed, and never in clear.
    const std::optional<QString> error = server.handler->sendToDevice(
        deviceId, Json{{"type", "text"}, {"id", "d-1"}, {"content", "hello browser"}});
    ASSERT_FALSE(error) << error->toStdString();
    const auto reply = MessagingTestServer::nextSealed(*browser);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["content"], "hello browser");
    // No received frame holds the reply's content in clear, so it travelled only inside an
    // envelope.
    for (const Json &frame : browser->received())
        EXPECT_EQ(frame.dump().find("hello browser"), std::string::npos);

    // The browser leaves and comes back with the same identity.
    browser->sendClose();
    ASSERT_TRUE(browser->waitForClosed());
    // A new client from another address, given the first client's keys, stands for the same
    // browser coming back.
    TestWsClient returning(deviceId, QHostAddress(QStringLiteral("127.0.0.3")));
    returning.adoptIdentity(*browser);
    ASSERT_TRUE(returning.open(server.port(), TestWsClient::pathWithDeviceInfo(returning.browserDeviceInfo())));
    returning.sendJson(returning.handshakeMessage());
    const auto keys = returning.waitForType(QStringLiteral("key_exchange"));
    ASSERT_TRUE(keys && returning.acceptDesktopKeys(*keys));
    returning.sendJson(returning.deviceInfoMessage());
    const auto challenge = returning.waitForType(QStringLiteral("trust_challenge"));
    ASSERT_TRUE(challenge);
    // Signing the challenge string with the adopted private key proves the identity without a
    // code.
    returning.sendJson(Json{{"type", "trust_response"},
                            {"challenge", (*challenge)["challenge"]},
                            {"signature", returning.sign(QString::fromStdString((*challenge)["challenge"])).toStdString()}});
    const auto identity = returning.waitForType(QStringLiteral("device_info"));
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)["nickname"], "Server");
    EXPECT_FALSE(returning.receivesType(QStringLiteral("verification_required"), 200));
    EXPECT_EQ(server.presenter.shownCodes.size(), 1);
    // The trusted record now holds the new address.
    EXPECT_EQ(server.trusted.getTrustedDevice(deviceId)->lastIpAddress, QStringLiteral("127.0.0.3"));
    EXPECT_TRUE(MessagingTestServer::answersHeartbeat(returning));
}

} // namespace
