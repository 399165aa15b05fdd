/*
 * Tests the web server's WebSocket connection registry. It checks address normalisation and the
 * connection id format, then uses a fixture that opens real client sockets against a
 * PairingTestServer. With that fixture it covers the replacement of older connections from the
 * same address, per-device bookkeeping as connections close, full cleanup, and upgrades on
 * arbitrary paths. Every connection is first expected to receive "verification_required". Delays
 * are driven by server.timers.advance instead of the wall clock, so the 500 ms and 100 ms steps
 * are exact.
 */
#include "pairing_test_server.h"
#include "services/web_server/websocket_channel.h"
#include "services/web_server/websocket_connection_manager.h"
#include "test_ws_client.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Json = nlohmann::ordered_json;

TEST(WebSocketConnectionManagerTest, NormalisesAddressesAndBuildsIds)
{
    // The null-address case expects "unknown_client_2345", which is the last four digits of this
    // value (…12345 gives 2345).
    const qint64 now = 1'718'000'012'345;
    const std::pair<QHostAddress, const char *> cases[] = {
        {QHostAddress(QStringLiteral("192.168.1.5")), "192.168.1.5"},
        {QHostAddress(QStringLiteral("::ffff:192.168.1.5")), "192.168.1.5"},
        {QHostAddress(QStringLiteral("::1")), "127.0.0.1"},
        {QHostAddress(QStringLiteral("fe80::1")), "fe80::1"},
        {QHostAddress(), "unknown_client_2345"},
    };
    for (const auto &[address, expected] : cases)
        EXPECT_EQ(WebSocketConnectionManager::normalizeAddress(address, now), QString::fromUtf8(expected)) << expected;
    // The id is "web_", then the address with dots turned into underscores, then "_" and the
    // timestamp.
    EXPECT_EQ(WebSocketConnectionManager::makeConnectionId(QStringLiteral("192.168.1.23"), 1718000000000),
              QStringLiteral("web_192_168_1_23_1718000000000"));
}

class ConnectionRegistryTest : public ::testing::Test
{
protected:
    PairingTestServer server;
    // This binds to the server's manager, so it depends on server being declared, and therefore
    // constructed, before it.
    WebSocketConnectionManager &registry = server.server->connectionManager();
    // Each client is held through unique_ptr, so the references connect returns stay valid while
    // the vector grows.
    std::vector<std::unique_ptr<TestWsClient>> clients;

    // Each client is bound to the given source address, so the registry sees distinct or shared
    // addresses as a test needs. EXPECT rather than ASSERT lets a failed open still return the
    // client.
    TestWsClient &connect(const char *source, const QByteArray &path = "/ws")
    {
        clients.push_back(std::make_unique<TestWsClient>(QString(), QHostAddress(QString::fromLatin1(source))));
        TestWsClient &client = *clients.back();
        EXPECT_TRUE(client.open(server.port(), path));
        EXPECT_TRUE(client.receivesType(QStringLiteral("verification_required"), 5000));
        return client;
    }
    // QList::value yields nullptr for an index out of range. The tests rely on the registry
    // listing connections in arrival order.
    WebSocketChannel *socketOf(int index) const { return registry.allConnections().value(index); }
};

TEST_F(ConnectionRegistryTest, NewerConnectionFromTheSameAddressReplacesTheOlderAfter500ms)
{
    TestWsClient &first = connect("127.0.0.1");
    TestWsClient &second = connect("127.0.0.1");
    TestWsClient &elsewhere = connect("127.0.0.2");
    ASSERT_EQ(registry.allConnections().size(), 3);
    const QString firstId = *registry.getConnectionId(socketOf(0));
    const QString secondId = *registry.getConnectionId(socketOf(1));
    EXPECT_TRUE(firstId.startsWith(QStringLiteral("web_127_0_0_1_")));
    EXPECT_NE(firstId, secondId);
    // Both ids share the prefix and have timestamps of equal digit count, so the later connection
    // sorts after the earlier one.
    EXPECT_LT(firstId, secondId);

    // At 499 ms the older connection must not yet have been told to leave, and the next 1 ms
    // crosses the 500 ms threshold.
    server.timers.advance(499);
    PairingTestServer::settle();
    EXPECT_FALSE(first.receivesType(QStringLiteral("disconnect"), 0));

    server.timers.advance(1);
    const auto notice = first.waitForType(QStringLiteral("disconnect"));
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["reason"], "server_disconnect");
    EXPECT_EQ((*notice)["protocolVersion"], "1.0");
    EXPECT_EQ((*notice)["senderId"], server.devices.serverDeviceId()->toStdString());
    EXPECT_TRUE(QString::fromStdString((*notice)["timestamp"]).endsWith(QLatin1Char('Z')));
    // Cleaned up at once; closed 100 ms later.
    EXPECT_EQ(registry.allConnections().size(), 2);
    // The replaced connection's verification request is dropped together with its registry entry,
    // before the socket closes.
    EXPECT_FALSE(server.verification.hasVerificationRequest(firstId));
    EXPECT_FALSE(first.isClosed());
    // The socket itself closes only after another 100 ms, with normal close code 1000 and the same
    // reason text.
    server.timers.advance(100);
    ASSERT_TRUE(first.waitForClosed());
    EXPECT_EQ(first.closeCode(), 1000);
    EXPECT_EQ(first.closeReason(), QStringLiteral("server_disconnect"));

    PairingTestServer::settle(100);
    EXPECT_TRUE(second.isOpen());
    EXPECT_TRUE(elsewhere.isOpen());
    EXPECT_FALSE(second.receivesType(QStringLiteral("disconnect"), 0));
    EXPECT_FALSE(elsewhere.receivesType(QStringLiteral("disconnect"), 0));
}

// Twenty-five connections from one address each get a verification request. After one replacement
// round only the newest connection and its request remain.
TEST_F(ConnectionRegistryTest, AFloodFromOneAddressLeavesOnlyTheNewestConnection)
{
    constexpr int count = 25;
    for (int i = 0; i < count; ++i)
        connect("127.0.0.3");
    ASSERT_EQ(registry.allConnections().size(), count);
    EXPECT_EQ(server.verification.pendingRequests().size(), count);

    server.timers.advance(500);
    server.timers.advance(100);
    for (int i = 0; i < count - 1; ++i) {
        EXPECT_TRUE(clients[i]->waitForClosed()) << i;
        EXPECT_EQ(clients[i]->closeReason(), QStringLiteral("server_disconnect")) << i;
    }
    PairingTestServer::settle(100);
    EXPECT_TRUE(clients.back()->isOpen());
    EXPECT_EQ(registry.allConnections().size(), 1);
    ASSERT_EQ(server.verification.pendingRequests().size(), 1);
    // The surviving request belongs to the surviving connection, so replacement removed the
    // requests of the 24 older ones.
    EXPECT_EQ(server.verification.pendingRequests()[0].verificationId, *registry.getConnectionId(socketOf(0)));
}

// Three clients on different addresses send the same device information, so one device id owns
// three connections.
TEST_F(ConnectionRegistryTest, DepartingConnectionsUpdateNameThenMarkTheDeviceOffline)
{
    QStringList cancelled, invalidated;
    registry.setTransferCanceller([&](const QString &id) { cancelled.append(id); });
    registry.setTokenInvalidator([&](const QString &id) { invalidated.append(id); });
    TestWsClient &a = connect("127.0.0.4");
    TestWsClient &b = connect("127.0.0.5");
    TestWsClient &c = connect("127.0.0.6");
    Json info = a.deviceInfoMessage();
    for (TestWsClient *client : {&a, &b, &c})
        client->sendJson(info);
    const QString deviceId = a.deviceId();
    const auto deviceConnections = [&] {
        return registry.getDeviceConnections(deviceId).value_or(QList<WebSocketChannel *>()).size();
    };
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return deviceConnections() == 3; }, 5000));

    QSignalSpy stream(&server.discovery, &DiscoveryService::deviceChanged);
    a.sendClose();
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return registry.allConnections().size() == 2; }, 5000));
    // The device name carries the live connection count while more than one connection is left,
    // and drops the suffix at one.
    EXPECT_EQ(server.devices.getDeviceInfo(deviceId)->name, QStringLiteral("Web Client (2 connections)"));
    b.sendClose();
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return registry.allConnections().size() == 1; }, 5000));
    EXPECT_EQ(server.devices.getDeviceInfo(deviceId)->name, QStringLiteral("Web Client"));
    // The token invalidator waits for the device's last connection to go, whereas the transfer
    // canceller runs on every departure.
    EXPECT_TRUE(invalidated.isEmpty());
    c.sendClose();
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return registry.allConnections().isEmpty(); }, 5000));

    // This gives three cancel calls, one per closed connection, but only one invalidation.
    EXPECT_EQ(cancelled, QStringList(3, deviceId));
    EXPECT_EQ(invalidated, QStringList{deviceId});
    ASSERT_FALSE(stream.isEmpty());
    // The final deviceChanged emission reports the device as neither connected nor validated.
    const DeviceModel last = stream.constLast()[0].value<DeviceModel>();
    EXPECT_EQ(last.id, deviceId);
    EXPECT_FALSE(last.isConnected);
    EXPECT_FALSE(last.isValidated);
    EXPECT_FALSE(registry.getDeviceConnections(deviceId));
    EXPECT_TRUE(server.verification.pendingRequests().isEmpty());
    EXPECT_FALSE(server.presenter.open);
}

// cleanup empties every map at once and closes the sockets. The close events that arrive later
// must not emit deviceChanged or invalidate tokens.
TEST_F(ConnectionRegistryTest, CleanupForgetsEverythingAndLaterEndsChangeNothing)
{
    QStringList invalidated;
    registry.setTokenInvalidator([&](const QString &id) { invalidated.append(id); });
    TestWsClient &a = connect("127.0.0.7");
    a.sendJson(a.deviceInfoMessage());
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return registry.getDeviceConnections(a.deviceId()).has_value(); }, 5000));
    QSignalSpy stream(&server.discovery, &DiscoveryService::deviceChanged);
    WebSocketChannel *socket = registry.allConnections().value(0);

    registry.cleanup();
    EXPECT_TRUE(registry.allConnections().isEmpty());
    EXPECT_FALSE(registry.getConnectionId(socket));
    EXPECT_FALSE(registry.getDeviceConnections(a.deviceId()));
    ASSERT_TRUE(a.waitForClosed());
    PairingTestServer::settle(100);
    EXPECT_TRUE(stream.isEmpty());
    EXPECT_TRUE(invalidated.isEmpty());

    registry.disconnectByDeviceId(a.deviceId()); // no sockets: only logged
    // A null channel must be tolerated without a crash.
    registry.handleDisconnection(nullptr);
}

// Any path is upgraded. A verification request carries deviceInfo only when the deviceInfo query
// decodes to a JSON object.
TEST_F(ConnectionRegistryTest, UpgradesOnAnyPathAreWebSocketsWithOrWithoutDeviceInformation)
{
    TestWsClient probe;
    const std::pair<const char *, QByteArray> cases[] = {
        {"files path", "/files/dev/0123456789abcdef0123456789abcdef/a.txt"},
        {"no query", "/"},
        {"not an object", "/ws?deviceInfo=%255B1%252C2%255D"},
        {"not json", "/ws?deviceInfo=%7Bbroken"},
        {"object", TestWsClient::pathWithDeviceInfo(probe.browserDeviceInfo(), "/anything")},
    };
    for (const auto &[what, path] : cases) {
        // All cases reuse one address, but each loop waits until the registry is empty, so no
        // earlier connection is left to replace.
        TestWsClient client(QString(), QHostAddress(QStringLiteral("127.0.0.8")));
        ASSERT_TRUE(client.open(server.port(), path)) << what;
        const auto required = client.waitForType(QStringLiteral("verification_required"));
        ASSERT_TRUE(required) << what;
        const auto request = server.verification.getVerificationRequest(QString::fromStdString((*required)["verificationId"]));
        ASSERT_TRUE(request) << what;
        EXPECT_EQ(request->deviceInfo.has_value(), QByteArray(what) == "object") << what;
        if (request->deviceInfo) {
            // When deviceInfo is accepted, the request's device id is the one the probe client
            // derives from the same information.
            EXPECT_EQ(request->deviceId, probe.deviceId());
        }
        client.sendClose();
        ASSERT_TRUE(TestWsClient::waitUntil([&] { return registry.allConnections().isEmpty(); }, 5000)) << what;
    }
}

} // namespace
